// The coder framework and the stored, RLE, LZH and LH5 methods through RunCoder.
#include "archive/coder.h"

#include <vector>

#include <gtest/gtest.h>

#include "archive/errors.h"
#include "test_util.h"

namespace ps5x::archive {
namespace {

using testing::ByteSum;
using testing::Compress;
using testing::Expand;

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(char(c));
  return s;
}

// --- RLE: exact outputs --------------------------------------------------------

TEST(RleTest, EncodesTheDocumentedForms) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"single byte", "a", "a"},
      {"two equal bytes", "bb", "bb"},
      {"three equal bytes", "bbb", Bytes({'b', 0x94, 3})},
      {"four equal bytes", "bbbb", Bytes({'b', 0x94, 4})},
      {"marker byte", Bytes({0x94}), Bytes({0x94, 0})},
      {"repeated marker never forms a run", Bytes({0x94, 0x94, 0x94}), Bytes({0x94, 0, 0x94, 0, 0x94, 0})},
      {"run of 300", std::string(300, 'b'), Bytes({'b', 0x94, 0xFF, 'b', 0x94, 0x2D})},
      {"run of 255 then other", std::string(255, 'b') + "c", Bytes({'b', 0x94, 0xFF, 'c'})},
      {"run then marker", Bytes({'x', 'x', 'x', 'x', 'x', 0x94}), Bytes({'x', 0x94, 5, 0x94, 0})},
      {"leading zero bytes form a run only from the second", std::string(4, '\0'), Bytes({0, 0x94, 4})},
      {"mixed", "abbbbbcdd", Bytes({'a', 'b', 0x94, 5, 'c', 'd', 'd'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::CompressLoose(c.in, kMethodRle).out, c.want);
    EXPECT_EQ(Expand(c.want, kMethodRle, int32_t(c.in.size())).out, c.in);
  }
}

TEST(RleTest, DecodesRunsFromTheByteBeforeTheMarker) {
  // M n repeats the byte before the marker; after a marker sequence the
  // previous byte is the marker itself.
  EXPECT_EQ(Expand(Bytes({'q', 0x94, 3}), kMethodRle, 3).out, "qqq");
  EXPECT_EQ(Expand(Bytes({0x94, 0, 0x94, 3}), kMethodRle, 3).out, Bytes({0x94, 0x94, 0x94}));
  EXPECT_EQ(Expand(Bytes({0x94, 3}), kMethodRle, 2).out, std::string(2, '\0'));
}

// --- The output budget -----------------------------------------------------------

TEST(CoderBudgetTest, OutputOfExactlyTheInputSizeIsAcceptedOneMoreByteIsNot) {
  struct Case {
    const char* what;
    std::string in;
    bool fits;
  };
  // A lone marker byte grows by one; a run of four shrinks by one.
  std::string distinct;
  for (int i = 0; i < 8190; ++i) distinct.push_back(char('a' + i % 20));
  const Case cases[] = {
      {"equal size, short", "hello", true},
      {"one over, short", Bytes({0x94}), false},
      {"one over after a literal", Bytes({'a', 0x94}), false},
      {"equal: a run of four pays for a marker", "zzzz" + Bytes({0x94}), true},
      {"one over at 8192 bytes", distinct + "q" + Bytes({0x94}), false},
      {"one over, marker before the last byte", distinct + Bytes({0x94}) + "q", false},
      {"equal at 8196 bytes", distinct + "zzzz" + Bytes({0x94}) + "q", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fits) {
      auto r = Compress(c.in, kMethodRle);
      EXPECT_EQ(r.out.size(), c.in.size());
      EXPECT_EQ(r.returned, int32_t(c.in.size()));
      EXPECT_EQ(Expand(r.out, kMethodRle, int32_t(c.in.size())).out, c.in);
    } else {
      EXPECT_THROW(Compress(c.in, kMethodRle), EUnableToCompress);
    }
  }
}

TEST(CoderBudgetTest, StoredNeverRaisesAndExpandingHasNoBudget) {
  std::string random = testing::RandomBytes(20000, 5);
  EXPECT_EQ(Compress(random, kMethodStored).out, random);
  // Expanding may write far more than it reads.
  auto r = Expand(Bytes({'b', 0x94, 0xFF}), kMethodRle, 255);
  EXPECT_EQ(r.out, std::string(255, 'b'));
}

// --- Sums, key scrambling, return values ------------------------------------------------

TEST(CoderTest, SumsAreOfTheUncompressedBytesAndKeyScramblesOnlyTheData) {
  const int32_t key = int32_t(0x8C1B2A39);  // negative, to cover every key bit
  const uint8_t k[4] = {0x39, 0x2A, 0x1B, 0x8C};
  std::string text = testing::TextBytes(30000, 3);
  for (int method : {kMethodStored, kMethodRle, kMethodLzh, kMethodLh5}) {
    SCOPED_TRACE(method);
    auto plain = Compress(text, method, 0);
    auto keyed = Compress(text, method, key);
    EXPECT_EQ(plain.sum, ByteSum(text));
    EXPECT_EQ(keyed.sum, ByteSum(text));
    EXPECT_EQ(keyed.returned, int32_t(keyed.out.size()));
    ASSERT_EQ(plain.out.size(), keyed.out.size());
    for (size_t i = 0; i < plain.out.size(); ++i) {
      ASSERT_EQ(uint8_t(keyed.out[i]), uint8_t(plain.out[i]) ^ k[i % 4]) << "at " << i;
    }
    // Unscrambling happens only when asked for (LockFlag 2).
    auto back = Expand(keyed.out, method, int32_t(text.size()), key, true);
    EXPECT_EQ(back.out, text);
    EXPECT_EQ(back.sum, ByteSum(text));
    EXPECT_EQ(Expand(plain.out, method, int32_t(text.size()), key, false).out, text);
  }
}

TEST(CoderTest, UnknownMethodNumbersDoNothing) {
  auto r = Compress("abc", 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.returned, 0);
  EXPECT_EQ(Expand("abc", 9, 3).out, "");
}

// --- Progress hook -----------------------------------------------------------------

TEST(CoderProgressTest, ReportsChunksAndCanCancel) {
  std::string data = testing::RandomBytes(20000, 9);
  struct Case {
    const char* what;
    int cancel_at_call;  // 0-based call that answers -1; -1 = never
    std::vector<int> want_calls;
    size_t want_out;
  };
  const Case cases[] = {
      {"no cancel", -1, {0, 40, 81, 100, 100}, 20000},
      {"cancel at start skips everything", 0, {0}, 0},
      {"cancel on the second chunk ends the input", 2, {0, 40, 81, 100}, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TCompThreadSafety s;
    std::vector<int> calls;
    s.on_show_progress = [&](int& percent) {
      calls.push_back(percent);
      if (int(calls.size()) - 1 == c.cancel_at_call) percent = -1;
    };
    StringSource src(data);
    std::string out;
    StringSink sink(&out);
    uint32_t sum = 0;
    int32_t n = s.RunCoder(sink, src, false, false, kMethodStored, int32_t(data.size()), 0, 0, &sum);
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(out.size(), c.want_out);
    EXPECT_EQ(n, int32_t(c.want_out));
    EXPECT_EQ(out, data.substr(0, c.want_out));
  }
}

// --- Round trips ------------------------------------------------------------------------

enum class Kind { kRandom, kText, kRuns };

struct RoundTripParam {
  int method;
  Kind kind;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripParam> {};

std::string MakeData(Kind kind, size_t n, uint32_t seed) {
  switch (kind) {
    case Kind::kRandom: return testing::RandomBytes(n, seed);
    case Kind::kText: return testing::TextBytes(n, seed);
    case Kind::kRuns: return testing::RunBytes(n, seed);
  }
  return {};
}

TEST_P(RoundTripTest, GivesTheInputBackAtEverySize) {
  const size_t kSizes[] = {0, 1, 59, 60, 61, 4095, 4096, 4097, 8191, 8192, 8193, 16384, 16385, 100000, 1 << 20};
  const auto [method, kind] = GetParam();
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    std::string in = MakeData(kind, n, uint32_t(n) + 1);
    testing::CodeResult c = testing::CompressLoose(in, method);
    EXPECT_EQ(c.sum, ByteSum(in));
    EXPECT_EQ(c.returned, int32_t(c.out.size()));
    // Long runs and text do shrink.
    const bool shrinks = (kind == Kind::kRuns && method != kMethodStored) ||
                         (kind == Kind::kText && (method == kMethodLzh || method == kMethodLh5));
    if (shrinks && n >= 4096) {
      EXPECT_LT(c.out.size(), in.size() / 2);
    }
    if (n == 0) {
      EXPECT_EQ(c.out, "");  // nothing at all, not even a final byte
    }
    auto d = Expand(c.out, method, int32_t(n));
    ASSERT_EQ(d.out.size(), in.size());
    EXPECT_TRUE(d.out == in);
    EXPECT_EQ(d.sum, ByteSum(in));
  }
}

std::string RoundTripName(const ::testing::TestParamInfo<RoundTripParam>& info) {
  static const char* const kMethods[] = {"Stored", "Rle", "Lzh", "Cus", "Lh5"};
  static const char* const kKinds[] = {"Random", "Text", "Runs"};
  return std::string(kMethods[info.param.method]) + kKinds[int(info.param.kind)];
}

INSTANTIATE_TEST_SUITE_P(
    AllMethods, RoundTripTest,
    ::testing::Values(RoundTripParam{kMethodStored, Kind::kRandom}, RoundTripParam{kMethodStored, Kind::kText},
                      RoundTripParam{kMethodRle, Kind::kRandom}, RoundTripParam{kMethodRle, Kind::kText},
                      RoundTripParam{kMethodRle, Kind::kRuns}, RoundTripParam{kMethodLzh, Kind::kRandom},
                      RoundTripParam{kMethodLzh, Kind::kText}, RoundTripParam{kMethodLzh, Kind::kRuns},
                      RoundTripParam{kMethodLh5, Kind::kRandom}, RoundTripParam{kMethodLh5, Kind::kText},
                      RoundTripParam{kMethodLh5, Kind::kRuns}),
    RoundTripName);

TEST(LzhTest, MatchesNeverRunPastTheEndOfTheInput) {
  // A repeat that the window's space fill would extend: the match is cut to
  // the input, so decoding to the exact size gives no extra bytes.
  for (size_t n : {3, 4, 59, 60, 61, 120}) {
    SCOPED_TRACE(n);
    std::string in(n, ' ');
    auto c = testing::CompressLoose(in, kMethodLzh);
    auto d = Expand(c.out, kMethodLzh, int32_t(n));
    EXPECT_EQ(d.out, in);
  }
}

}  // namespace
}  // namespace ps5x::archive
