#include "platform/charset.h"

#include <string>

#include <gtest/gtest.h>

namespace ps5x::platform {
namespace {

TEST(Charset, Windows1252ToUtf8AndBack) {
  struct Case {
    std::string cp1252, utf8;
  } cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"caf\xE9", "caf\xC3\xA9"},
      {"\x80", "\xE2\x82\xAC"},  // euro sign
      {"\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},  // undefined: the C1 controls
      {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8);
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252);
  }
  // Every byte string survives the round trip.
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all)), all);
}

TEST(Charset, Utf8ThatTheCodePageCannotHoldOrThatIsNotUtf8) {
  struct Case {
    std::string utf8, cp1252;
  } cases[] = {
      {"\xE4\xB8\xAD", "?"},             // a CJK character
      {"\xF0\x9F\x98\x80", "?"},         // outside the BMP
      {"\xC2\x80", "?"},                 // C1 control 0x80 has no byte (0x80 is the euro)
      {"a\xFFz", "a\xFFz"},              // not UTF-8: taken as a byte
      {"\xC3", "\xC3"},                  // cut short
      {"\xC0\xAF", "\xC0\xAF"},          // overlong
      {"\xED\xA0\x80", "\xED\xA0\x80"},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252);
  }
}

}  // namespace
}  // namespace ps5x::platform
