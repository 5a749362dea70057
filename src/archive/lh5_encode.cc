// Method 4 (LH5) encoder. Format: see lh5_format.h.
//
// HOW IT WORKS. The input passes through a window buffer of 2 x 8192 + 256
// bytes: the current position pos runs over [8192, 16384), the 8192 bytes
// before it are the dictionary and the 256 after it the look-ahead. When pos
// reaches 16384 the upper half slides down with one block move.
//
// A match finder sees every position once, in order, and adds the string
// there to its index; at the positions the parser asks about it also answers
// the longest match it finds among the previous 8192 strings. There are two
// (Lh5MatchFinder in coder.h):
//   - Hash chains, the default. Every position is linked into the chain of
//     the hash of its first three bytes, newest first, and a search walks
//     one chain from the newest candidate back at most 8192 positions. The
//     walk is bounded (kMaxChain candidates, a quarter of that when the
//     match already in hand is good) and stops at a match of kNiceLength,
//     so a step costs a few dozen comparisons at most; among matches of
//     equal length the newest, that is the nearest, wins. It can miss the
//     longest match when that lies deeper in a chain.
//   - A path-compressed trie of the strings at the last 8192 positions, the
//     classic scheme (lh5_trie.h): it finds the longest match at every
//     position exactly (and the newest of equal length), but inserting and
//     removing strings costs a handful of dependent memory loads per byte; it
//     codes text at well under half the speed of the hash chains (see
//     bench/README.md).
// Only the match finding differs: both feed the same parser and block coder,
// so their streams differ only where their matches do.
//
// Matching is lazy: a match found at one position is sent only if the match
// at the next position is not longer; otherwise the earlier position goes
// out as a literal and the later match is considered in its turn. A match
// already kMaxLazy long is taken without looking at the next position, and a
// match of the minimum length 3 that reaches further back than kTooFar is
// sent as literals, which cost fewer bits than its distance would.
//
// Items go into a 16 KiB symbol buffer and are coded a block at a time with
// Huffman codes fitted to the block: a flag byte before every eight items
// (bit 7 first; set = match), a literal as its byte, a match as its length
// symbol - 256 and its distance in two bytes, high byte first. A block is
// sent when a new flag byte is due and 16360 bytes or more are in use.
#include <cassert>
#include <cstring>
#include <memory>

#include "archive/coder.h"
#include "archive/lh5_format.h"
#include "archive/lh5_trie.h"
#include "archive/lh5_window.h"

namespace ps5x::archive {

namespace {

using namespace lh5;

constexpr int kBufferSize = 16384;
constexpr int kBlockLimit = kBufferSize - 3 * 8;  // 16360
constexpr int kNPT = kNT > kNP ? kNT : kNP;

// Parser limits (chosen on HTML and text: see bench/README.md).
constexpr int kMaxLazy = 32;       // take a match this long at once
constexpr unsigned kTooFar = 512;  // farthest distance worth a 3-byte match

// Bits MSB first. Whole bytes go out four at a time, and the last ones at
// Flush, which adds 7 zero bits: the bytes are the same as if each went out
// as soon as it was full.
class BitWriter {
 public:
  explicit BitWriter(TCompThreadSafety& s) : s_(s) {}
  // Writes the low n (0..16) bits of x.
  void Put(int n, unsigned x) {
    acc_ = (acc_ << n) | (x & ((1u << n) - 1));
    held_ += n;
    if (held_ >= 32) {
      held_ -= 32;
      const uint32_t v = uint32_t(acc_ >> held_);
      s_.WriteOutputByte(uint8_t(v >> 24));
      s_.WriteOutputByte(uint8_t(v >> 16));
      s_.WriteOutputByte(uint8_t(v >> 8));
      s_.WriteOutputByte(uint8_t(v));
    }
  }
  void Flush() {
    Put(7, 0);
    while (held_ >= 8) {
      held_ -= 8;
      s_.WriteOutputByte(uint8_t(acc_ >> held_));
    }
    held_ = 0;
  }

 private:
  TCompThreadSafety& s_;
  uint64_t acc_ = 0;  // the low held_ bits are pending
  int held_ = 0;
};

// The bit length of a distance: its P symbol (0 for distance 0).
inline unsigned DistanceClass(unsigned p) { return p == 0 ? 0 : 32 - unsigned(__builtin_clz(p)); }

// --- Hash chains ---------------------------------------------------------------

// The interface of a match finder (see the top of the file): called at every
// position of the input in turn, with the window at that position, either
//   Find(limit, len_in_hand): the longest match for the string at pos of at
//       most limit bytes among the previous positions (len 0 when below 3),
//       searching less hard when the parser already holds a match of
//       len_in_hand; then adds pos;
//   Skip(): adds pos, no answer needed.
class HashChainFinder {
 public:
  explicit HashChainFinder(Window& w) : w_(w) {
    for (auto& h : head_) h = kNone;
  }

  Match Find(int limit, int len_in_hand) {
    Match m = Search(limit, len_in_hand >= kGoodLength ? kMaxChain / 4 : kMaxChain);
    Insert();
    return m;
  }

  void Skip() { Insert(); }

 private:
  static constexpr int kHashBits = 15;
  static constexpr int kMaxChain = 96;
  static constexpr int kGoodLength = 16;   // match in hand this long: search a quarter
  static constexpr int kNiceLength = 256;  // stop searching at a match this long
  static constexpr int32_t kNone = -1;

  static uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // Length of the common prefix of a and b, at most limit (<= 256).
  static int MatchLength(const uint8_t* a, const uint8_t* b, int limit) {
    int n = 0;
    while (n < limit) {
      uint64_t x = Load64(a + n) ^ Load64(b + n);
      if (x != 0) {
        n += __builtin_ctzll(x) >> 3;  // little-endian: first differing byte
        return n < limit ? n : limit;
      }
      n += 8;
    }
    return limit;
  }

  unsigned HashAt(int i) const {
    const uint8_t* t = w_.text;
    uint32_t v = uint32_t(t[i]) << 16 | uint32_t(t[i + 1]) << 8 | t[i + 2];
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  // chain_[g % 8192] links offset g to the previous offset with the same
  // hash; it stays valid while g is within the dictionary, since it is only
  // overwritten by g + 8192.
  void Insert() {
    unsigned h = HashAt(w_.pos);
    int32_t g = int32_t(w_.Offset(w_.pos));
    chain_[g & (kDicSize - 1)] = head_[h];
    head_[h] = g;
  }

  Match Search(int limit, int chain_length) {
    Match m;
    if (limit < kMinMatch) return m;
    const int32_t g = int32_t(w_.Offset(w_.pos));
    const int32_t oldest = g - kDicSize;
    const uint8_t* cur = w_.text + w_.pos;
    int best = kMinMatch - 1;
    for (int32_t cand = head_[HashAt(w_.pos)]; cand >= oldest && chain_length-- > 0;
         cand = chain_[cand & (kDicSize - 1)]) {
      const uint8_t* p = w_.text + (cand - w_.base);
      if (p[best] != cur[best] || p[0] != cur[0] || p[1] != cur[1]) continue;
      int n = MatchLength(p, cur, limit);
      if (n > best) {
        best = n;
        m.at = cand;
        if (n >= limit || n >= kNiceLength) break;
      }
    }
    if (best >= kMinMatch) m.len = best;
    return m;
  }

  Window& w_;
  int32_t head_[1 << kHashBits];
  int32_t chain_[kDicSize];
};

// --- Block coder -------------------------------------------------------------------

// Collects items in the symbol buffer and sends them a block at a time.
class BlockCoder {
 public:
  explicit BlockCoder(TCompThreadSafety& s) : out_(s) {
    for (auto& f : c_freq_) f = 0;
    for (auto& f : p_freq_) f = 0;
  }

  // Appends one item: a literal (c < 256) or a match symbol with distance p.
  void Output(unsigned c, unsigned p) {
    assert(c < unsigned(kNC) && p < unsigned(kDicSize));
    if ((output_mask_ >>= 1) == 0) {
      output_mask_ = 0x80;
      if (output_pos_ >= unsigned(kBlockLimit)) {
        SendBlock();
        output_pos_ = 0;
      }
      cpos_ = output_pos_++;
      buf_[cpos_] = 0;
    }
    buf_[output_pos_++] = uint8_t(c);
    ++c_freq_[c];
    if (c >= 256) {
      buf_[cpos_] = uint8_t(buf_[cpos_] | output_mask_);
      buf_[output_pos_++] = uint8_t(p >> 8);
      buf_[output_pos_++] = uint8_t(p);
      ++p_freq_[DistanceClass(p)];
    }
  }

  // Sends the last block and the last bits.
  void Finish() {
    SendBlock();
    out_.Flush();
  }

 private:
  BitWriter out_;

  uint8_t buf_[kBufferSize];
  unsigned output_pos_ = 0;
  unsigned output_mask_ = 0;
  unsigned cpos_ = 0;
  uint16_t c_freq_[2 * kNC - 1];
  uint16_t p_freq_[2 * kNP - 1];
  uint16_t t_freq_[2 * kNT - 1];
  uint8_t c_len_[kNC];
  uint16_t c_code_[kNC];
  uint8_t pt_len_[kNPT];
  uint16_t pt_code_[kNPT];

  // Scratch of MakeTree.
  uint16_t left_[2 * kNC - 1];
  uint16_t right_[2 * kNC - 1];
  int heap_[kNC + 1];
  int heapsize_ = 0;
  uint16_t len_cnt_[17];

  // --- Huffman codes -------------------------------------------------------------

  // Sift down in a heap_ of symbols ordered by freq; ties keep the parent,
  // and the right_ child is taken only when strictly smaller.
  void DownHeap(int i, const uint16_t* freq) {
    int k = heap_[i];
    int j;
    while ((j = 2 * i) <= heapsize_) {
      if (j < heapsize_ && freq[heap_[j]] > freq[heap_[j + 1]]) ++j;
      if (freq[k] <= freq[heap_[j]]) break;
      heap_[i] = heap_[j];
      i = j;
    }
    heap_[i] = k;
  }

  void CountLen(int node, int n, int depth) {
    if (node < n) {
      ++len_cnt_[depth < 16 ? depth : 16];
    } else {
      CountLen(left_[node], n, depth + 1);
      CountLen(right_[node], n, depth + 1);
    }
  }

  // Lengths of at most 16 bits for the leaves under root; handed out_ along
  // sorted (least frequent first), longest lengths first.
  void MakeLen(int root, int n, uint8_t* len, const uint16_t* sorted) {
    for (auto& c : len_cnt_) c = 0;
    CountLen(root, n, 0);
    uint32_t cum = 0;
    for (int i = 16; i > 0; --i) cum += uint32_t(len_cnt_[i]) << (16 - i);
    while (cum > (1u << 16)) {
      --len_cnt_[16];
      for (int i = 15; i > 0; --i) {
        if (len_cnt_[i] != 0) {
          --len_cnt_[i];
          len_cnt_[i + 1] += 2;
          break;
        }
      }
      --cum;
    }
    for (int i = 16; i > 0; --i) {
      for (int k = len_cnt_[i]; k > 0; --k) len[*sorted++] = uint8_t(i);
    }
  }

  // Canonical codes: by length, then by symbol number.
  static void MakeCode(int n, const uint8_t* len, uint16_t* code) {
    unsigned count[17] = {};
    for (int i = 0; i < n; ++i) ++count[len[i]];
    uint16_t start[18];
    start[1] = 0;
    for (int i = 1; i <= 16; ++i) start[i + 1] = uint16_t((start[i] + count[i]) << 1);
    for (int i = 0; i < n; ++i) code[i] = len[i] ? start[len[i]]++ : 0;
  }

  // Builds a code for n symbols from freq (which needs room for 2n - 1
  // entries); answers the root: a symbol (< n) when fewer than two symbols
  // occur, else an internal node.
  int MakeTree(int n, uint16_t* freq, uint8_t* len, uint16_t* code) {
    int avail_node = n;
    heapsize_ = 0;
    heap_[1] = 0;
    for (int i = 0; i < n; ++i) {
      len[i] = 0;
      if (freq[i]) heap_[++heapsize_] = i;
    }
    if (heapsize_ < 2) {
      code[heap_[1]] = 0;
      return heap_[1];
    }
    for (int i = heapsize_ / 2; i >= 1; --i) DownHeap(i, freq);
    // The symbols in the order they leave the heap_; code[] is free until
    // MakeCode fills it.
    uint16_t* sorted = code;
    int k;
    do {
      int i = heap_[1];
      if (i < n) *sorted++ = uint16_t(i);
      heap_[1] = heap_[heapsize_--];
      DownHeap(1, freq);
      int j = heap_[1];
      if (j < n) *sorted++ = uint16_t(j);
      k = avail_node++;
      freq[k] = uint16_t(freq[i] + freq[j]);
      heap_[1] = k;
      DownHeap(1, freq);
      left_[k] = uint16_t(i);
      right_[k] = uint16_t(j);
    } while (heapsize_ > 1);
    MakeLen(k, n, len, code);
    MakeCode(n, len, code);
    return k;
  }

  // Number of C code lengths sent: up to the last used C symbol.
  int CLenCount() const {
    int n = kNC;
    while (n > 0 && c_len_[n - 1] == 0) --n;
    return n;
  }

  // The C code lengths as items of the T code: a length l > 0 is T symbol
  // l + 2; a run of k zero lengths is k T symbols 0 (k <= 2), a T symbol 1
  // with 4 bits k - 3 (k <= 18), a 0 and a 1 with 4 bits 15 (k = 19), or a
  // T symbol 2 with 9 bits k - 20. Counting and writing both walk this one
  // list, so they cannot disagree. emit(tSymbol, extraBits, extraValue).
  template <typename Emit>
  void ForEachCLenItem(Emit emit) const {
    const int n = CLenCount();
    int i = 0;
    while (i < n) {
      const int k = c_len_[i++];
      if (k != 0) {
        emit(k + 2, 0, 0u);
        continue;
      }
      int count = 1;
      while (i < n && c_len_[i] == 0) {
        ++i;
        ++count;
      }
      if (count <= 2) {
        for (int j = 0; j < count; ++j) emit(0, 0, 0u);
      } else if (count <= 18) {
        emit(1, 4, unsigned(count - 3));
      } else if (count == 19) {
        emit(0, 0, 0u);
        emit(1, 4, 15u);
      } else {
        emit(2, kCBits, unsigned(count - 20));
      }
    }
  }

  void CountTFreq() {
    for (auto& f : t_freq_) f = 0;
    ForEachCLenItem([&](int t, int, unsigned) { ++t_freq_[t]; });
  }

  void WritePtLen(int n, int nbits, bool zero_run) {
    while (n > 0 && pt_len_[n - 1] == 0) --n;
    out_.Put(nbits, unsigned(n));
    int i = 0;
    while (i < n) {
      int k = pt_len_[i++];
      if (k <= 6) {
        out_.Put(3, unsigned(k));
      } else {
        out_.Put(k - 3, (1u << (k - 3)) - 2);  // 111, k - 7 ones, 0
      }
      if (zero_run && i == kTZeroRunAfter) {
        while (i < 6 && pt_len_[i] == 0) ++i;
        out_.Put(2, unsigned(i - kTZeroRunAfter));
      }
    }
  }

  void PutT(int t) { out_.Put(pt_len_[t], pt_code_[t]); }

  void WriteCLen() {
    out_.Put(kCBits, unsigned(CLenCount()));
    ForEachCLenItem([&](int t, int extraBits, unsigned extra) {
      PutT(t);
      if (extraBits > 0) out_.Put(extraBits, extra);
    });
  }

  void EncodeP(unsigned p) {
    const unsigned c = DistanceClass(p);
    out_.Put(pt_len_[c], pt_code_[c]);
    if (c > 1) out_.Put(int(c - 1), p & (0xFFFFu >> (17 - c)));
  }

  void SendBlock() {
    int root = MakeTree(kNC, c_freq_, c_len_, c_code_);
    unsigned size = c_freq_[root];
    out_.Put(16, size);
    if (root >= kNC) {
      CountTFreq();
      root = MakeTree(kNT, t_freq_, pt_len_, pt_code_);
      if (root >= kNT) {
        WritePtLen(kNT, kTBits, true);
      } else {
        out_.Put(kTBits, 0);
        out_.Put(kTBits, unsigned(root));
      }
      WriteCLen();
    } else {
      out_.Put(kTBits, 0);
      out_.Put(kTBits, 0);
      out_.Put(kCBits, 0);
      out_.Put(kCBits, unsigned(root));
    }
    root = MakeTree(kNP, p_freq_, pt_len_, pt_code_);
    if (root >= kNP) {
      WritePtLen(kNP, kPBits, false);
    } else {
      out_.Put(kPBits, 0);
      out_.Put(kPBits, unsigned(root));
    }
    unsigned at = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < size; ++i) {
      if (i % 8 == 0) {
        flags = buf_[at++];
      } else {
        flags <<= 1;
      }
      if (flags & 0x80) {
        unsigned sym = buf_[at++] + 256u;
        out_.Put(c_len_[sym], c_code_[sym]);
        unsigned d = unsigned(buf_[at] << 8) | buf_[at + 1];
        at += 2;
        EncodeP(d);
      } else {
        unsigned sym = buf_[at++];
        out_.Put(c_len_[sym], c_code_[sym]);
      }
    }
    for (auto& f : c_freq_) f = 0;
    for (auto& f : p_freq_) f = 0;
  }
};

// --- Parser ------------------------------------------------------------------------

template <class Finder>
class Encoder {
 public:
  explicit Encoder(TCompThreadSafety& s) : window_(s), finder_(window_), coder_(s) {}

  void Run() {
    Window& w = window_;
    if (!w.Start()) return;
    // The string at pos - 1, not yet sent, and its match.
    bool pending = false;
    Match prev;
    while (w.remainder > 0) {
      Match m;
      if (pending && prev.len >= kMaxLazy) {
        finder_.Skip();  // good enough: no look at this position
      } else {
        m = finder_.Find(w.remainder < kMaxMatch ? w.remainder : kMaxMatch, prev.len);
      }
      if (!pending) {
        pending = true;
        prev = m;
        w.Advance();
        continue;
      }
      unsigned distance = unsigned(w.Offset(w.pos) - prev.at - 2);
      if (prev.len >= kMinMatch && m.len <= prev.len && !(prev.len == kMinMatch && distance >= kTooFar)) {
        // The match at pos - 1 covers pos .. pos + prev.len - 2; those
        // positions still go into the finder.
        coder_.Output(unsigned(prev.len + (256 - kMinMatch)), distance);
        for (int k = 2; k < prev.len; ++k) {
          w.Advance();
          finder_.Skip();
        }
        w.Advance();
        pending = false;
        prev = Match();
      } else {
        coder_.Output(w.text[w.pos - 1], 0);
        prev = m;
        w.Advance();
      }
    }
    if (pending) coder_.Output(w.text[w.pos - 1], 0);
    coder_.Finish();
  }

 private:
  Window window_;
  Finder finder_;
  BlockCoder coder_;
};

template <class Finder>
void Encode(TCompThreadSafety& s) {
  auto e = std::make_unique<Encoder<Finder>>(s);
  e->Run();
}

}  // namespace

void Lh5Encode(TCompThreadSafety& s, Lh5MatchFinder finder) {
  switch (finder) {
    case Lh5MatchFinder::kTrie: Encode<TrieFinder>(s); return;
    case Lh5MatchFinder::kHashChains: break;
  }
  Encode<HashChainFinder>(s);
}

}  // namespace ps5x::archive
