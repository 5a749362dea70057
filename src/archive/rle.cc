// Method 0 (stored) and method 1 (RLE).
//
// RLE output format, marker M = 0x94:
//   b            a literal byte b (b != M)
//   M 0x00       the byte M itself (M never forms a run)
//   M n          n = 3..255: the byte before the marker, repeated so that the
//                run has n bytes in all, counting the literal written before
//   b            (a run of exactly 2 is the literal and b once more)
// So four bytes b give b M 04; three hundred give b M FF b M 2D.
#include "archive/coder.h"

namespace ps5x::archive {

namespace {

constexpr uint8_t kRleMarker = 0x94;

void EmitRun(TCompThreadSafety& s, int count, uint8_t b) {
  if (count == 0 || count > 2) {
    s.WriteOutputByte(kRleMarker);
    s.WriteOutputByte(uint8_t(count));
  } else if (count == 2) {
    s.WriteOutputByte(b);
  }
}

void WriteLiteral(TCompThreadSafety& s, uint8_t c) {
  s.WriteOutputByte(c);
  if (c == kRleMarker) s.WriteOutputByte(0);
}

}  // namespace

void StoreCopy(TCompThreadSafety& s) {
  uint8_t buf[TCompThreadSafety::kBufferSize];
  for (;;) {
    const size_t n = s.ReadInputBlock(buf, sizeof buf);
    s.WriteOutputBlock(buf, n);
    if (n < sizeof buf) return;  // the end of the input
  }
}

namespace {

// The encoder's state lives here, for one run: the RLE coder's alone.
class RleEncoder {
 public:
  explicit RleEncoder(TCompThreadSafety& s) : s_(s) {}

  void Run() {
    for (;;) {
      uint8_t c = s_.ReadInputByte();
      if (s_.EndOfInput()) {
        if (in_run_) EmitRun(s_, run_count_, previous_);
        return;
      }
      if (in_run_) {
        if (c == previous_ && run_count_ < 255) {
          ++run_count_;
        } else {
          EmitRun(s_, run_count_, previous_);
          previous_ = c;
          WriteLiteral(s_, c);
          in_run_ = false;
        }
      } else {
        if (c == kRleMarker) {
          WriteLiteral(s_, c);
        } else if (c == previous_ && !first_byte_) {
          // The first occurrence is already out; the run counts it.
          in_run_ = true;
          run_count_ = 2;
        } else {
          s_.WriteOutputByte(c);
        }
        previous_ = c;
      }
      first_byte_ = false;
    }
  }

 private:
  TCompThreadSafety& s_;
  uint8_t previous_ = 0;
  int run_count_ = 0;
  bool in_run_ = false;
  bool first_byte_ = true;
};

}  // namespace

void RleEncode(TCompThreadSafety& s) { RleEncoder(s).Run(); }

// Stops once output_size bytes are written: a run is cut there, so damaged
// data claiming a small size cannot expand to much more.
void RleDecode(TCompThreadSafety& s, int32_t output_size) {
  uint8_t previous = 0;
  int64_t written = 0;
  while (written < output_size) {
    uint8_t c = s.ReadInputByte();
    if (s.EndOfInput()) return;
    if (c != kRleMarker) {
      s.WriteOutputByte(c);
      ++written;
    } else {
      // A marker at the very end reads its count as 0 and gives M.
      uint8_t n = s.ReadInputByte();
      if (n == 0) {
        s.WriteOutputByte(kRleMarker);
        ++written;
      } else {
        for (int k = 1; k < n && written < output_size; ++k, ++written) s.WriteOutputByte(previous);
      }
    }
    previous = c;
  }
}

}  // namespace ps5x::archive
