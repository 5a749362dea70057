// The results page's one list. The page streams rows (div.job, written by
// ws\row.ws) and each source's status line (p.status, p.note) into the
// container #results while the sources answer. This script, loaded in the
// head, watches the document as the parser fills it and
//   - moves every status line into the panel #statuses;
//   - puts each row at its place by data-date, newest first (rows without a
//     date last; among equal dates the order of arrival);
//   - folds a row whose title, employer and place equal those of an earlier
//     row of another source (case, blanks and punctuation aside) into that
//     row, which then names every source that has it, each with its link;
//   - keeps the summary, the filters (source, place, age) and the CSV
//     download up to date.
// Without it the page still works: rows in the order they came.
(function () {
  'use strict';

  var DAY_MS = 86400000;
  var rows = [];          // the rows in the list, in their order on the page
  var byKey = {};         // fold key -> the rows with it (one per opening)
  var pending = [];       // rows seen before they were whole
  var folded = 0;
  var places = {};        // fold key -> the place as first written
  var ready = false;
  var finished = false;   // the page is parsed: every row is whole

  // The texts a row is compared by: letters and digits only, lower case.
  function fold(text) {
    return text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, '');
  }

  function field(row, name) {
    var el = row.querySelector('.' + name);
    return el ? el.textContent.trim() : '';
  }

  // A row is whole once its last element, the source's name, is there.
  function whole(row) {
    return finished || row.querySelector('.source') !== null;
  }

  // Where a row with `date` goes: before the first row with an older date
  // (an empty date is the oldest of all).
  function placeFor(date) {
    for (var i = 0; i < rows.length; i++) {
      var other = rows[i].getAttribute('data-date') || '';
      if (date !== '' && (other === '' || other < date)) return i;
    }
    return rows.length;
  }

  // The sources of a row: their ids, names and links, in the order found.
  function sourcesOf(row) {
    return row.sources || (row.sources = [{
      id: row.getAttribute('data-source'),
      name: field(row, 'source'),
      link: (row.querySelector('a.title') || {}).href || ''
    }]);
  }

  // Writes the sources of a folded row as links, one per source.
  function showSources(row) {
    var list = sourcesOf(row);
    var box = row.querySelector('.source');
    box.textContent = '';
    box.classList.add('many');
    list.forEach(function (s, i) {
      if (i > 0) box.appendChild(document.createTextNode(' \u00b7 '));
      var el = document.createElement(s.link ? 'a' : 'span');
      el.textContent = s.name;
      if (s.link) {
        el.href = s.link;
        el.target = '_blank';
        el.rel = 'noopener noreferrer';
      }
      box.appendChild(el);
    });
    row.setAttribute('data-sources', list.map(function (s) { return s.id; }).join(' '));
  }

  function take(row, list) {
    var key = fold(field(row, 'title')) + '|' + fold(field(row, 'company')) + '|' + fold(field(row, 'place'));
    var source = sourcesOf(row)[0];
    // Only across sources: two such rows of one source are two openings.
    var same = (byKey[key] || (byKey[key] = [])).filter(function (r) {
      return !sourcesOf(r).some(function (s) { return s.id === source.id; });
    })[0];
    if (same) {
      sourcesOf(same).push(source);
      showSources(same);
      row.remove();
      folded++;
      return;
    }
    byKey[key].push(row);
    row.setAttribute('data-sources', row.getAttribute('data-source'));
    row.setAttribute('role', 'listitem');
    var at = placeFor(row.getAttribute('data-date') || '');
    list.insertBefore(row, rows[at] || null);
    rows.splice(at, 0, row);
    var place = field(row, 'place');
    if (place && !places[fold(place)]) places[fold(place)] = place;
  }

  // Everything the parser added since the last look.
  function look() {
    var list = document.getElementById('results');
    var panel = document.getElementById('statuses');
    if (!list || !panel) return;
    if (!ready) start(list);
    var lines = list.querySelectorAll(':scope > .status, :scope > .note');
    for (var i = 0; i < lines.length; i++) panel.appendChild(lines[i]);
    var fresh = list.querySelectorAll(':scope > .job:not([data-sources])');
    for (var j = 0; j < fresh.length; j++) if (pending.indexOf(fresh[j]) < 0) pending.push(fresh[j]);
    var waiting = [];
    pending.forEach(function (row) { if (whole(row)) take(row, list); else waiting.push(row); });
    pending = waiting;
    refresh();
  }

  // Once the list is there: the side panel and the buttons show, the list
  // gets a list's role (it holds only rows from now on).
  function start(list) {
    ready = true;
    list.setAttribute('role', 'list');
    document.getElementById('resultpage').classList.add('scripted');
    document.getElementById('side').hidden = false;
    document.getElementById('summary').hidden = false;
    var csv = document.getElementById('csv');
    csv.hidden = false;
    csv.addEventListener('click', download);
    // On a phone the filters start folded, so that the list is in sight.
    if (window.matchMedia('(max-width: 40em)').matches) document.getElementById('filterbox').open = false;
    var form = document.getElementById('filters');
    form.addEventListener('change', refresh);
    form.addEventListener('submit', function (e) { e.preventDefault(); });
  }

  // ---- Filters and summary ---------------------------------------------------

  function today() {
    var d = new Date();
    return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate());
  }

  function ageInDays(date) {
    var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
    if (!m) return null;
    return Math.floor((today() - Date.UTC(+m[1], +m[2] - 1, +m[3])) / DAY_MS);
  }

  function fillPlaces(select) {
    var keys = Object.keys(places).sort(function (a, b) { return places[a].localeCompare(places[b]); });
    if (select.options.length === keys.length + 1) return;
    var chosen = select.value;
    while (select.options.length > 1) select.remove(1);
    keys.forEach(function (k) { select.add(new Option(places[k], k)); });
    select.value = chosen;
  }

  function refresh() {
    if (!ready) return;
    var form = document.getElementById('filters');
    var boxes = form.querySelectorAll('input[name=fsrc]');
    var on = {};
    for (var i = 0; i < boxes.length; i++) if (boxes[i].checked) on[boxes[i].value] = true;
    var placeBox = document.getElementById('fplace');
    fillPlaces(placeBox);
    var place = placeBox.value;
    var age = document.getElementById('fage').value;
    var shown = 0;
    rows.forEach(function (row) {
      var show = row.getAttribute('data-sources').split(' ').some(function (id) { return on[id]; });
      if (show && place) show = fold(field(row, 'place')) === place;
      if (show && age !== '') {
        var days = ageInDays(row.getAttribute('data-date') || '');
        show = days !== null && days <= +age;
      }
      row.hidden = !show;
      if (show) shown++;
    });
    var searched = +document.getElementById('results').getAttribute('data-searched');
    var text = (shown === rows.length ? shown + (shown === 1 ? ' job' : ' jobs') + ' shown'
                                      : shown + ' of ' + rows.length + ' jobs shown') +
               ' \u00b7 ' + searched + (searched === 1 ? ' source' : ' sources') + ' searched \u00b7 ' +
               folded + (folded === 1 ? ' duplicate' : ' duplicates') + ' folded';
    var summary = document.getElementById('summary');
    if (summary.textContent !== text) summary.textContent = text;
  }

  // ---- CSV -----------------------------------------------------------------

  // One field as RFC 4180 writes it: quoted when it holds a comma, a quote
  // or a line break, quotes doubled. A text that a spreadsheet would take
  // for a formula (=, +, -, @, a tab or CR first) gets a leading apostrophe,
  // so that a site's title can never run as one.
  function csvField(text) {
    if (/^[=+\-@\t\r]/.test(text)) text = "'" + text;
    return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
  }

  // The rows shown, as CSV in UTF-8 with a byte order mark (a Blob encodes
  // its strings as UTF-8, whatever the page's own charset).
  function csvText() {
    var lines = [['Title', 'Employer', 'Place', 'Date', 'Source', 'Link']];
    rows.forEach(function (row) {
      if (row.hidden) return;
      var list = sourcesOf(row);
      lines.push([field(row, 'title'), field(row, 'company'), field(row, 'place'), field(row, 'date'),
                  list.map(function (s) { return s.name; }).join('; '),
                  list.map(function (s) { return s.link; }).filter(Boolean).join(' ')]);
    });
    return '\ufeff' + lines.map(function (l) { return l.map(csvField).join(','); }).join('\r\n') + '\r\n';
  }

  function download() {
    var blob = new Blob([csvText()], { type: 'text/csv;charset=utf-8' });
    var link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = 'jobs.csv';
    document.body.appendChild(link);
    link.click();
    link.remove();
    // Freed once the browser has surely read it.
    setTimeout(function () { URL.revokeObjectURL(link.href); }, 60000);
  }

  new MutationObserver(look).observe(document, { childList: true, subtree: true });
  document.addEventListener('DOMContentLoaded', function () {
    finished = true;
    look();
  });
})();
