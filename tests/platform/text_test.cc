#include "platform/text.h"

#include <random>

#include <gtest/gtest.h>

namespace ps5x::platform {
namespace {

TEST(TextCase, OnlyAsciiLettersChange) {
  // 0xE9 (e acute), 0xC9 (E acute), 0xB6 (pilcrow) and 0xFF stay as they are.
  const std::string mixed = "abcXYZ\xE9\xC9\xB6\xFF 09[`{";
  EXPECT_EQ(UpperCase(mixed), "ABCXYZ\xE9\xC9\xB6\xFF 09[`{");
  EXPECT_EQ(LowerCase(mixed), "abcxyz\xE9\xC9\xB6\xFF 09[`{");
  EXPECT_TRUE(SameText("Form.Action", "FORM.action"));
  EXPECT_FALSE(SameText("\xE9", "\xC9"));
  EXPECT_EQ(FindText("xxABcd", "bC"), 3u);
  EXPECT_EQ(FindText("abc", ""), std::string_view::npos);
}

// FindText against the plain definition (both texts upper-cased, then an
// exact search) on random texts over a small alphabet, so matches, near
// matches, both cases of the first byte and matches at either end are all
// common; every start position is tried.
TEST(TextCase, FindTextAgreesWithASearchOfTheUpperCasedTexts) {
  std::mt19937 random(7);
  const std::string alphabet = "aAbB<\xE9\xC9";
  auto text = [&](size_t maxLength) {
    std::string t(random() % (maxLength + 1), ' ');
    for (char& c : t) c = alphabet[random() % alphabet.size()];
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string hay = text(24), needle = text(4);
    for (size_t from = 0; from <= hay.size() + 1; ++from) {
      const size_t want = needle.empty() ? std::string_view::npos : UpperCase(hay).find(UpperCase(needle), from);
      ASSERT_EQ(FindText(hay, needle, from), want) << '"' << hay << "\" \"" << needle << "\" " << from;
    }
  }
}

// The same on long texts, where the search looks for each case of the first
// byte a window at a time: one case rare or missing, matches far from the
// start and across the windows' edges.
TEST(TextCase, FindTextAgreesOnLongTextsWithARareCase) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    // Mostly "a" and blanks, an "A" now and then, and a "b" that ends the
    // needle "ab": matches come seldom and at any distance.
    std::string hay(random() % 20000, ' ');
    for (char& c : hay) {
      const unsigned r = random() % 1000;
      c = r < 500 ? 'a' : r < 998 ? ' ' : r < 999 ? 'A' : 'b';
    }
    for (const std::string needle : {"ab", "Ab", "aB", "a ", "b", " A"}) {
      const size_t from = hay.empty() ? 0 : random() % hay.size();
      const size_t want = UpperCase(hay).find(UpperCase(needle), from);
      ASSERT_EQ(FindText(hay, needle, from), want) << "round " << round << " needle \"" << needle << "\" from " << from;
    }
  }
}

TEST(TextLines, SplitAtCrLfCrOrLfWithoutTrailingEmptyLine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc\r\n", {"a", "b", "c"}},
      {"\r\n\r\n", {"", ""}},
      {"a\n\rb", {"a", "", "b"}},  // LF CR is two breaks
      {"x\xB6\xB6y\r\n", {"x\xB6\xB6y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitLines(c.text), c.lines);
  }
  EXPECT_EQ(JoinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
  EXPECT_EQ(NormaliseLines("a\nb"), "a\r\nb\r\n");
}

// The in-place form works from the back of large texts; it must give exactly
// what splitting and joining give, for every mix of CR, LF and CR LF.
TEST(TextLines, InPlaceNormalisingMatchesSplitAndJoin) {
  const std::string cases[] = {"",
                               "a",
                               "a\r\n",
                               "\r",
                               "\n",
                               "\r\n",
                               "\n\r",
                               "a\rb\nc",
                               "a\r\r\nb",
                               "\r\n\r\n",
                               "ab\n",
                               "x\r\ny\rz\n\n",
                               std::string("a\0b\rc", 6)};
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string inPlace = text;
    NormaliseLinesInPlace(inPlace);
    EXPECT_EQ(inPlace, JoinLines(SplitLines(text)));
  }
  std::mt19937 rng(1213);
  const char alphabet[] = {'\r', '\n', 'a', 'b'};
  for (int run = 0; run < 2000; ++run) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = alphabet[rng() % 4];
    std::string inPlace = text;
    NormaliseLinesInPlace(inPlace);
    ASSERT_EQ(inPlace, JoinLines(SplitLines(text))) << ::testing::PrintToString(text);
  }
}

TEST(TextToInteger, OnlyWhole32BitDecimalOrHexadecimalTextsAreNumbers) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"  42", 42},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$1F", 31},
      {"x1f", 31},
      {"X10", 16},
      {"0x10", 16},
      {"0XfF", 255},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {" $7fffffff", INT32_MAX},
      // Failures answer the default (99).
      {"", 99},
      {"   ", 99},
      {"2147483648", 99},
      {"-2147483649", 99},
      {"99999999999999999999", 99},
      {"12 ", 99},
      {"1a", 99},
      {"+", 99},
      {"-", 99},
      {"$", 99},
      {"0x", 99},
      {"$123456789", 99},  // more than 8 hexadecimal digits
      {"$1G", 99},
      {"-$1", 99},
      {"\t1", 99},  // only blanks are skipped
      {"1.5", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToInteger(c.text, 99), c.want);
  }
}

TEST(TextCopy, PositionsCountFromOneAndClamp) {
  EXPECT_EQ(Copy("abcdef", 2, 3), "bcd");
  EXPECT_EQ(Copy("abcdef", 0, 3), "abc");
  EXPECT_EQ(Copy("abcdef", -5, 2), "ab");
  EXPECT_EQ(Copy("abcdef", 5, 10), "ef");
  EXPECT_EQ(Copy("abcdef", 7, 1), "");
  EXPECT_EQ(Copy("abcdef", 1, 0), "");
  EXPECT_EQ(Copy("abcdef", 1, -1), "");
  EXPECT_EQ(CopyFrom("abcdef", 3), "cdef");
  EXPECT_EQ(Pos("cd", "abcdef"), 3u);
  EXPECT_EQ(Pos("", "abc"), 0u);
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "b"), "bb");
}

}  // namespace
}  // namespace ps5x::platform
