// Called by the option lists the page script writes: adds one option to the
// select box whose data-list names the list.
function addOption(list, value, caption) {
  var boxes = document.querySelectorAll('select[data-list]');
  for (var i = 0; i < boxes.length; i++) {
    if (boxes[i].getAttribute('data-list') === list) boxes[i].add(new Option(caption, value));
  }
}
// A chosen suggestion fills its text field: the part of the caption after
// the group's name.
function pick(box, field) {
  var text = box.options[box.selectedIndex].text;
  var comma = text.indexOf(', ');
  if (box.value) document.getElementById(field).value = comma < 0 ? text : text.substring(comma + 2);
}
