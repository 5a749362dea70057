// How the desktop front end shows a Form with zenity, and reads its answer.
//
// A form becomes a zenity list window: one row per field that is not a note
// (a hidden first column holds the field's number), with the setting and its
// value; disabled fields read "(not available)". The list's OK button is
// "Change": it (or a double click) picks the selected row, which the front
// end then toggles, chooses or edits in an entry window. The form's own
// buttons, and OK, are zenity's extra buttons, which print their label and
// exit 1; Cancel (or closing the window) exits 1 without output.
//
// Texts: zenity takes and prints UTF-8; the product's texts are
// Windows-1252. Everything put on zenity's command line goes through
// Cp1252ToUtf8, everything read back through Utf8ToCp1252 (platform/charset.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dialogs/dialogs.h"

namespace ps5x::dialogs {

inline constexpr std::string_view kZenityChangeLabel = "Change";

// zenity's arguments (after the program's path) for the form's list window.
std::vector<std::string> ZenityFormArgs(const Form& form);

struct ZenityFormResult {
  enum class Kind { kRow, kButton, kNothing };
  Kind kind = Kind::kNothing;
  size_t fieldIndex = 0;  // kRow: index into Form::fields of an enabled field
  std::string button;     // kButton: FormAnswer::kOk, kCancel or a button id
};

// Reads what zenity answered: its exit status and its standard output. A row
// that names no enabled field, or output that fits nothing, is kNothing
// (the form is simply shown again).
ZenityFormResult ParseZenityFormAnswer(const Form& form, int exitStatus, std::string_view output);

}  // namespace ps5x::dialogs
