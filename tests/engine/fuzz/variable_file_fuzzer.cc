// Fuzz target: variable files (name=value lines, "[+]" and "[\"]" markers,
// two bytes 0xB6 for a line break) read into a machine's scope, and the
// relative dump that SAVE writes.
//
// Check besides "no crash": once read and written, a file reads back to the
// same variables (the dump of the dump's reading is the dump), for files
// without computed names (an EVAL( name is evaluated, so its text need not
// come back) and without double quotes (a name with an unclosed quote keeps
// the "." that ends every name inside its last component, so it grows by one
// dot with each round; the store's naming rules say so). A name that is only
// a skipped index ("x]") leaves its value on the machine's scope itself,
// which a relative dump writes as a nameless "=value" line that reading skips,
// and a variable whose name ends with ".count" (made as "list[count") is
// written but skipped on reading as an array length: such lines are left out
// of the comparison.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/text.h"
#include "support/fuzz_check.h"

namespace {

using namespace ps5x;
using namespace ps5x::engine;

using ps5x::test::FuzzCheck;

// The lines of a dump that name a variable.
std::vector<std::string> Named(const std::string& dump) {
  std::vector<std::string> lines = platform::SplitLines(dump);
  std::erase_if(lines, [](const std::string& line) {
    const std::string_view name = std::string_view(line).substr(0, line.find('='));
    return name.empty() || (name.size() >= 6 && platform::SameText(name.substr(name.size() - 6), ".count"));
  });
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  TMachineRepository& repo = fuzz::Repository();
  fuzz::InputBounds bounds;
  try {
    repo.LoadVariableLines(4, platform::SplitLines(text));
    const std::string dump = repo.DumpVariables(4, "", true);
    if (platform::FindText(text, "EVAL(") == std::string_view::npos && text.find('"') == std::string_view::npos) {
      repo.LoadVariableLines(8, platform::SplitLines(dump));
      FuzzCheck(Named(repo.DumpVariables(8, "", true)) == Named(dump), "a written file reads back differently");
    }
  } catch (const EAborted&) {
  } catch (const EValueTooLarge&) {
  }
  repo.ClearMachineVariables(4);
  repo.ClearMachineVariables(8);
  return 0;
}
