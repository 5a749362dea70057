// The LH5 encoder's input window and the matches its finders answer; shared
// by the parser (lh5_encode.cc) and the match finders (there and
// lh5_trie.h). Internal to the archive component.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive/coder.h"
#include "archive/lh5_format.h"

namespace ps5x::archive::lh5 {

// The window buffer: the current position runs over [8192, 16384), the 8192
// bytes before it are the dictionary and the 256 after it the look-ahead;
// when it reaches 16384 the upper half slides down with one block move.
inline constexpr int kWindowBytes = 2 * kDicSize + kMaxMatch;  // 16640
inline constexpr int kWindowPad = 8;                           // for 8-byte compares
inline constexpr int kFirstPos = kDicSize + kMaxMatch;         // 8448

// The input window. Positions handed between the parser and the finders are
// absolute offsets: window index i holds the byte at offset base + i (the
// first input byte is at 8448, so no offset is within 8192 of -1).
struct Window {
  explicit Window(TCompThreadSafety& s) : in(s) {}

  TCompThreadSafety& in;
  uint8_t text[kWindowBytes + kWindowPad];
  int64_t base = 0;
  int pos = kFirstPos;
  int remainder = 0;  // input bytes from pos to the end

  // Reads up to n input bytes into text[at..]; the rest of those n get 0x20.
  int ReadInput(int at, int n) {
    const int got = int(in.ReadInputBlock(text + at, size_t(n)));
    std::memset(text + at + got, ' ', size_t(n - got));
    return got;
  }

  // Fills the window from the start of the input; false when it is empty.
  bool Start() {
    remainder = ReadInput(kFirstPos, kDicSize);
    std::memset(text + kWindowBytes, 0, kWindowPad);
    pos = kFirstPos;
    base = 0;
    return remainder > 0;
  }

  // Moves to the next position; slides the window when pos reaches 16384.
  void Advance() {
    --remainder;
    if (++pos == 2 * kDicSize) {
      std::memmove(text, text + kDicSize, kDicSize + kMaxMatch);
      remainder += ReadInput(kFirstPos, kDicSize);
      pos = kDicSize;
      base += kDicSize;
    }
  }

  int64_t Offset(int i) const { return base + i; }
};

// A match: len bytes (0 = none, else kMinMatch..kMaxMatch) at offset at.
struct Match {
  int len = 0;
  int64_t at = 0;
};

}  // namespace ps5x::archive::lh5
