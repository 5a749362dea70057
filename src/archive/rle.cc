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
  for (;;) {
    uint8_t c = s.ReadInputByte();
    if (s.EndOfInput()) return;
    s.WriteOutputByte(c);
  }
}

void RleEncode(TCompThreadSafety& s) {
  for (;;) {
    uint8_t c = s.ReadInputByte();
    if (s.EndOfInput()) {
      if (s.rle_in_run) EmitRun(s, s.rle_run_count, s.rle_previous);
      return;
    }
    if (s.rle_in_run) {
      if (c == s.rle_previous && s.rle_run_count < 255) {
        ++s.rle_run_count;
      } else {
        EmitRun(s, s.rle_run_count, s.rle_previous);
        s.rle_previous = c;
        WriteLiteral(s, c);
        s.rle_in_run = false;
      }
    } else {
      if (c == kRleMarker) {
        WriteLiteral(s, c);
      } else if (c == s.rle_previous && !s.rle_first_byte) {
        // The first occurrence is already out; the run counts it.
        s.rle_in_run = true;
        s.rle_run_count = 2;
      } else {
        s.WriteOutputByte(c);
      }
      s.rle_previous = c;
    }
    s.rle_first_byte = false;
  }
}

void RleDecode(TCompThreadSafety& s) {
  for (;;) {
    uint8_t c = s.ReadInputByte();
    if (s.EndOfInput()) return;
    if (c != kRleMarker) {
      s.WriteOutputByte(c);
    } else {
      // A marker at the very end reads its count as 0 and gives M.
      uint8_t n = s.ReadInputByte();
      if (n == 0) {
        s.WriteOutputByte(kRleMarker);
      } else {
        for (int k = 1; k < n; ++k) s.WriteOutputByte(s.rle_previous);
      }
    }
    s.rle_previous = c;
  }
}

}  // namespace ps5x::archive
