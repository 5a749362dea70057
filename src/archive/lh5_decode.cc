// Method 4 (LH5) decoder. Format: see lh5_format.h.
//
// Corrupt data never makes the decoder leave its tables: counts above the
// symbol counts, lengths above 16, zero runs past the count, a single-symbol
// form naming a symbol that does not exist, an empty block and any code that
// is not exactly complete (over-full or with gaps) raise ELZHBadDecodeTable.
// Exact completeness is what makes the table fill safe: in a complete prefix
// code no code's table range overlaps another's, so every table entry and
// every overflow branch is set exactly once and every walk ends at a symbol.
#include <cassert>
#include <cstring>
#include <memory>

#include "archive/coder.h"
#include "archive/errors.h"
#include "archive/lh5_format.h"

namespace ps5x::archive {

namespace {

using namespace lh5;

constexpr int kCTableBits = 12;
constexpr int kPtTableBits = 8;
constexpr int kNPT = kNT > kNP ? kNT : kNP;

// Bits MSB first from a 64-bit buffer; bytes past the end read as 0.
// The bits below the ones held may already hold the bits of the bytes that
// follow (a refill loads eight bytes and keeps the whole ones that fit);
// refilling ORs the same bits into the same places again.
class BitReader {
 public:
  explicit BitReader(TCompThreadSafety& s) : s_(s) {}

  // Makes at least n (<= 56) bits available.
  void Need(int n) {
    if (held_ < n) Fill();
  }
  uint32_t Peek(int n) const { return uint32_t(buf_ >> (64 - n)); }  // n >= 1
  void Skip(int n) {
    buf_ <<= n;
    held_ -= n;
  }
  uint32_t Get(int n) {
    Need(n);
    uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  uint64_t buffer() const { return buf_; }

 private:
  void Fill() {
    if (s_.InputAvailable() >= 8) {
      uint64_t v;
      std::memcpy(&v, s_.InputCursor(), 8);
      buf_ |= __builtin_bswap64(v) >> held_;
      const int take = (63 - held_) >> 3;  // whole bytes that fit
      s_.SkipInput(size_t(take));
      held_ += 8 * take;
      return;
    }
    while (held_ <= 56) {
      buf_ |= uint64_t(s_.ReadInputByte()) << (56 - held_);
      held_ += 8;
    }
  }
  TCompThreadSafety& s_;
  uint64_t buf_ = 0;
  int held_ = 0;
};

// A canonical code as a lookup table of `Bits` bits plus an overflow tree for
// longer codes. Tree nodes are numbered from the symbol count upwards.
template <int NSym, int Bits>
struct DecodeTable {
  uint16_t table[1 << Bits];
  uint16_t left[2 * NSym - 1];
  uint16_t right[2 * NSym - 1];
  uint8_t len[NSym];

  // The whole code is the one symbol c, using no bits.
  void MakeSingle(unsigned c) {
    if (c >= unsigned(NSym)) throw ELZHBadDecodeTable();
    std::memset(len, 0, sizeof(len));
    for (auto& e : table) e = uint16_t(c);
  }

  // Builds the table from len[0..NSym).
  void Make() {
    uint32_t count[kMaxCodeLength + 1] = {};
    for (int i = 0; i < NSym; ++i) {
      if (len[i] > kMaxCodeLength) throw ELZHBadDecodeTable();
      ++count[len[i]];
    }
    uint32_t start[kMaxCodeLength + 2];
    start[1] = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) start[l + 1] = start[l] + (count[l] << (16 - l));
    // Exactly complete. (Testing only the low 16 bits of the sum would let an
    // over-full code such as 2^17 through, and the fill below would overrun.)
    if (start[kMaxCodeLength + 1] != (1u << 16)) throw ELZHBadDecodeTable();

    std::memset(table, 0, sizeof(table));
    constexpr int jut = 16 - Bits;
    unsigned avail = NSym;
    for (int sym = 0; sym < NSym; ++sym) {
      int l = len[sym];
      if (l == 0) continue;
      uint32_t code = start[l];  // left-aligned in 16 bits
      start[l] += 1u << (16 - l);
      if (l <= Bits) {
        uint32_t from = code >> jut, n = 1u << (Bits - l);
        for (uint32_t i = 0; i < n; ++i) table[from + i] = uint16_t(sym);
        continue;
      }
      uint16_t* p = &table[code >> jut];
      for (int depth = Bits; depth < l; ++depth) {
        if (*p == 0) {
          if (avail >= 2 * NSym - 1) throw ELZHBadDecodeTable();
          left[avail] = right[avail] = 0;
          *p = uint16_t(avail++);
        }
        p = (code & (0x8000u >> depth)) ? &right[*p] : &left[*p];
      }
      *p = uint16_t(sym);
    }
  }

  // Decodes one symbol; the reader must hold at least 16 bits.
  int Decode(BitReader& in) const {
    unsigned j = table[in.Peek(Bits)];
    if (j >= unsigned(NSym)) {
      uint64_t bits = in.buffer();
      uint64_t mask = uint64_t(1) << (63 - Bits);
      do {
        j = (bits & mask) ? right[j] : left[j];
        mask >>= 1;
      } while (j >= unsigned(NSym));
    }
    in.Skip(len[j]);
    return int(j);
  }
};

// Output goes straight into a buffer that is also the window: the 8192
// bytes before the current position are the dictionary, and every
// kOutChunk bytes the new output is handed on and the last 8192 bytes move
// to the front.
constexpr int kOutChunk = 1 << 16;
constexpr int kCopySlack = 8;  // matches are copied eight bytes at a time

struct Lh5Decoder {
  explicit Lh5Decoder(TCompThreadSafety& s) : in(s) {}

  BitReader in;
  DecodeTable<kNC, kCTableBits> c;
  DecodeTable<kNPT, kPtTableBits> pt;  // the T code, then the P code
  uint8_t out[kDicSize + kOutChunk + kMaxMatch + kCopySlack];

  // T or P lengths: `nsym` symbols, count field of `nbits`, and the z field
  // after the third length when `zero_run` is set.
  void ReadPtLengths(int nsym, int nbits, bool zero_run) {
    unsigned n = in.Get(nbits);
    if (n == 0) {
      pt.MakeSingle(in.Get(nbits));
      if (pt.table[0] >= nsym) throw ELZHBadDecodeTable();
      return;
    }
    if (n > unsigned(nsym)) throw ELZHBadDecodeTable();
    unsigned i = 0;
    while (i < n) {
      in.Need(3);
      unsigned l = in.Peek(3);
      in.Skip(3);
      if (l == 7) {
        for (;;) {
          in.Need(1);
          unsigned bit = in.Peek(1);
          in.Skip(1);
          if (bit == 0) break;
          if (++l > unsigned(kMaxCodeLength)) throw ELZHBadDecodeTable();
        }
      }
      pt.len[i++] = uint8_t(l);
      if (zero_run && i == unsigned(kTZeroRunAfter)) {
        unsigned z = in.Get(2);
        if (i + z > n) throw ELZHBadDecodeTable();
        while (z-- > 0) pt.len[i++] = 0;
      }
    }
    for (; i < unsigned(kNPT); ++i) pt.len[i] = 0;
    pt.Make();
  }

  void ReadCLengths() {
    unsigned n = in.Get(kCBits);
    if (n == 0) {
      c.MakeSingle(in.Get(kCBits));
      return;
    }
    if (n > unsigned(kNC)) throw ELZHBadDecodeTable();
    unsigned i = 0;
    while (i < n) {
      in.Need(16);
      int t = pt.Decode(in);
      if (t <= 2) {
        unsigned run = t == 0 ? 1 : t == 1 ? in.Get(4) + 3 : in.Get(kCBits) + 20;
        if (i + run > n) throw ELZHBadDecodeTable();
        while (run-- > 0) c.len[i++] = 0;
      } else {
        c.len[i++] = uint8_t(t - 2);  // t <= 18, so at most 16
      }
    }
    for (; i < unsigned(kNC); ++i) c.len[i] = 0;
    c.Make();
  }

  // Reads a block head; answers the block's symbol count.
  uint32_t ReadBlockHead() {
    uint32_t count = in.Get(16);
    if (count == 0) throw ELZHBadDecodeTable();
    ReadPtLengths(kNT, kTBits, true);
    ReadCLengths();
    ReadPtLengths(kNP, kPBits, false);
    return count;
  }
};

// Bits one item can take: a C code, a P code and up to 12 distance bits.
constexpr int kItemBits = 2 * kMaxCodeLength + kDicBits - 1;
static_assert(kItemBits <= 56);

}  // namespace

void Lh5Decode(TCompThreadSafety& s, int32_t output_size) {
  if (output_size <= 0) return;
  auto d = std::make_unique<Lh5Decoder>(s);
  uint8_t* const out = d->out;
  std::memset(out, ' ', kDicSize);
  BitReader& in = d->in;
  uint32_t left_in_block = 0;
  int pos = kDicSize;
  int64_t written = 0;
  while (written < output_size) {
    if (pos >= kDicSize + kOutChunk) {
      s.WriteOutputBlock(out + kDicSize, size_t(pos - kDicSize));
      std::memmove(out, out + pos - kDicSize, kDicSize);
      pos = kDicSize;
    }
    if (left_in_block == 0) left_in_block = d->ReadBlockHead();
    --left_in_block;
    in.Need(kItemBits);
    int sym = d->c.Decode(in);
    if (sym < 256) {
      out[pos++] = uint8_t(sym);
      ++written;
      continue;
    }
    const int length = sym - (256 - kMinMatch);
    const int p = d->pt.Decode(in);
    const unsigned distance = p < 2 ? unsigned(p) : (1u << (p - 1)) + in.Get(p - 1);
    // Invariant: pos >= kDicSize > distance, so the source is in the buffer.
    assert(pos >= kDicSize && distance < unsigned(kDicSize));
    uint8_t* dst = out + pos;
    const uint8_t* src = dst - distance - 1;
    if (distance + 1 >= 8) {
      // Each 8-byte piece reads only bytes already final.
      for (int k = 0; k < length; k += 8) std::memcpy(dst + k, src + k, 8);
    } else {
      for (int k = 0; k < length; ++k) dst[k] = src[k];
    }
    pos += length;
    written += length;  // a match is copied whole, even past the size
  }
  s.WriteOutputBlock(out + kDicSize, size_t(pos - kDicSize));
}

}  // namespace ps5x::archive
