// Fuzz target: FORM.PARSE's reading of a page and TagAttribute.
//
// Input: the page (Form.Source of machine 6). Its first line, up to 32 bytes,
// also serves as an attribute name for TagAttribute over the rest.
// Checks besides "no crash": TagAttribute answers a piece of its tag, and the
// parse finds no more fields than the page has "<".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/form_commands.h"
#include "fuzz_support.h"
#include "platform/text.h"
#include "support/fuzz_check.h"

namespace {

using namespace ps5x;
using namespace ps5x::engine;

constexpr int32_t kId = 6;

using ps5x::test::FuzzCheck;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view page = fuzz::Text(data, size);
  TMachineRepository& repo = fuzz::Repository();
  fuzz::InputBounds bounds;

  const size_t eol = std::min(page.find('\n'), std::min<size_t>(32, page.size()));
  const std::string_view name = page.substr(0, eol);
  const std::string_view tag = page.substr(std::min(eol + 1, page.size()));
  const std::string value = TagAttribute(tag, name);
  FuzzCheck(value.empty() || tag.find(value) != std::string_view::npos, "TagAttribute answered text not in the tag");

  try {
    repo.SetVariable(kId, -1, "Form.Source", page);
    ParseFormSource(repo, kId, -1);
    const int32_t parts = repo.ElementCount(kId, -1, "Form.Part");
    FuzzCheck(size_t(parts) <= size_t(std::count(page.begin(), page.end(), '<')), "more fields than tags");
    FuzzCheck(repo.GetVariable(kId, -1, "Form.Source") == page, "Form.Source changed");
  } catch (const EAborted&) {
  } catch (const EValueTooLarge&) {
  }
  repo.ClearMachineVariables(kId);
  return 0;
}
