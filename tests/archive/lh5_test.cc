// LH5: exact block forms of the encoder and the decoder's rejection of
// malformed code tables.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/coder.h"
#include "archive/errors.h"
#include "test_util.h"

namespace ps5x::archive {
namespace {

using testing::Compress;
using testing::Expand;

// Builds a bit string MSB first, padded with zero bits to a whole byte.
class Bits {
 public:
  Bits& Put(int n, unsigned v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
    return *this;
  }
  // A T or P length as the format writes it.
  Bits& Len(unsigned l) {
    if (l < 7) return Put(3, l);
    Put(3, 7);
    for (unsigned i = 7; i < l; ++i) Put(1, 1);
    return Put(1, 0);
  }
  std::string Bytes() const {
    std::string s((bits_.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits_.size(); ++i) {
      if (bits_[i]) s[i / 8] = char(s[i / 8] | (0x80 >> (i % 8)));
    }
    return s;
  }

 private:
  std::vector<int> bits_;
};

TEST(Lh5EncoderTest, ABlockOfOneDistinctSymbolUsesTheShortForm) {
  // 16-bit count, T: 5 bits 0 and 5 bits 0, C: 9 bits 0 and 9 bits c, then
  // the P code of a block without matches: 4 bits 0 and 4 bits 0. The one
  // symbol has no bits of its own.
  std::string want = Bits().Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'a').Put(4, 0).Put(4, 0).Bytes();
  EXPECT_EQ(testing::CompressLoose("a", kMethodLh5).out, want);
  EXPECT_EQ(Expand(want, kMethodLh5, 1).out, "a");
}

TEST(Lh5EncoderTest, AnAllLiteralBlockSendsTheSingleSymbolPCode) {
  // "ab": C lengths are 97 zeros, 1, 1. T symbols used: 2 (the run of 97,
  // sent with 9 bits 97 - 20) and 3 (length 1), both of length 1.
  std::string want = Bits()
                         .Put(16, 2)
                         .Put(5, 4)
                         .Len(0)
                         .Len(0)
                         .Len(1)
                         .Put(2, 0)
                         .Len(1)  // T code
                         .Put(9, 99)
                         .Put(1, 0)
                         .Put(9, 77)
                         .Put(1, 1)
                         .Put(1, 1)  // C code
                         .Put(4, 0)
                         .Put(4, 0)  // P code: single symbol 0
                         .Put(1, 0)
                         .Put(1, 1)  // 'a', 'b'
                         .Bytes();
  auto got = testing::CompressLoose("ab", kMethodLh5);
  EXPECT_EQ(got.out, want);
  EXPECT_EQ(Expand(want, kMethodLh5, 2).out, "ab");
}

TEST(Lh5EncoderTest, EmptyInputGivesNoOutput) { EXPECT_EQ(Compress("", kMethodLh5).out, ""); }

class CountingSource : public ByteSource {
 public:
  size_t Read(uint8_t*, size_t) override {
    ++reads;
    return 0;
  }
  int reads = 0;
};

TEST(Lh5DecoderTest, OutputSizeZeroReadsNothing) {
  TCompThreadSafety s;
  CountingSource src;
  std::string out;
  StringSink sink(&out);
  uint32_t sum = 1;
  s.RunCoder(sink, src, true, false, kMethodLh5, 100, 0, 0, &sum);
  EXPECT_EQ(src.reads, 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(sum, 0u);
}

// A valid T code (symbols 2 and 3 of length 1, as in the "ab" stream) for the
// cases that need one before their fault.
Bits& ValidTCode(Bits& b) { return b.Put(5, 4).Len(0).Len(0).Len(1).Put(2, 0).Len(1); }

TEST(Lh5DecoderTest, RejectsMalformedTables) {
  struct Case {
    const char* what;
    std::string stream;
  };
  Bits over_full;  // four T lengths of 1: the sum of 2^(16-l) is 2^17
  over_full.Put(16, 1).Put(5, 4).Len(1).Len(1).Len(1).Put(2, 0).Len(1);
  Bits incomplete;  // one T symbol of length 1
  incomplete.Put(16, 1).Put(5, 4).Len(0).Len(0).Len(0).Put(2, 0).Len(1);
  Bits t_count;  // 20 T lengths, only 19 symbols
  t_count.Put(16, 1).Put(5, 20);
  Bits t_length;  // a T length of 17
  t_length.Put(16, 1).Put(5, 4).Len(17);
  Bits t_single;  // single T symbol 19, which does not exist
  t_single.Put(16, 1).Put(5, 0).Put(5, 19);
  Bits t_zero_run;  // z = 3 zeros after the third of only four lengths
  t_zero_run.Put(16, 1).Put(5, 4).Len(1).Len(1).Len(0).Put(2, 3);
  Bits c_count;  // 511 C lengths
  ValidTCode(c_count.Put(16, 1)).Put(9, 511);
  Bits c_single;  // single C symbol 510
  c_single.Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 510);
  Bits c_run;  // a zero run of 20 where only 5 lengths are counted
  ValidTCode(c_run.Put(16, 1)).Put(9, 5).Put(1, 0).Put(9, 0);
  Bits c_over_full;  // three C lengths of 1
  ValidTCode(c_over_full.Put(16, 1)).Put(9, 3).Put(1, 1).Put(1, 1).Put(1, 1);
  Bits p_count;  // 15 P lengths
  p_count.Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'a').Put(4, 15);
  Bits p_single;  // single P symbol 14
  p_single.Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'a').Put(4, 0).Put(4, 14);
  Bits p_length;  // P length of 17
  p_length.Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'a').Put(4, 2).Len(17);
  Bits empty_block;  // a block of no symbols
  empty_block.Put(16, 0).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'a').Put(4, 0).Put(4, 0);

  const Case cases[] = {
      {"over-full code summing to 2^17", over_full.Bytes()},
      {"incomplete code", incomplete.Bytes()},
      {"T count above 19", t_count.Bytes()},
      {"T length above 16", t_length.Bytes()},
      {"single T symbol out of range", t_single.Bytes()},
      {"T zero run past the count", t_zero_run.Bytes()},
      {"C count above 510", c_count.Bytes()},
      {"single C symbol out of range", c_single.Bytes()},
      {"C zero run past the count", c_run.Bytes()},
      {"over-full C code", c_over_full.Bytes()},
      {"P count above 14", p_count.Bytes()},
      {"single P symbol out of range", p_single.Bytes()},
      {"P length above 16", p_length.Bytes()},
      {"block of zero symbols", empty_block.Bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(Expand(c.stream, kMethodLh5, 10), ELZHBadDecodeTable);
  }
}

TEST(Lh5DecoderTest, AcceptsLongCodesThroughTheOverflowTree) {
  // Skewed frequencies give C codes longer than the 12-bit table: literal
  // counts doubling from symbol to symbol.
  std::string in;
  for (int sym = 0; sym < 18; ++sym) in.append(size_t(1) << (sym < 16 ? sym : 15), char('A' + sym));
  // Shuffle deterministically so that runs do not turn into matches.
  std::mt19937 rng(4);
  std::shuffle(in.begin(), in.end(), rng);
  auto c = Compress(in, kMethodLh5);
  EXPECT_TRUE(Expand(c.out, kMethodLh5, int32_t(in.size())).out == in);
}

}  // namespace
}  // namespace ps5x::archive
