// Method 4 (LH5) encoder. Format: see lh5_format.h.
//
// HOW IT WORKS. The input passes through a window buffer of 2 x 8192 + 256
// bytes: the current position pos runs over [8192, 16384), the 8192 bytes
// before it are the dictionary and the 256 after it the look-ahead. When pos
// reaches 16384 the upper half slides down with one block move.
//
// Matches come from hash chains: every position is linked into the chain of
// the hash of its first three bytes, newest first, and a search walks one
// chain from the newest candidate back at most 8192 positions. The walk is
// bounded (kMaxChain candidates, a quarter of that when the match already in
// hand is good) and stops at a match of kNiceLength, so a step costs a few
// dozen comparisons at most; among matches of equal length the newest, that
// is the nearest, wins.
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

namespace ps5x::archive {

namespace {

using namespace lh5;

constexpr int kWindowBytes = 2 * kDicSize + kMaxMatch;  // 16640
constexpr int kWindowPad = 8;                           // for 8-byte compares
constexpr int kFirstPos = kDicSize + kMaxMatch;         // 8448
constexpr int kBufferSize = 16384;
constexpr int kBlockLimit = kBufferSize - 3 * 8;         // 16360
constexpr int kNPT = kNT > kNP ? kNT : kNP;

// Match search limits (chosen on HTML and text: see bench/README.md).
constexpr int kHashBits = 15;
constexpr int kMaxChain = 96;
constexpr int kGoodLength = 16;   // match in hand this long: search a quarter
constexpr int kNiceLength = 256;  // stop searching at a match this long
constexpr int kMaxLazy = 32;      // take a match this long at once
constexpr unsigned kTooFar = 512; // farthest distance worth a 3-byte match
constexpr int32_t kNone = -1;

// Bits MSB first; a full byte goes out at once.
class BitWriter {
 public:
  explicit BitWriter(TCompThreadSafety& s) : s_(s) {}
  // Writes the low n (0..16) bits of x.
  void Put(int n, unsigned x) {
    acc_ = (acc_ << n) | (x & ((1u << n) - 1));
    held_ += n;
    while (held_ >= 8) {
      held_ -= 8;
      s_.WriteOutputByte(uint8_t(acc_ >> held_));
    }
  }
  void Flush() { Put(7, 0); }

 private:
  TCompThreadSafety& s_;
  uint32_t acc_ = 0;
  int held_ = 0;
};

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Length of the common prefix of a and b, at most limit (<= 256).
inline int MatchLength(const uint8_t* a, const uint8_t* b, int limit) {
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

struct Lh5Encoder {
  explicit Lh5Encoder(TCompThreadSafety& s) : in(s), out(s) {}

  TCompThreadSafety& in;
  BitWriter out;

  // --- Window and hash chains ----------------------------------------------------
  // Positions in the chains are absolute offsets: window index i holds the
  // byte at offset base + i (the first input byte is at 8448). chain[g % 8192] links offset g to the
  // previous offset with the same hash; it stays valid while g is within the
  // dictionary, since it is only overwritten by g + 8192.
  uint8_t text[kWindowBytes + kWindowPad];
  int32_t head[1 << kHashBits];
  int32_t chain[kDicSize];
  int64_t base = 0;
  int pos = kFirstPos;
  int remainder = 0;  // input bytes from pos to the end
  int matchlen = 0;
  int32_t matchpos = 0;  // offset of the match found at pos

  // --- Symbol buffer and codes ------------------------------------------------
  uint8_t buf[kBufferSize];
  unsigned output_pos = 0;
  unsigned output_mask = 0;
  unsigned cpos = 0;
  uint16_t c_freq[2 * kNC - 1];
  uint16_t p_freq[2 * kNP - 1];
  uint16_t t_freq[2 * kNT - 1];
  uint8_t c_len[kNC];
  uint16_t c_code[kNC];
  uint8_t pt_len[kNPT];
  uint16_t pt_code[kNPT];

  // Scratch of MakeTree.
  uint16_t left[2 * kNC - 1];
  uint16_t right[2 * kNC - 1];
  int heap[kNC + 1];
  int heapsize = 0;
  uint16_t len_cnt[17];

  // Reads up to n input bytes into text[at..]; the rest of those n get 0x20.
  int ReadInput(int at, int n) {
    int got = 0;
    while (got < n) {
      uint8_t c = in.ReadInputByte();
      if (in.EndOfInput()) break;
      text[at + got++] = c;
    }
    std::memset(text + at + got, ' ', size_t(n - got));
    return got;
  }

  unsigned HashAt(int i) const {
    uint32_t v = uint32_t(text[i]) << 16 | uint32_t(text[i + 1]) << 8 | text[i + 2];
    return (v * 2654435761u) >> (32 - kHashBits);
  }

  void Insert(int i) {
    unsigned h = HashAt(i);
    int32_t g = int32_t(base + i);
    chain[g & (kDicSize - 1)] = head[h];
    head[h] = g;
  }

  // Longest match for the string at pos among the previous 8192 positions,
  // at most `limit` bytes; sets matchlen (0 when below 3) and matchpos.
  void FindMatch(int limit, int chain_length) {
    matchlen = 0;
    if (limit < kMinMatch) return;
    const int32_t g = int32_t(base + pos);
    const int32_t oldest = g - kDicSize;
    const uint8_t* cur = text + pos;
    int best = kMinMatch - 1;
    for (int32_t cand = head[HashAt(pos)]; cand >= oldest && chain_length-- > 0;
         cand = chain[cand & (kDicSize - 1)]) {
      const uint8_t* p = text + (cand - base);
      if (p[best] != cur[best] || p[0] != cur[0] || p[1] != cur[1]) continue;
      int n = MatchLength(p, cur, limit);
      if (n > best) {
        best = n;
        matchpos = cand;
        if (n >= limit || n >= kNiceLength) break;
      }
    }
    if (best >= kMinMatch) matchlen = best;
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

  // --- Huffman codes -------------------------------------------------------------

  // Sift down in a heap of symbols ordered by freq; ties keep the parent,
  // and the right child is taken only when strictly smaller.
  void DownHeap(int i, const uint16_t* freq) {
    int k = heap[i];
    int j;
    while ((j = 2 * i) <= heapsize) {
      if (j < heapsize && freq[heap[j]] > freq[heap[j + 1]]) ++j;
      if (freq[k] <= freq[heap[j]]) break;
      heap[i] = heap[j];
      i = j;
    }
    heap[i] = k;
  }

  void CountLen(int node, int n, int depth) {
    if (node < n) {
      ++len_cnt[depth < 16 ? depth : 16];
    } else {
      CountLen(left[node], n, depth + 1);
      CountLen(right[node], n, depth + 1);
    }
  }

  // Lengths of at most 16 bits for the leaves under root; handed out along
  // sorted (least frequent first), longest lengths first.
  void MakeLen(int root, int n, uint8_t* len, const uint16_t* sorted) {
    for (auto& c : len_cnt) c = 0;
    CountLen(root, n, 0);
    uint32_t cum = 0;
    for (int i = 16; i > 0; --i) cum += uint32_t(len_cnt[i]) << (16 - i);
    while (cum > (1u << 16)) {
      --len_cnt[16];
      for (int i = 15; i > 0; --i) {
        if (len_cnt[i] != 0) {
          --len_cnt[i];
          len_cnt[i + 1] += 2;
          break;
        }
      }
      --cum;
    }
    for (int i = 16; i > 0; --i) {
      for (int k = len_cnt[i]; k > 0; --k) len[*sorted++] = uint8_t(i);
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
    heapsize = 0;
    heap[1] = 0;
    for (int i = 0; i < n; ++i) {
      len[i] = 0;
      if (freq[i]) heap[++heapsize] = i;
    }
    if (heapsize < 2) {
      code[heap[1]] = 0;
      return heap[1];
    }
    for (int i = heapsize / 2; i >= 1; --i) DownHeap(i, freq);
    // The symbols in the order they leave the heap; code[] is free until
    // MakeCode fills it.
    uint16_t* sorted = code;
    int k;
    do {
      int i = heap[1];
      if (i < n) *sorted++ = uint16_t(i);
      heap[1] = heap[heapsize--];
      DownHeap(1, freq);
      int j = heap[1];
      if (j < n) *sorted++ = uint16_t(j);
      k = avail_node++;
      freq[k] = uint16_t(freq[i] + freq[j]);
      heap[1] = k;
      DownHeap(1, freq);
      left[k] = uint16_t(i);
      right[k] = uint16_t(j);
    } while (heapsize > 1);
    MakeLen(k, n, len, code);
    MakeCode(n, len, code);
    return k;
  }

  void CountTFreq() {
    for (auto& f : t_freq) f = 0;
    int n = kNC;
    while (n > 0 && c_len[n - 1] == 0) --n;
    int i = 0;
    while (i < n) {
      int k = c_len[i++];
      if (k != 0) {
        ++t_freq[k + 2];
        continue;
      }
      int count = 1;
      while (i < n && c_len[i] == 0) {
        ++i;
        ++count;
      }
      if (count <= 2) {
        t_freq[0] = uint16_t(t_freq[0] + count);
      } else if (count <= 18) {
        ++t_freq[1];
      } else if (count == 19) {
        ++t_freq[0];
        ++t_freq[1];
      } else {
        ++t_freq[2];
      }
    }
  }

  void WritePtLen(int n, int nbits, bool zero_run) {
    while (n > 0 && pt_len[n - 1] == 0) --n;
    out.Put(nbits, unsigned(n));
    int i = 0;
    while (i < n) {
      int k = pt_len[i++];
      if (k <= 6) {
        out.Put(3, unsigned(k));
      } else {
        out.Put(k - 3, (1u << (k - 3)) - 2);  // 111, k - 7 ones, 0
      }
      if (zero_run && i == kTZeroRunAfter) {
        while (i < 6 && pt_len[i] == 0) ++i;
        out.Put(2, unsigned(i - kTZeroRunAfter));
      }
    }
  }

  void PutT(int t) { out.Put(pt_len[t], pt_code[t]); }

  void WriteCLen() {
    int n = kNC;
    while (n > 0 && c_len[n - 1] == 0) --n;
    out.Put(kCBits, unsigned(n));
    int i = 0;
    while (i < n) {
      int k = c_len[i++];
      if (k != 0) {
        PutT(k + 2);
        continue;
      }
      int count = 1;
      while (i < n && c_len[i] == 0) {
        ++i;
        ++count;
      }
      if (count <= 2) {
        for (int j = 0; j < count; ++j) PutT(0);
      } else if (count <= 18) {
        PutT(1);
        out.Put(4, unsigned(count - 3));
      } else if (count == 19) {
        PutT(0);
        PutT(1);
        out.Put(4, 15);
      } else {
        PutT(2);
        out.Put(kCBits, unsigned(count - 20));
      }
    }
  }

  void EncodeP(unsigned p) {
    unsigned c = 0;
    for (unsigned q = p; q != 0; q >>= 1) ++c;
    out.Put(pt_len[c], pt_code[c]);
    if (c > 1) out.Put(int(c - 1), p & (0xFFFFu >> (17 - c)));
  }

  void SendBlock() {
    int root = MakeTree(kNC, c_freq, c_len, c_code);
    unsigned size = c_freq[root];
    out.Put(16, size);
    if (root >= kNC) {
      CountTFreq();
      root = MakeTree(kNT, t_freq, pt_len, pt_code);
      if (root >= kNT) {
        WritePtLen(kNT, kTBits, true);
      } else {
        out.Put(kTBits, 0);
        out.Put(kTBits, unsigned(root));
      }
      WriteCLen();
    } else {
      out.Put(kTBits, 0);
      out.Put(kTBits, 0);
      out.Put(kCBits, 0);
      out.Put(kCBits, unsigned(root));
    }
    root = MakeTree(kNP, p_freq, pt_len, pt_code);
    if (root >= kNP) {
      WritePtLen(kNP, kPBits, false);
    } else {
      out.Put(kPBits, 0);
      out.Put(kPBits, unsigned(root));
    }
    unsigned at = 0;
    unsigned flags = 0;
    for (unsigned i = 0; i < size; ++i) {
      if (i % 8 == 0) {
        flags = buf[at++];
      } else {
        flags <<= 1;
      }
      if (flags & 0x80) {
        unsigned sym = buf[at++] + 256u;
        out.Put(c_len[sym], c_code[sym]);
        unsigned d = unsigned(buf[at] << 8) | buf[at + 1];
        at += 2;
        EncodeP(d);
      } else {
        unsigned sym = buf[at++];
        out.Put(c_len[sym], c_code[sym]);
      }
    }
    for (auto& f : c_freq) f = 0;
    for (auto& f : p_freq) f = 0;
  }

  // Appends one item: a literal (c < 256) or a match symbol with distance p.
  void Output(unsigned c, unsigned p) {
    assert(c < unsigned(kNC) && p < unsigned(kDicSize));
    if ((output_mask >>= 1) == 0) {
      output_mask = 0x80;
      if (output_pos >= unsigned(kBlockLimit)) {
        SendBlock();
        output_pos = 0;
      }
      cpos = output_pos++;
      buf[cpos] = 0;
    }
    buf[output_pos++] = uint8_t(c);
    ++c_freq[c];
    if (c >= 256) {
      buf[cpos] = uint8_t(buf[cpos] | output_mask);
      buf[output_pos++] = uint8_t(p >> 8);
      buf[output_pos++] = uint8_t(p);
      unsigned bits = 0;
      for (unsigned q = p; q != 0; q >>= 1) ++bits;
      ++p_freq[bits];
    }
  }

  void Run() {
    remainder = ReadInput(kFirstPos, kDicSize);
    if (remainder == 0) return;
    std::memset(text + kWindowBytes, 0, kWindowPad);
    for (auto& h : head) h = kNone;
    for (auto& f : c_freq) f = 0;
    for (auto& f : p_freq) f = 0;
    output_pos = output_mask = 0;
    pos = kFirstPos;
    // Offsets start at the window index of the first byte, 8448, so that no
    // offset is within 8192 of kNone.
    base = 0;

    // The string at pos - 1, not yet sent, and its match.
    bool pending = false;
    int prev_len = 0;
    int32_t prev_pos = 0;  // an offset: window indexes move when it slides
    while (remainder > 0) {
      if (pending && prev_len >= kMaxLazy) {
        matchlen = 0;  // good enough: no look at this position
      } else {
        FindMatch(remainder < kMaxMatch ? remainder : kMaxMatch,
                  prev_len >= kGoodLength ? kMaxChain / 4 : kMaxChain);
      }
      Insert(pos);
      if (!pending) {
        pending = true;
        prev_len = matchlen;
        prev_pos = matchpos;
        Advance();
        continue;
      }
      unsigned distance = unsigned(base + pos - prev_pos - 2);
      if (prev_len >= kMinMatch && matchlen <= prev_len &&
          !(prev_len == kMinMatch && distance >= kTooFar)) {
        // The match at pos - 1 covers pos .. pos + prev_len - 2; those
        // positions still join the chains.
        Output(unsigned(prev_len + (256 - kMinMatch)), distance);
        for (int k = 2; k < prev_len; ++k) {
          Advance();
          Insert(pos);
        }
        Advance();
        pending = false;
        prev_len = 0;
      } else {
        Output(text[pos - 1], 0);
        prev_len = matchlen;
        prev_pos = matchpos;
        Advance();
      }
    }
    if (pending) Output(text[pos - 1], 0);
    SendBlock();
    out.Flush();
  }
};

}  // namespace

void Lh5Encode(TCompThreadSafety& s) {
  auto e = std::make_unique<Lh5Encoder>(s);
  e->Run();
}

}  // namespace ps5x::archive
