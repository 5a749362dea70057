// The built-in functions of the expression language.
//
// Evaluate hands over an expression that has parentheses and no top-level
// operator. The function is chosen by the beginning of the upper-cased
// expression (its name with "("); the first name of the table that matches
// wins. The argument text runs to the expression's last character, which is
// dropped unchecked. An expression whose beginning names no function yields
// the empty text.
//
// Functions run on the calling thread and share nothing but the variable
// store and the resource cache of the repository: every work area (the
// similarity tables, date formatting) belongs to the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shared_text.h"

namespace ps5x::engine {

class TMachineRepository;

SharedText CallBuiltinFunction(TMachineRepository& repo, int32_t machineId, int32_t parentId,
                               std::string_view expression);

// ---- Helpers of the functions, exposed for their own tests -------------

// Pieces of an argument text separated by "|" at parenthesis depth 0 or
// below. The depth counts every "(" and ")", also between double quotes, and
// a "|" between double quotes still separates. Always at least one piece.
std::vector<std::string_view> SplitArguments(std::string_view argText);

// Ratcliff/Obershelp similarity of two texts as a rounded percentage 0..100
// (compared as given: callers lower-case first). 0 when either text is empty
// or longer than 255 bytes.
int Similarity(std::string_view a, std::string_view b);

// Replaces every match of find, scanning on after each replaced match; a "?"
// in find matches any one byte; ignoreCase makes A-Z and a-z match each other.
// An empty find changes nothing.
std::string ReplaceMatches(std::string_view text, std::string_view find, std::string_view with, bool ignoreCase);

// While the first "<" comes before the first ">", that span (both included)
// becomes one blank. A ">" before every "<" ends the stripping.
std::string StripTags(std::string_view text);

}  // namespace ps5x::engine
