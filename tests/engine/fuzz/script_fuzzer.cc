// Fuzz target: preparing script text into program lines, and tokenizing every
// prepared line (index expressions included, which evaluate).
//
// Checks besides "no crash": the prepared lines are clean (none empty, no TAB,
// no blank at either end), and preparation gives exactly what the plain
// step-by-step rewriting (a second implementation below, quadratic but
// obviously right) gives.
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/machine_thread.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "support/fuzz_check.h"

namespace {

using namespace ps5x;
using namespace ps5x::engine;

bool IsControl(const std::string& upper) {
  return upper.starts_with("IF ") || upper.starts_with("FOR ") || upper.starts_with("WHILE ") || upper == "ELSE";
}

// The implicit blocks as the rules state them: a walk over the growing list
// that inserts "begin" and "end;" in place. Page scripts are not handled here
// (the caller compares only texts without the page tag).
std::vector<std::string> ReferencePrepare(std::string_view text) {
  std::vector<std::string> cleaned;
  for (std::string line : platform::SplitLines(text)) {
    if (line.starts_with("//")) continue;
    for (char& c : line)
      if (c == '\t') c = ' ';
    const size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    cleaned.push_back(line.substr(b, line.find_last_not_of(' ') - b + 1));
  }
  auto upperAt = [&](size_t k) { return k < cleaned.size() ? platform::UpperCase(cleaned[k]) : std::string(); };
  auto insertAt = [&](size_t at, const char* line) {
    cleaned.insert(cleaned.begin() + ptrdiff_t(std::min(at, cleaned.size())), line);
  };
  for (size_t j = 0; j < cleaned.size(); ++j) {
    if (!IsControl(upperAt(j)) || upperAt(j + 1).starts_with("BEGIN")) continue;
    insertAt(j + 1, "begin");
    insertAt(IsControl(upperAt(j + 2)) ? j + 4 : j + 3, "end;");
  }
  return cleaned;
}

using ps5x::test::FuzzCheck;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  TMachineRepository& repo = fuzz::Repository();
  fuzz::InputBounds bounds;
  auto item = std::make_unique<TMachineItem>();
  item->Id = 7;
  item->ParentId = 3;
  item->Repository = &repo;
  TMachineThread thread(std::move(item));  // never started: its interpreter only
  try {
    const std::string prepared = thread.PrepareScript(text);
    const std::vector<std::string> lines = platform::SplitLines(prepared);
    for (const auto& line : lines) {
      FuzzCheck(!line.empty() && line.front() != ' ' && line.back() != ' ', "a prepared line is not trimmed");
      FuzzCheck(line.find('\t') == std::string::npos, "a prepared line holds a TAB");
    }
    if (platform::FindText(text, "<PELLARSCRIPT>") == std::string_view::npos)
      FuzzCheck(lines == ReferencePrepare(text), "preparation differs from the step-by-step rewriting");
    for (const auto& line : lines) {
      thread.Tokenize(line);
      for (const auto& token : thread.Tokens) FuzzCheck(!token.empty(), "an empty token");
    }
  } catch (const EAborted&) {
  } catch (const EValueTooLarge&) {
  }
  repo.ClearMachineVariables(7);
  repo.ClearMachineVariables(3);
  return 0;
}
