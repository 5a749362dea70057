// Mozilla Firefox's preference file, prefs.js, and the profiles.ini that
// says which profile is the user's: the text algorithms, without files, so
// they can be tested and fuzzed on their own.
//
// A preference is one line of prefs.js:
//     user_pref("NAME", VALUE);
// with VALUE in double quotes for a string and bare for an integer or a
// boolean. The line algorithms count characters from the line's start:
// "user_pref(\"" is 11, the name n, "\"," 2 and the space 1, so the value
// starts at character n + 15 and the line's first n + 14 characters are
// kept when it is rewritten.
#pragma once

#include <string>
#include <string_view>

namespace ps5x::config {

// The value of the first line that begins exactly with user_pref("NAME",
// the line from character (length of NAME + 15) to its end, without its last
// two characters, with every leading and trailing double quote removed.
// "" when no line matches. Lines end at LF, CR LF or CR.
std::string FindPrefValue(std::string_view prefsText, std::string_view name);

// prefsText with the preference set. The first line that begins with
// user_pref("NAME", keeps its first (length of NAME + 14) characters and
// gets, for type "string" (any case), "\"", the value and "\");", for any
// other type the value and ");". Without such a line a new one is appended:
// user_pref("NAME", "VALUE"); for a string, user_pref("NAME", VALUE);
// otherwise. Every other byte of the text stays as it was; the new line ends
// like the text's first line (LF when it has none), and a last line without
// an end gets one first.
std::string SetPrefValue(std::string_view prefsText, std::string_view name, std::string_view value,
                         std::string_view type);

// The folder of the user's default profile, from the text of profiles.ini in
// profilesFolder: the Default= of the first [Install...] section; else the
// Path= of the first [ProfileN] section with Default=1. A path is taken
// relative to profilesFolder when its profile section says IsRelative=1,
// absolute when it says IsRelative=0, and otherwise when it does not begin
// with "/". "" when the text names no profile.
std::string DefaultProfileFolder(std::string_view profilesIniText, const std::string& profilesFolder);

}  // namespace ps5x::config
