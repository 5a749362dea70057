// Fuzz target: expressions, the built-in functions and the assignment
// statement with its cuts. Every line of the input is one piece of work for
// one machine (Id 5, ParentId 2), in order, so earlier lines set the
// variables later ones read:
//   a line with ":=" is tokenized and run as an assignment;
//   any other line is evaluated, and expanded as text with $name$ parts.
// Checks besides "no crash": a plain variable name evaluates to the variable's
// value, and no stored value passes the bound in force.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/assignment.h"
#include "engine/expression.h"
#include "engine/machine_thread.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "support/fuzz_check.h"

namespace {

using namespace ps5x;
using namespace ps5x::engine;

constexpr int32_t kId = 5, kParent = 2;
constexpr size_t kMaxLines = 64;

using ps5x::test::FuzzCheck;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMachineRepository& repo = fuzz::Repository();
  fuzz::InputBounds bounds;
  auto item = std::make_unique<TMachineItem>();
  item->Id = kId;
  item->ParentId = kParent;
  item->Repository = &repo;
  TMachineThread thread(std::move(item));                         // for its tokenizer
  repo.SetVariable(kParent, -1, "page", "Price: <b>42</b> USD");  // a parent's name, reached from the child
  const std::vector<std::string> lines = platform::SplitLines(fuzz::Text(data, size));
  for (size_t n = 0; n < lines.size() && n < kMaxLines; ++n) {
    const std::string& line = lines[n];
    try {
      if (line.find(":=") != std::string::npos) {
        thread.Tokenize(line);
        if (thread.Tokens.size() >= 2 && thread.Tokens[1] == ":=") {
          std::vector<std::string> tokens = thread.Tokens;
          if (AssignStatement(repo, kId, kParent, tokens))
            FuzzCheck(repo.GetVariable(kId, kParent, tokens[0]).size() <= ValueBound(),
                      "a stored value passed the bound");
        }
      } else {
        const std::string value = repo.Evaluate(kId, kParent, line);
        FuzzCheck(value.size() <= ValueBound() * 3, "an evaluation far past the bound");
        if (IsPlainVariable(line))
          FuzzCheck(value == repo.GetVariable(kId, kParent, line), "a plain variable evaluated to something else");
        repo.ExpandVariables(kId, kParent, line);
      }
    } catch (const EAborted&) {
      break;
    } catch (const EValueTooLarge&) {
    }
  }
  repo.ClearMachineVariables(kId);
  repo.ClearMachineVariables(kParent);
  return 0;
}
