// Method 2 (LZH): dictionary coding over a 4096-byte window; literals and match
// lengths share one adaptive Huffman code, distances use a fixed prefix code.
//
// Stream: a plain bit string, most significant bit first, no header. Each
// item is
//   literal:  code(byte)                         byte = 0..255
//   match:    code(length + 253)  dist           length = 3..60
// where code() is the adaptive code's current code for the symbol (the tree
// is updated after every symbol, identically on both sides) and dist is the
// distance d = 0..4095 (d + 1 bytes back) as
//   prefix(d >> 6)  then the 6 bits d & 63
// prefix() is the fixed canonical code of 3 to 8 bits built in MakePositionCode.
// The last byte is padded with zero bits. The decoder stops when it has
// written the entry's uncompressed size.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "archive/coder.h"

namespace ps5x::archive {

namespace {

constexpr int kWindow = 4096;                              // N
constexpr int kMaxMatch = 60;                              // F
constexpr int kMinMatch = 3;                               // THRESHOLD + 1
constexpr int kSymbols = 256 - kMinMatch + 1 + kMaxMatch;  // 314
constexpr int kNodes = 2 * kSymbols - 1;                   // 627
constexpr int kRoot = kNodes - 1;                          // 626
constexpr unsigned kMaxFreq = 0x8000;
constexpr int kStart = kWindow - kMaxMatch;  // 4036

// --- The fixed distance prefix code ------------------------------------------

struct PositionCode {
  uint8_t code[64];  // left-aligned in 8 bits
  uint8_t len[64];
  uint8_t decode_u[256];  // by the first 8 bits read
  uint8_t decode_len[256];
};

// Lengths per upper distance part u: 1 code of 3 bits, 3 of 4, 8 of 5, 12 of 6,
// 24 of 7, 16 of 8; canonical, codes consecutive in increasing u.
constexpr PositionCode MakePositionCode() {
  PositionCode t{};
  unsigned code = 0;
  int prev = 3;
  for (int u = 0; u < 64; ++u) {
    int len = u < 1 ? 3 : u < 4 ? 4 : u < 12 ? 5 : u < 24 ? 6 : u < 48 ? 7 : 8;
    code <<= (len - prev);
    prev = len;
    t.code[u] = uint8_t(code << (8 - len));
    t.len[u] = uint8_t(len);
    for (unsigned i = 0; i < (1u << (8 - len)); ++i) {
      t.decode_u[t.code[u] | i] = uint8_t(u);
      t.decode_len[t.code[u] | i] = uint8_t(len);
    }
    ++code;
  }
  return t;
}
constexpr PositionCode kPositionCode = MakePositionCode();
static_assert(kPositionCode.code[47] == 0b11101110);  // 1110111, the rule's value
static_assert(kPositionCode.code[48] == 0b11110000);
static_assert(kPositionCode.code[63] == 0b11111111);

// --- The adaptive Huffman code -------------------------------------------------
//
// Nodes 0..626 are kept in order of non-decreasing frequency (the sibling
// property), so the tree is a Huffman tree for the counts seen so far. A child
// index >= kNodes stands for the leaf of symbol (index - kNodes); an internal
// node's children are nodes son and son + 1.
struct AdaptiveCode {
  uint16_t freq[kNodes + 1];          // [kNodes] is a sentinel above every count
  int16_t parent[kNodes + kSymbols];  // [kNodes + c]: the node holding leaf c
  int16_t son[kNodes];

  void Start() {
    for (int i = 0; i < kSymbols; ++i) {
      freq[i] = 1;
      son[i] = int16_t(i + kNodes);
      parent[i + kNodes] = int16_t(i);
    }
    for (int i = 0, j = kSymbols; j <= kRoot; i += 2, ++j) {
      freq[j] = uint16_t(freq[i] + freq[i + 1]);
      son[j] = int16_t(i);
      parent[i] = parent[i + 1] = int16_t(j);
    }
    freq[kNodes] = 0xFFFF;
    parent[kRoot] = 0;
  }

  // Halves every count and rebuilds the tree from the leaves.
  void Rebuild() {
    int j = 0;
    for (int i = 0; i < kNodes; ++i) {
      if (son[i] >= kNodes) {
        freq[j] = uint16_t((freq[i] + 1) / 2);
        son[j] = son[i];
        ++j;
      }
    }
    for (int i = 0, k = kSymbols; k < kNodes; i += 2, ++k) {
      unsigned f = unsigned(freq[i]) + freq[i + 1];
      int at = k - 1;
      while (f < freq[at]) --at;
      ++at;  // after the last node whose count is at most f
      std::memmove(&freq[at + 1], &freq[at], size_t(k - at) * sizeof(freq[0]));
      std::memmove(&son[at + 1], &son[at], size_t(k - at) * sizeof(son[0]));
      freq[at] = uint16_t(f);
      son[at] = int16_t(i);
    }
    for (int i = 0; i < kNodes; ++i) {
      int k = son[i];
      if (k >= kNodes) {
        parent[k] = int16_t(i);
      } else {
        parent[k] = parent[k + 1] = int16_t(i);
      }
    }
  }

  void Update(int symbol) {
    if (freq[kRoot] >= kMaxFreq) Rebuild();
    int c = parent[symbol + kNodes];
    do {
      unsigned k = ++freq[c];
      if (k > freq[c + 1]) {
        // Swap node c with the last node whose count is still below k.
        int l = c + 1;
        while (k > freq[l + 1]) ++l;
        freq[c] = freq[l];
        freq[l] = uint16_t(k);
        int i = son[c];
        parent[i] = int16_t(l);
        if (i < kNodes) parent[i + 1] = int16_t(l);
        int j = son[l];
        son[l] = int16_t(i);
        parent[j] = int16_t(c);
        if (j < kNodes) parent[j + 1] = int16_t(c);
        son[c] = int16_t(j);
        c = l;
      }
      c = parent[c];
    } while (c != 0);
  }
};

// --- Bit writer and reader --------------------------------------------------------

class BitWriter {
 public:
  explicit BitWriter(TCompThreadSafety& s) : s_(s) {}
  // Writes the top `bits` (1..16) bits of code.
  void Put(int bits, uint32_t code) {
    acc_ |= code >> held_;
    held_ += bits;
    while (held_ >= 8) {
      s_.WriteOutputByte(uint8_t(acc_ >> 24));
      acc_ <<= 8;
      held_ -= 8;
    }
  }
  void Flush() {
    if (held_ > 0) s_.WriteOutputByte(uint8_t(acc_ >> 24));
    acc_ = 0;
    held_ = 0;
  }

 private:
  TCompThreadSafety& s_;
  uint32_t acc_ = 0;  // held bits, left-aligned
  int held_ = 0;
};

class BitReader {
 public:
  explicit BitReader(TCompThreadSafety& s) : s_(s) {}
  int GetBit() {
    if (held_ <= 8) Refill();
    int b = int(buf_ >> 31);
    buf_ <<= 1;
    --held_;
    return b;
  }
  int GetByte() {
    if (held_ <= 8) Refill();
    int b = int(buf_ >> 24);
    buf_ <<= 8;
    held_ -= 8;
    return b;
  }

 private:
  void Refill() {  // bytes past the end read as 0
    buf_ |= uint32_t(s_.ReadInputByte()) << (24 - held_);
    held_ += 8;
  }
  TCompThreadSafety& s_;
  uint32_t buf_ = 0;  // left-aligned
  int held_ = 0;
};

// --- Match finder ----------------------------------------------------------------
//
// 4096 binary search trees over the window positions, each ordered by the
// 60-byte strings at its positions. A string goes to the tree chosen by its
// first three bytes; all strings of one tree share their first byte. Each
// position keeps its common-prefix length with its parent's string, so a
// search can skip bytes already known to agree.
class MatchFinder {
 public:
  static constexpr int kNil = -1;
  static constexpr int kRoots = 4096;

  explicit MatchFinder(const uint8_t* text) : text_(text) {
    for (auto& d : dad_) d = kNil;
    for (int i = 0; i < kWindow + kRoots; ++i) rson_[i] = kNil;
  }

  int match_length = 0;
  int match_distance = 0;  // d: the match starts d + 1 bytes back

  void Insert(int r) {
    const uint8_t* key = text_ + r;
    int p = RootOf(r);
    int i = 1;
    int cmp = 1;
    match_length = 0;
    lson_[r] = rson_[r] = kNil;
    for (;;) {
      int* link = cmp >= 0 ? &rson_[p] : &lson_[p];
      if (*link == kNil) {
        *link = r;
        dad_[r] = p;
        cpl_[r] = int16_t(i);
        return;
      }
      p = *link;
      int c = cpl_[p];
      const uint8_t* other = text_ + p;
      if (c < i) {
        i = c;
        cmp = int(key[i]) - int(other[i]);
      } else if (c == i) {
        i = CommonPrefixFrom(key, other, i);
        cmp = i < kMaxMatch ? int(key[i]) - int(other[i]) : 0;
      }  // c > i: p agrees with its parent beyond i, so the result stands
      if (i >= kMinMatch) {
        int distance = ((r - p) & (kWindow - 1)) - 1;
        if (i > match_length) {
          match_length = i;
          match_distance = distance;
          if (i >= kMaxMatch) {
            ReplaceNode(p, r);
            return;
          }
        } else if (i == match_length && distance < match_distance) {
          match_distance = distance;
        }
      }
    }
  }

  void Remove(int p) {
    if (dad_[p] == kNil) return;  // not in a tree
    int parent = dad_[p];
    int q;
    if (rson_[p] == kNil || lson_[p] == kNil) {
      q = rson_[p] == kNil ? lson_[p] : rson_[p];
      if (q != kNil) MoveUp(q, p, parent);
    } else {
      q = lson_[p];
      if (rson_[q] != kNil) {
        do q = rson_[q];
        while (rson_[q] != kNil);
        // q leaves its place to its left child, then takes p's place.
        int qp = dad_[q];
        int ql = lson_[q];
        rson_[qp] = ql;
        if (ql != kNil) MoveUp(ql, q, qp);
        lson_[q] = lson_[p];
        dad_[lson_[q]] = q;
        cpl_[lson_[q]] = int16_t(CommonPrefix(lson_[q], q, 1));
      }
      rson_[q] = rson_[p];
      dad_[rson_[q]] = q;
      cpl_[rson_[q]] = int16_t(CommonPrefix(rson_[q], q, 1));
      dad_[q] = parent;
      cpl_[q] = int16_t(IsRoot(parent) ? 1 : CommonPrefix(q, parent, 1));
    }
    ReplaceChild(parent, p, q);
    dad_[p] = kNil;
  }

 private:
  static bool IsRoot(int node) { return node >= kWindow; }

  int RootOf(int r) const {
    unsigned h = unsigned(text_[r + 1] ^ text_[r + 2]);
    h ^= h >> 4;
    return kWindow + text_[r] + 256 * int(h & 15);
  }

  int CommonPrefix(int a, int b, int from) const { return CommonPrefixFrom(text_ + a, text_ + b, from); }

  // Bytes a and b share, counted on from `from` (they agree before it), at
  // most kMaxMatch. Compares eight bytes at a time; the window's padding
  // keeps the reads inside it.
  static int CommonPrefixFrom(const uint8_t* a, const uint8_t* b, int from) {
    int i = from;
    while (i < kMaxMatch) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) {
        i += __builtin_ctzll(x ^ y) >> 3;  // little-endian: first differing byte
        return i < kMaxMatch ? i : kMaxMatch;
      }
      i += 8;
    }
    return kMaxMatch;
  }

  void ReplaceChild(int parent, int old_child, int new_child) {
    if (rson_[parent] == old_child) {
      rson_[parent] = new_child;
    } else {
      lson_[parent] = new_child;
    }
  }

  // x, the child of `from`, takes the place of `from` under `to`.
  void MoveUp(int x, int from, int to) {
    dad_[x] = to;
    if (IsRoot(to)) {
      cpl_[x] = 1;
    } else if (cpl_[x] != cpl_[from]) {
      cpl_[x] = std::min(cpl_[x], cpl_[from]);
    } else {
      cpl_[x] = int16_t(CommonPrefix(x, to, cpl_[x]));
    }
  }

  // r's string equals p's on all 60 bytes: r takes p's place, p leaves.
  void ReplaceNode(int p, int r) {
    dad_[r] = dad_[p];
    lson_[r] = lson_[p];
    rson_[r] = rson_[p];
    cpl_[r] = cpl_[p];
    if (lson_[r] != kNil) dad_[lson_[r]] = r;
    if (rson_[r] != kNil) dad_[rson_[r]] = r;
    ReplaceChild(dad_[r], p, r);
    dad_[p] = kNil;
  }

  const uint8_t* text_;
  int lson_[kWindow];
  int rson_[kWindow + kRoots];  // a root's only child hangs on the right
  int dad_[kWindow];
  int16_t cpl_[kWindow];
};

struct LzhEncoderState {
  // The window, the mirrored first 59 bytes, and padding for 8-byte compares.
  uint8_t text[kWindow + kMaxMatch - 1 + 8];
  AdaptiveCode code;
  MatchFinder finder{text};
};

void EncodeChar(AdaptiveCode& code, BitWriter& out, int symbol) {
  // Bits from the leaf's node up to (not including) the root; the bit nearest
  // the root comes first.
  uint32_t bits = 0;
  int len = 0;
  int k = code.parent[symbol + kNodes];
  do {
    bits >>= 1;
    if (k & 1) bits |= 0x80000000u;
    ++len;
    k = code.parent[k];
  } while (k != kRoot);
  if (len > 16) {
    out.Put(16, bits & 0xFFFF0000u);
    out.Put(len - 16, bits << 16);
  } else {
    out.Put(len, bits);
  }
  code.Update(symbol);
}

void EncodePosition(BitWriter& out, int d) {
  int u = d >> 6;
  out.Put(kPositionCode.len[u], uint32_t(kPositionCode.code[u]) << 24);
  out.Put(6, uint32_t(d & 63) << 26);
}

}  // namespace

void LzhEncode(TCompThreadSafety& s) {
  auto st = std::make_unique<LzhEncoderState>();
  uint8_t* text = st->text;
  MatchFinder& finder = st->finder;
  BitWriter out(s);
  st->code.Start();
  std::memset(text, ' ', sizeof(st->text));

  int sp = 0;  // oldest window position, overwritten next
  int r = kStart;
  int len = 0;
  while (len < kMaxMatch) {
    uint8_t c = s.ReadInputByte();
    if (s.EndOfInput()) break;
    text[r + len] = c;
    ++len;
  }
  if (len == 0) return;  // empty input: empty output
  for (int i = 1; i <= kMaxMatch; ++i) finder.Insert(r - i);
  finder.Insert(r);

  do {
    if (finder.match_length > len) finder.match_length = len;
    int match_length = finder.match_length;
    if (match_length < kMinMatch) {
      match_length = 1;
      EncodeChar(st->code, out, text[r]);
    } else {
      EncodeChar(st->code, out, match_length + 253);
      EncodePosition(out, finder.match_distance);
    }
    int i = 0;
    for (; i < match_length; ++i) {
      uint8_t c = s.ReadInputByte();
      if (s.EndOfInput()) break;
      finder.Remove(sp);
      text[sp] = c;
      if (sp < kMaxMatch - 1) text[sp + kWindow] = c;
      sp = (sp + 1) & (kWindow - 1);
      r = (r + 1) & (kWindow - 1);
      finder.Insert(r);
    }
    for (; i < match_length; ++i) {  // input has ended
      finder.Remove(sp);
      sp = (sp + 1) & (kWindow - 1);
      r = (r + 1) & (kWindow - 1);
      if (--len > 0) finder.Insert(r);
    }
  } while (len > 0);
  out.Flush();
}

void LzhDecode(TCompThreadSafety& s, int32_t output_size) {
  if (output_size <= 0) return;
  auto code = std::make_unique<AdaptiveCode>();
  auto text = std::make_unique<uint8_t[]>(kWindow);  // zeroed
  code->Start();
  std::memset(text.get(), ' ', kStart);
  BitReader in(s);
  int r = kStart;
  int64_t written = 0;
  while (written < output_size) {
    int c = code->son[kRoot];
    while (c < kNodes) c = code->son[c + in.GetBit()];
    c -= kNodes;
    code->Update(c);
    if (c < 256) {
      s.WriteOutputByte(uint8_t(c));
      text[r] = uint8_t(c);
      r = (r + 1) & (kWindow - 1);
      ++written;
    } else {
      int i = in.GetByte();
      int u = kPositionCode.decode_u[i];
      int extra = kPositionCode.decode_len[i] - 2;
      while (extra-- > 0) i = (i << 1) + in.GetBit();
      int d = (u << 6) | (i & 63);
      int from = (r - d - 1) & (kWindow - 1);
      int length = c - 253;
      for (int k = 0; k < length; ++k) {  // copied whole, even past the size
        uint8_t b = text[(from + k) & (kWindow - 1)];
        s.WriteOutputByte(b);
        text[r] = b;
        r = (r + 1) & (kWindow - 1);
      }
      written += length;
    }
  }
}

}  // namespace ps5x::archive
