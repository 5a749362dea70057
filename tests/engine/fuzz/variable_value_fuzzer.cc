// Fuzz target: any value, written to a variable file (the relative dump SAVE
// stores) and read back (LOAD).
//
// Checks besides "no crash": the stored form holds no CR or LF and decodes to
// the value; the dump has exactly one line per variable, each beginning with
// that variable's name (a value never begins a line of its own); and reading
// the dump gives every value back unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/variable_file.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "support/fuzz_check.h"

namespace {

using namespace ps5x;
using namespace ps5x::engine;

using ps5x::test::FuzzCheck;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value = fuzz::Text(data, size);
  std::string stored;
  EncodeStoredValue(value, stored);
  FuzzCheck(stored.find_first_of("\r\n") == std::string::npos, "a stored value holds a line break");
  FuzzCheck(DecodeStoredValue(stored) == value, "a stored value reads back differently");
  if (value.empty()) return 0;  // an empty variable is not written

  // The whole value, and its two halves side by side in one array.
  const std::vector<std::pair<std::string, std::string_view>> variables = {
      {"f.a[0]", value.substr(0, value.size() / 2)},
      {"f.a[1]", value.substr(value.size() / 2)},
      {"f.v", value},
  };
  TMachineRepository& repo = fuzz::Repository();
  fuzz::InputBounds bounds;
  for (const auto& [name, v] : variables) repo.SetVariable(4, -1, name, v);
  const std::string dump = repo.DumpVariables(4, "f", true);
  const std::vector<std::string> lines = platform::SplitLines(dump);
  size_t written = 0;
  for (const auto& [name, v] : variables) {
    if (v.empty()) continue;
    FuzzCheck(written < lines.size() && lines[written].starts_with(name + "="), "a value began a line");
    ++written;
  }
  FuzzCheck(lines.size() == written, "a value split its line");
  repo.LoadVariableLines(8, lines);
  for (const auto& [name, v] : variables)
    FuzzCheck(repo.GetVariable(8, -1, name) == v, "a saved value loads back differently");
  repo.ClearMachineVariables(4);
  repo.ClearMachineVariables(8);
  return 0;
}
