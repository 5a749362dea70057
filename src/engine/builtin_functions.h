// The built-in functions of the expression language.
//
// Evaluate hands over an expression that has parentheses and no top-level
// operator. The function is chosen by the beginning of the upper-cased
// expression (its name with "("); the argument text runs to the expression's
// last character, which is dropped unchecked. An expression whose beginning
// names no function yields the empty text.
//
// Functions run on the calling thread and share nothing but the variable
// store and the resource cache of the repository.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ps5x::engine {

class TMachineRepository;

std::string CallBuiltinFunction(TMachineRepository& repo, int32_t machineId, int32_t parentId,
                                std::string_view expression);

}  // namespace ps5x::engine
