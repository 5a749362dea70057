// The assignment statement: target := operand, then operator-operand steps.
//
// Tokens, as the statement splitter leaves them: target, ":=", operand, then
// operator, operand, ... where a cut operator may take alternatives
// (operand "," operand ...). "+:=" and "-:=" arrive already rewritten
// (x, ":=", x, "+", 1).
//
// Operators, chosen by their first character:
//   "*" "+" "-" "/"  32-bit wrapping integer arithmetic; a value that is not
//                    an integer of 0 or more is text: "+" appends, the others
//                    leave the value as it is; division by 0 fails.
//   ">..."           forward cut: search from the running position onwards
//   "<..."           backward cut: search before the running position
// For a cut the second character picks the end of the find that gives the
// position ("<" its first character, ">" the one after it), the third what
// to keep ("<" before the position, ">" from it on, else all); a cut of one
// or two characters only moves the position and sets the chain mark. A
// trailing "!" makes the search ignore the case of A-Z. An operand that is a
// number of 0 or more is a count of characters rather than a text to find.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ps5x::engine {

class TMachineRepository;

// Runs the statement and stores its value in the variable named by token 0
// (SetVariable, so computed EVAL( names work). Appends the end mark ";" to
// tokens when there is more than the first operand. Answers false when a step
// fails (tokens ending in the middle of a step, a non-numeric operand where a
// number is needed, division by 0); the target then keeps its value.
//
// With `stored`, a successful statement also leaves there the value it stored.
// A caller that goes on to use the value takes it from here: reading the
// variable back could see another machine's value, since a child machine's
// assignment lands in its parent's variable of that name, which its sibling
// machines write too.
bool AssignStatement(TMachineRepository& repo, int32_t machineId, int32_t parentId, std::vector<std::string>& tokens,
                     std::string* stored = nullptr);

}  // namespace ps5x::engine
