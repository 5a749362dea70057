// Shared constants of the LH5 method (-lh5- bit stream).
//
// The data of an LH5 entry is one bit string, most significant bit first,
// with no header and no end marker, made of blocks:
//
//   SIZE (bits)      FIELD
//   16               number of C symbols in the block (1..65535)
//   T code           5 bits n; n = 0: 5 bits t, the only T symbol (no bits
//                    per use). Else n lengths, each 3 bits if below 7, or
//                    111, (len - 7) one bits and a zero bit; after the
//                    third length 2 bits z: z more lengths are 0.
//   C code           9 bits n; n = 0: 9 bits c, the only C symbol. Else
//                    items coded with the T code until n lengths are set:
//                    T0 = one 0; T1 + 4 bits m = m + 3 zeros; T2 + 9 bits m
//                    = m + 20 zeros; Tt (t >= 3) = length t - 2.
//   P code           4 bits n; as the T code but without the z field.
//   items            C symbol; a symbol s >= 256 is a match of s - 253 bytes
//                    followed by a P symbol p and, for p >= 2, p - 1 bits b:
//                    d = p (p < 2) or 2^(p-1) + b; the match starts d + 1
//                    bytes back in the 8192-byte window.
//
// Every code is canonical (shorter codes first, then by symbol number) with
// lengths 0..16, 0 meaning unused; a code with more than one symbol must be
// complete (sum of 2^(16 - len) = 2^16).
#pragma once

namespace ps5x::archive::lh5 {

inline constexpr int kDicBits = 13;
inline constexpr int kDicSize = 1 << kDicBits;  // 8192
inline constexpr int kMaxMatch = 256;
inline constexpr int kMinMatch = 3;
inline constexpr int kNC = 255 + kMaxMatch + 2 - kMinMatch;  // 510 C symbols
static_assert(kNC == 510);
inline constexpr int kNP = kDicBits + 1;  // 14 P symbols
inline constexpr int kNT = 16 + 3;        // 19 T symbols
inline constexpr int kCBits = 9;
inline constexpr int kTBits = 5;
inline constexpr int kPBits = 4;
inline constexpr int kMaxCodeLength = 16;
inline constexpr int kTZeroRunAfter = 3;  // the z field follows the third T length

}  // namespace ps5x::archive::lh5
