#include "engine/builtin_functions.h"

#include "engine/machine_repository.h"
#include "platform/text.h"

namespace ps5x::engine {

std::string CallBuiltinFunction(TMachineRepository& repo, int32_t machineId, int32_t parentId,
                                std::string_view expression) {
  const std::string_view args = expression.substr(expression.find('(') + 1);
  const std::string_view argText = args.empty() ? args : args.substr(0, args.size() - 1);
  if (platform::StartsWithText(expression, "EVAL(")) {
    // The value of the expression that the argument yields.
    return repo.Evaluate(machineId, parentId, repo.Evaluate(machineId, parentId, argText));
  }
  return {};
}

}  // namespace ps5x::engine
