// Reading one command typed at the terminal form (see dialogs.h).
//
//   N          a field by its number: a check box toggles, a radio button is
//              chosen, a text field asks for its new text on the next line
//   N=TEXT     a text field gets TEXT (may be empty); a check box takes
//              1/0, y/n, yes/no
//   o, ok      OK           c, cancel   Cancel
//   LETTER     the form button with that key
// Blanks around the command are ignored; letters ignore case. Fields are
// numbered from 1 in form order, notes not counted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dialogs/dialogs.h"

namespace ps5x::dialogs {

struct FormCommand {
  enum class Kind { kEmpty, kField, kButton, kInvalid };
  Kind kind = Kind::kEmpty;
  size_t fieldIndex = 0;             // index into Form::fields (kField)
  std::optional<std::string> value;  // N=TEXT
  std::string button;                // FormAnswer::kOk, kCancel or a button id
  std::string error;                 // why a command is invalid, for the user
};

FormCommand ParseFormInput(std::string_view line, const Form& form);

// Applies a field command to a copy of the fields: toggles a check box,
// chooses a radio button (unchecking the others of its group), sets a text.
// False (and nothing changed) for a disabled field, a note, or a check value
// that is not one of the accepted words. A text field without a value needs
// its text first: the caller asks and calls again with the value.
bool ApplyFieldCommand(std::vector<FormField>& fields, const FormCommand& command);

}  // namespace ps5x::dialogs
