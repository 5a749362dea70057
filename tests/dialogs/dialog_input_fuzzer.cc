// Fuzz target: what a user types at the terminal form, and what zenity
// prints back for a form's list window. Neither may crash, hang, or pick a
// field that is disabled or a note.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dialogs/dialogs.h"
#include "dialogs/form_input.h"
#include "dialogs/zenity_forms.h"

using namespace ps5x::dialogs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Form form;
  form.fields = {
      {"r1", FormField::Kind::kRadio, "One", true, true, "", "g"},
      {"n", FormField::Kind::kNote, "Note", true, false, "", ""},
      {"r2", FormField::Kind::kRadio, "Two", true, false, "", "g"},
      {"c", FormField::Kind::kCheck, "Check", true, false, "", ""},
      {"d", FormField::Kind::kText, "Disabled", false, false, "x", ""},
      {"t", FormField::Kind::kText, "Text", true, false, "x", ""},
      {"p", FormField::Kind::kPassword, "Password", true, false, "x", ""},
  };
  form.buttons = {{"b", "&Button", 'b', true}, {"off", "Off", 'f', false}};
  form.hasCancel = size % 2 == 0;

  const FormCommand command = ParseFormInput(input, form);
  std::vector<FormField> fields = form.fields;
  if (ApplyFieldCommand(fields, command)) {
    const FormField& f = form.fields[command.fieldIndex];
    if (!f.enabled || f.kind == FormField::Kind::kNote) std::abort();
  }
  if (command.kind == FormCommand::Kind::kButton && command.button == "off") std::abort();

  const int status = size == 0 ? 0 : data[0] % 3;
  const ZenityFormResult r = ParseZenityFormAnswer(form, status, input);
  if (r.kind == ZenityFormResult::Kind::kRow) {
    const FormField& f = form.fields.at(r.fieldIndex);
    if (!f.enabled || f.kind == FormField::Kind::kNote) std::abort();
  }
  return 0;
}
