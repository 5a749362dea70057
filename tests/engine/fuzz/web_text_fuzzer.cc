// Fuzz target: the readers of web texts behind XMLNAME( ... ISODATE(: any
// bytes as a feed, a page, a link, a date or base64. Besides "no crash and
// no hang": what the element readers answer is a part of their input,
// escaped HTML holds no raw markup, a resolved link is printable ASCII
// without blanks or quotes, a date is YYYY-MM-DD or nothing.
//
// Input: the first line is the patterns (and the base of the links), the
// rest the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base64.h"
#include "engine/date_reading.h"
#include "engine/markup.h"
#include "engine/url_resolution.h"
#include "fuzz_support.h"
#include "support/fuzz_check.h"

using namespace ps5x::engine;
using ps5x::test::FuzzCheck;

namespace {

bool IsPartOf(std::string_view part, std::string_view whole) {
  return part.empty() || whole.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputBounds bounds;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view patterns = input.substr(0, nl == std::string_view::npos ? 0 : nl);
  const std::string_view text = nl == std::string_view::npos ? input : input.substr(nl + 1);

  try {
    (void)markup::ElementName(text);
    (void)markup::Attribute(text, patterns, patterns);
    for (size_t n = 0; n < 3; ++n) {
      FuzzCheck(IsPartOf(markup::Child(text, patterns, n), text), "a child is a part of its text");
      FuzzCheck(IsPartOf(markup::Descendant(text, patterns, n), text), "a descendant is a part of its text");
    }
    FuzzCheck(IsPartOf(markup::InnerXml(text), text), "the content is a part of its text");
    size_t items = 0;
    markup::ForEachElement(text, patterns.empty() ? "item entry" : patterns, [&](std::string&& e) {
      FuzzCheck(IsPartOf(e, text), "an item is a part of its text");
      ++items;
      return true;
    });
    (void)items;
    const std::string xmlText = markup::XmlText(text);
    const std::string shown = markup::HtmlText(xmlText);
    FuzzCheck(shown.empty() || (shown.front() != ' ' && shown.back() != ' '), "shown text is trimmed");
    FuzzCheck(shown.find("  ") == std::string::npos, "shown text has no two blanks in a row");
    const std::string escaped = markup::HtmlEscape(shown);
    FuzzCheck(escaped.find_first_of("<>\"") == std::string::npos, "escaped text holds no markup");
  } catch (const EAborted&) {
    // The work bound of the fuzz run: a long input ends early.
  }

  const std::string link = ResolveUrl(patterns, text.substr(0, 4096));
  for (char c : link)
    FuzzCheck(uint8_t(c) > ' ' && uint8_t(c) < 0x7F && c != '"' && c != '<' && c != '>' && c != '`',
              "a link is printable ASCII without blanks or quotes");
  const std::string date = ReadDate(text.substr(0, 256));
  FuzzCheck(date.empty() || (date.size() == 10 && date[4] == '-' && date[7] == '-'), "a date is YYYY-MM-DD");
  FuzzCheck(Base64Decode(text).size() <= text.size() * 3 / 4 + 1, "base64 gives at most 3 bytes of 4");
  return 0;
}
