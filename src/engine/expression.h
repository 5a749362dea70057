// What the script language's expressions look like, for every part of the
// engine that has to recognise them without evaluating: the evaluator itself,
// the assignment statement, the built-in functions and the variable store.
// Each piece of that knowledge is written here once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace ps5x::engine {

// Characters that make up a comparison operator (CASE( conditions) and, with
// "+", an operator of an expression's operator chain.
constexpr bool IsComparisonChar(char c) { return c == '!' || c == '<' || c == '=' || c == '>' || c == '~'; }
constexpr bool IsOperatorChar(char c) { return c == '+' || IsComparisonChar(c); }

// True when Evaluate reads the text as a plain variable name, with nothing
// else done to it: not a number, a literal, a "#" code, an operator chain, a
// function call, a .Count or .ADD term or a NOW. field. Evaluating such a name
// has no side effects. (Conservative: a name that merely contains ".Count"
// somewhere is not counted as plain.)
bool IsPlainVariable(std::string_view text);

// True when evaluating the text cannot change anything (no function call,
// which may set variables, and no .ADD term, which appends an element), so
// evaluating it once instead of twice gives the same result.
inline bool EvaluationIsPure(std::string_view text) {
  return text.find('(') == std::string_view::npos && platform::FindText(text, ".ADD") == std::string_view::npos;
}

// A variable name that begins with "EVAL(" is computed: the text up to its
// last character is split at every "+", each piece evaluated and the results
// joined. The same five letters name the EVAL( function.
inline constexpr std::string_view kComputedNamePrefix = "EVAL(";
inline bool IsComputedName(std::string_view name) { return platform::StartsWithText(name, kComputedNamePrefix); }

// Element markers of names in computed names and variable files: "[+]" stands
// for a new element (the array's count), "[\"]" for its last one (count - 1).
inline constexpr std::string_view kAppendMarker = "[+]";
inline constexpr std::string_view kLastElementMarker = "[\"]";

// Replaces the first element marker of name ("[+]" looked for first, then
// "[\"]") by the index it stands for; count(prefix) answers the number of
// elements of the array the text before the marker names. Only one marker is
// replaced; a name without one comes back unchanged.
template <typename Count>
std::string ResolveElementMarker(std::string name, Count&& count) {
  for (auto [marker, offset] : {std::pair{kAppendMarker, 0}, std::pair{kLastElementMarker, -1}}) {
    const size_t at = name.find(marker);
    if (at == std::string::npos) continue;
    const std::string prefix = name.substr(0, at);
    const int64_t index = int64_t(count(std::string_view(prefix))) + offset;
    return prefix + "[" + platform::IntToStr(index) + "]" + name.substr(at + marker.size());
  }
  return name;
}

}  // namespace ps5x::engine
