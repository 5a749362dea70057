// Fuzz target: whatever bytes and labels arrive, detecting an encoding and
// converting between it and product text ends, and the conversions keep
// what they promise: UTF-8 and Windows-1252 round trips, the in-place decode
// equal to the copying one, attribute values taken from inside their tag.
//
// Input: a first byte picking an encoding by label (or, when it is 0xFF, the
// input up to its first newline as the label and Content-Type), the rest the
// body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/charset.h"
#include "platform/tag_attributes.h"
#include "platform/text_encoding.h"
#include "support/fuzz_check.h"

using namespace ps5x::platform;
using ps5x::test::FuzzCheck;

namespace {

constexpr const char* kLabels[] = {"utf-8",      "windows-1252", "utf-16le",  "utf-16be",    "utf-32le",
                                   "iso-8859-2", "euc-kr",       "shift_jis", "iso-2022-jp", "gb18030",
                                   "big5",       "koi8-r",       "cp037",     "utf-7"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string label = kLabels[data[0] % (sizeof kLabels / sizeof kLabels[0])];
  std::string contentType = "text/xml; charset=" + label;
  if (data[0] == 0xFF) {
    const size_t nl = input.find('\n');
    label = std::string(input.substr(0, nl));
    contentType = label;
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  const std::string body(input);

  (void)IsTextBody(contentType, body);
  (void)ContentTypeCharset(contentType);
  const TextEncoding detected = DetectBodyEncoding(contentType, body);
  std::string inPlace = body;
  detected.DecodeInPlace(inPlace);
  FuzzCheck(inPlace == detected.Decode(body), "DecodeInPlace equals Decode");
  (void)detected.Encode(inPlace);

  if (const auto named = TextEncoding::ForLabel(label)) {
    const std::string text = named->Decode(body);
    (void)named->Encode(text);
    (void)named->Encode(body);
  }
  (void)TextEncoding::ForLabelList(body.substr(0, 64));

  // The product's own bytes pass Windows-1252 unchanged; any text without "&"
  // survives UTF-8 and back.
  const TextEncoding cp1252 = TextEncoding::Windows1252(), utf8 = TextEncoding::Utf8();
  FuzzCheck(cp1252.Decode(body) == body && cp1252.Encode(body) == body, "Windows-1252 is the product's own");
  if (body.find('&') == std::string::npos)
    FuzzCheck(utf8.Decode(utf8.Encode(body)) == body, "product text survives UTF-8");

  for (size_t i = 0; i < inPlace.size();) {
    char32_t cp;
    const size_t n = ReadProductCharacter(inPlace, i, cp);
    FuzzCheck(n >= 1 && i + n <= inPlace.size(), "a character is inside its text");
    i += n;
  }
  const auto value = TagAttributeValue(body, "href");
  if (value)
    FuzzCheck(value->data() >= body.data() && value->data() + value->size() <= body.data() + body.size(),
              "an attribute value is a part of its tag");
  return 0;
}
