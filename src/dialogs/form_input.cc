#include "dialogs/form_input.h"

#include "platform/text.h"

namespace ps5x::dialogs {

using platform::IsDigit;
using platform::LowCase;
using platform::LowerCase;

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

FormCommand Invalid(std::string why) {
  FormCommand c;
  c.kind = FormCommand::Kind::kInvalid;
  c.error = std::move(why);
  return c;
}

}  // namespace

FormCommand ParseFormInput(std::string_view line, const Form& form) {
  // Only the first line counts; a value keeps its inner blanks.
  if (const size_t nl = line.find_first_of("\r\n"); nl != std::string_view::npos) line = line.substr(0, nl);
  const size_t eq = line.find('=');
  const std::string_view head = Trim(line.substr(0, eq));
  FormCommand c;
  if (head.empty()) {
    if (eq != std::string_view::npos) return Invalid("A field number must come before \"=\".");
    return c;  // kEmpty
  }
  if (IsDigit(head.front())) {
    size_t number = 0;
    for (char ch : head) {
      if (!IsDigit(ch)) return Invalid("Not a field number: " + std::string(head));
      number = number * 10 + static_cast<size_t>(ch - '0');
      if (number > form.fields.size()) return Invalid("No field " + std::string(head) + ".");
    }
    size_t seen = 0;
    for (size_t i = 0; i < form.fields.size(); ++i) {
      if (form.fields[i].kind == FormField::Kind::kNote) continue;
      if (++seen == number) {
        c.kind = FormCommand::Kind::kField;
        c.fieldIndex = i;
        if (eq != std::string_view::npos) {
          // A password typed after "=" is echoed and stays on the screen:
          // it is taken only at the hidden prompt.
          if (form.fields[i].kind == FormField::Kind::kPassword)
            return Invalid("A password is typed at a hidden prompt: enter " + std::string(head) + " alone.");
          c.value = std::string(line.substr(eq + 1));
        }
        return c;
      }
    }
    return Invalid("No field " + std::string(head) + ".");
  }
  if (eq != std::string_view::npos) return Invalid("Only a field number may take \"=\".");
  const std::string word = LowerCase(head);
  c.kind = FormCommand::Kind::kButton;
  if (word == "o" || word == "ok") {
    c.button = std::string(FormAnswer::kOk);
    return c;
  }
  if (form.hasCancel && (word == "c" || word == "cancel")) {
    c.button = std::string(FormAnswer::kCancel);
    return c;
  }
  if (word.size() == 1) {
    for (const FormButton& b : form.buttons) {
      if (b.key != 0 && LowCase(b.key) == word[0]) {
        if (!b.enabled) return Invalid("\"" + b.caption + "\" is not available now.");
        c.button = b.id;
        return c;
      }
    }
  }
  return Invalid("Unknown command: " + std::string(head));
}

bool ApplyFieldCommand(std::vector<FormField>& fields, const FormCommand& command) {
  if (command.kind != FormCommand::Kind::kField || command.fieldIndex >= fields.size()) return false;
  FormField& f = fields[command.fieldIndex];
  if (!f.enabled) return false;
  switch (f.kind) {
    case FormField::Kind::kNote: return false;
    case FormField::Kind::kCheck: {
      if (!command.value) {
        f.checked = !f.checked;
        return true;
      }
      const std::string v = LowerCase(Trim(*command.value));
      if (v == "1" || v == "y" || v == "yes")
        f.checked = true;
      else if (v == "0" || v == "n" || v == "no")
        f.checked = false;
      else
        return false;
      return true;
    }
    case FormField::Kind::kRadio:
      if (command.value) return false;
      for (FormField& other : fields)
        if (other.kind == FormField::Kind::kRadio && other.group == f.group) other.checked = false;
      f.checked = true;
      return true;
    case FormField::Kind::kText:
    case FormField::Kind::kPassword:
      if (!command.value) return false;
      f.text = *command.value;
      return true;
  }
  return false;
}

}  // namespace ps5x::dialogs
