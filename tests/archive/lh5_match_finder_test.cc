// LH5 with either match finder: round trips at the window's edges, matches
// cut at the end of the input, and the choice of finder reaching the encoder.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/coder.h"
#include "test_util.h"

namespace ps5x::archive {
namespace {

using testing::ByteSum;
using testing::Expand;

constexpr Lh5MatchFinder kFinders[] = {Lh5MatchFinder::kHashChains, Lh5MatchFinder::kTrie};

const char* Name(Lh5MatchFinder f) { return f == Lh5MatchFinder::kTrie ? "trie" : "hash chains"; }

// `block` repeated until n bytes: every match lies exactly block.size() back.
std::string Periodic(const std::string& block, size_t n) {
  std::string s;
  while (s.size() < n) s += block;
  s.resize(n);
  return s;
}

TEST(Lh5MatchFinderTest, RoundTripsGiveTheInputBack) {
  struct Case {
    std::string what;
    std::string data;
  };
  std::vector<Case> cases;
  for (size_t n : {0, 1, 8191, 8192, 8193, 16384, 16385, 100000}) {
    const std::string size = std::to_string(n);
    cases.push_back({"text " + size, testing::TextBytes(n, uint32_t(n) + 1)});
    cases.push_back({"random " + size, testing::RandomBytes(n, uint32_t(n) + 2)});
    cases.push_back({"runs " + size, testing::RunBytes(n, uint32_t(n) + 3)});
  }
  // Matches at the largest distances: the window holds 8192 bytes, so a
  // period of 8191 is in reach of both finders and 8193 of neither.
  for (size_t period : {8190, 8191, 8192, 8193}) {
    cases.push_back(
        {"period " + std::to_string(period), Periodic(testing::RandomBytes(period, uint32_t(period)), 40000)});
  }
  cases.push_back({"one byte, 300000 times", std::string(300000, 'q')});
  cases.push_back({"text then noise then the text again",
                   testing::TextBytes(5000, 9) + testing::RandomBytes(3000, 9) + testing::TextBytes(5000, 9)});

  for (Lh5MatchFinder finder : kFinders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(finder)) + ": " + c.what);
      testing::CodeResult e = testing::CompressLoose(c.data, kMethodLh5, 0, finder);
      EXPECT_EQ(e.sum, ByteSum(c.data));
      EXPECT_EQ(e.returned, int32_t(e.out.size()));
      if (c.data.empty()) {
        EXPECT_EQ(e.out, "");
      }
      auto d = Expand(e.out, kMethodLh5, int32_t(c.data.size()));
      ASSERT_EQ(d.out.size(), c.data.size());
      EXPECT_TRUE(d.out == c.data);
    }
  }
}

TEST(Lh5MatchFinderTest, MatchesNeverRunPastTheEndOfTheInput) {
  // The window is filled with spaces after the input, so a string of spaces
  // near the end matches further than the input goes; the match must be cut
  // at the end, or decoding to the exact size would fail or give more.
  for (Lh5MatchFinder finder : kFinders) {
    for (size_t n : {3, 4, 5, 255, 256, 257, 258, 259, 8191, 8448, 8449, 16640}) {
      SCOPED_TRACE(std::string(Name(finder)) + ": " + std::to_string(n) + " spaces");
      const std::string in = "ab" + std::string(n, ' ');
      auto e = testing::CompressLoose(in, kMethodLh5, 0, finder);
      auto d = Expand(e.out, kMethodLh5, int32_t(in.size()));
      EXPECT_EQ(d.out, in);
    }
  }
}

// A 200-byte string, then 150 other strings with its first three bytes,
// then the string again. The hash chains give up before they reach the
// first copy at the string's first byte; the trie finds it. So the two
// streams differ, and each decodes to the input.
std::string DeepMatchInput() {
  const std::string target = "abc" + testing::RandomBytes(197, 21);
  std::string s = target;
  for (uint32_t i = 0; i < 150; ++i) s += "abc" + testing::RandomBytes(5, 100 + i);
  return s + target;
}

TEST(Lh5MatchFinderTest, TheChoiceReachesTheEncoderAndTheDefaultIsHashChains) {
  const std::string in = DeepMatchInput();
  TCompThreadSafety fresh;
  EXPECT_EQ(fresh.lh5_match_finder, Lh5MatchFinder::kHashChains);

  const std::string by_default = testing::CompressLoose(in, kMethodLh5).out;
  const std::string hash = testing::CompressLoose(in, kMethodLh5, 0, Lh5MatchFinder::kHashChains).out;
  const std::string trie = testing::CompressLoose(in, kMethodLh5, 0, Lh5MatchFinder::kTrie).out;
  EXPECT_EQ(by_default, hash);
  EXPECT_NE(trie, hash);
  for (const std::string* stream : {&hash, &trie}) {
    EXPECT_TRUE(Expand(*stream, kMethodLh5, int32_t(in.size())).out == in);
  }
}

}  // namespace
}  // namespace ps5x::archive
