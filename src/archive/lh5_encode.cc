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
//     classic scheme: it finds the longest match at every position exactly
//     (and the newest of equal length), but inserting and removing strings
//     costs a handful of dependent memory loads per byte; it codes text at
//     well under half the speed of the hash chains (see bench/README.md).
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

namespace ps5x::archive {

namespace {

using namespace lh5;

constexpr int kWindowBytes = 2 * kDicSize + kMaxMatch;  // 16640
constexpr int kWindowPad = 8;                           // for 8-byte compares
constexpr int kFirstPos = kDicSize + kMaxMatch;         // 8448
constexpr int kBufferSize = 16384;
constexpr int kBlockLimit = kBufferSize - 3 * 8;         // 16360
constexpr int kNPT = kNT > kNP ? kNT : kNP;

// Parser limits (chosen on HTML and text: see bench/README.md).
constexpr int kMaxLazy = 32;      // take a match this long at once
constexpr unsigned kTooFar = 512; // farthest distance worth a 3-byte match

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

// --- Window ----------------------------------------------------------------------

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

// --- Trie ------------------------------------------------------------------------

// A path-compressed trie of the strings at the last 8192 positions (nodes are
// numbered so that the slide needs no renumbering):
//   1..8191          internal nodes, from a free list
//   8192 + b         the root for strings that begin with byte b
//   8192..16383      a leaf, named by its window position; a leaf number at
//                    or after pos stands for the position 8192 lower (it was
//                    made before the last slide)
//   0                none
// An internal node has a depth (bytes shared by all strings below it), a
// child count and the newest position below it. That position may carry
// kPending: it has not been passed up to the parent yet (done lazily, when
// the next insertion or a removal walks there). Children of node q are found
// through the hash slot q + 16 c + 16384 (c = the first byte after the shared
// prefix); each slot heads a doubly linked list, and a child is recognised by
// its parent field.
//
// Every position goes in with one walk from the root (or from the node of
// the previous match, one byte shorter), which is also the search: the
// deepest node reached gives the longest match, so Find and Skip cost the
// same.
class TrieFinder {
 public:
  explicit TrieFinder(Window& w) : w_(w) { InitTrie(); }

  Match Find(int limit, int /*len_in_hand*/) {
    Step();
    Match m;
    int len = matchlen_ < limit ? matchlen_ : limit;
    if (len >= kMinMatch) {
      m.len = len;
      m.at = w_.Offset(int(matchpos_));
    }
    return m;
  }

  void Skip() { Step(); }

 private:
  static constexpr unsigned kNil = 0;
  static constexpr unsigned kPending = 0x8000;
  static constexpr int kHashBase = 2 * kDicSize;                          // 16384
  static constexpr int kHashSlots = kDicSize + 256 + 16 * 255 + kHashBase;  // 28912 incl. nodes
  static constexpr int kNodeCount = kDicSize + 256 + 1;  // internal nodes and roots

  static constexpr unsigned Hash(unsigned q, unsigned c) {
    return q + (c << (kDicBits - 9)) + kHashBase;
  }

  // Removes the string 8192 positions back and inserts the one at pos.
  void Step() {
    DeleteNode();
    InsertNode();
  }

  void InitTrie() {
    for (int i = kDicSize; i <= kDicSize + 255; ++i) {
      level_[i] = 1;
      position_[i] = kNil;
      childcount_[i] = 0;
    }
    for (int i = kDicSize; i < 2 * kDicSize; ++i) parent_[i] = kNil;
    avail_ = 1;
    for (int i = 1; i < kDicSize - 1; ++i) next_[i] = uint16_t(i + 1);
    next_[kDicSize - 1] = kNil;
    for (int i = kHashBase; i < kHashSlots; ++i) next_[i] = kNil;
  }

  unsigned Child(unsigned q, unsigned c) {
    unsigned r = next_[Hash(q, c)];
    parent_[kNil] = uint16_t(q);  // sentinel: ends the walk at "none"
    while (parent_[r] != q) r = next_[r];
    return r;
  }

  void MakeChild(unsigned q, unsigned c, unsigned r) {
    unsigned h = Hash(q, c);
    unsigned t = next_[h];
    next_[h] = uint16_t(r);
    next_[r] = uint16_t(t);
    prev_[t] = uint16_t(r);
    prev_[r] = uint16_t(h);
    parent_[r] = uint16_t(q);
    ++childcount_[q];
  }

  // Node old (a leaf or an internal node) has matched matchlen_ bytes of
  // pos's string: a new internal node of that depth takes old's place, with
  // old and the leaf pos as its children.
  void Split(unsigned old) {
    const unsigned pos = unsigned(w_.pos);
    const uint8_t* text = w_.text;
    unsigned n = avail_;
    avail_ = next_[n];
    childcount_[n] = 0;
    unsigned t = prev_[old];
    prev_[n] = uint16_t(t);
    next_[t] = uint16_t(n);
    t = next_[old];
    next_[n] = uint16_t(t);
    prev_[t] = uint16_t(n);
    parent_[n] = parent_[old];
    level_[n] = uint16_t(matchlen_);
    position_[n] = uint16_t(pos);
    MakeChild(n, text[matchpos_ + unsigned(matchlen_)], old);
    MakeChild(n, text[pos + unsigned(matchlen_)], pos);
  }

  // Inserts the string at pos; sets matchlen_ and matchpos_ (< pos) to its
  // longest match in the dictionary and the newest position of it. A
  // matchlen_ below 2 leaves matchpos_ undefined.
  void InsertNode() {
    const unsigned pos = unsigned(w_.pos);
    const uint8_t* text = w_.text;
    unsigned q, r;
    if (matchlen_ >= 4) {
      // Restart from the previous match: the string at matchpos_ + 1 shares
      // matchlen_ - 1 bytes with ours.
      --matchlen_;
      r = (matchpos_ + 1) | kDicSize;
      while ((q = parent_[r]) == kNil) r = next_[r];  // follow replacements
      while (level_[q] >= matchlen_) {
        r = q;
        q = parent_[q];
      }
      unsigned t = q;
      while (position_[t] & kPending) {
        position_[t] = uint16_t(pos);
        t = parent_[t];
      }
      if (t < kDicSize) position_[t] = uint16_t(pos | kPending);
    } else {
      q = text[pos] + kDicSize;
      unsigned c = text[pos + 1];
      r = Child(q, c);
      if (r == kNil) {
        MakeChild(q, c, pos);
        matchlen_ = 1;
        return;
      }
      matchlen_ = 2;
    }
    for (;;) {
      int limit;
      if (r >= kDicSize) {
        limit = kMaxMatch;
        matchpos_ = r;
      } else {
        limit = level_[r];
        matchpos_ = position_[r] & ~kPending;
      }
      if (matchpos_ >= pos) matchpos_ -= kDicSize;
      const uint8_t* a = &text[pos];
      const uint8_t* b = &text[matchpos_];
      while (matchlen_ < limit) {
        if (a[matchlen_] != b[matchlen_]) {
          Split(r);
          return;
        }
        ++matchlen_;
      }
      if (matchlen_ >= kMaxMatch) break;
      position_[r] = uint16_t(pos);
      q = r;
      r = Child(q, text[pos + unsigned(matchlen_)]);
      if (r == kNil) {
        MakeChild(q, text[pos + unsigned(matchlen_)], pos);
        return;
      }
      ++matchlen_;
    }
    // A full-length match with leaf r: the leaf pos replaces it, and r keeps
    // a link to its replacement.
    unsigned t = prev_[r];
    prev_[pos] = uint16_t(t);
    next_[t] = uint16_t(pos);
    t = next_[r];
    next_[pos] = uint16_t(t);
    prev_[t] = uint16_t(pos);
    parent_[pos] = uint16_t(q);
    parent_[r] = kNil;
    next_[r] = uint16_t(pos);
  }

  // Removes the leaf pos (the string 8192 positions back).
  void DeleteNode() {
    const unsigned pos = unsigned(w_.pos);
    const uint8_t* text = w_.text;
    if (parent_[pos] == kNil) return;
    unsigned r = prev_[pos];
    unsigned s = next_[pos];
    next_[r] = uint16_t(s);
    prev_[s] = uint16_t(r);
    r = parent_[pos];
    parent_[pos] = kNil;
    if (r >= kDicSize) return;  // a root
    if (--childcount_[r] > 1) return;
    // r has one child left: dissolve it. Pass its newest position up first.
    unsigned t = position_[r] & ~kPending;
    if (t >= pos) t -= kDicSize;
    s = t;
    unsigned q = parent_[r];
    unsigned u;
    while ((u = position_[q]) & kPending) {
      u &= ~kPending;
      if (u >= pos) u -= kDicSize;
      if (u > s) s = u;
      position_[q] = uint16_t(s | kDicSize);
      q = parent_[q];
    }
    if (q < kDicSize) {
      if (u >= pos) u -= kDicSize;
      if (u > s) s = u;
      position_[q] = uint16_t(s | kDicSize | kPending);
    }
    s = Child(r, text[t + level_[r]]);
    t = prev_[s];
    u = next_[s];
    next_[t] = uint16_t(u);
    prev_[u] = uint16_t(t);
    t = prev_[r];
    next_[t] = uint16_t(s);
    prev_[s] = uint16_t(t);
    t = next_[r];
    prev_[t] = uint16_t(s);
    next_[s] = uint16_t(t);
    parent_[s] = parent_[r];
    parent_[r] = kNil;
    next_[r] = uint16_t(avail_);
    avail_ = r;
  }

  Window& w_;
  uint16_t level_[kNodeCount];
  uint16_t childcount_[kNodeCount];
  uint16_t position_[kNodeCount];
  uint16_t parent_[2 * kDicSize];
  uint16_t prev_[2 * kDicSize];
  uint16_t next_[kHashSlots];  // node links and hash slot heads; for a replaced
                               // leaf, the leaf that replaced it
  unsigned avail_ = 1;         // free list of internal nodes
  unsigned matchpos_ = 0;      // window index
  int matchlen_ = 0;
};

// --- Block coder -------------------------------------------------------------------

// Collects items in the symbol buffer and sends them a block at a time.
class BlockCoder {
 public:
  explicit BlockCoder(TCompThreadSafety& s) : out(s) {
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

  // Sends the last block and the last bits.
  void Finish() {
    SendBlock();
    out.Flush();
  }

 private:
  BitWriter out;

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

  // Number of C code lengths sent: up to the last used C symbol.
  int CLenCount() const {
    int n = kNC;
    while (n > 0 && c_len[n - 1] == 0) --n;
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
      const int k = c_len[i++];
      if (k != 0) {
        emit(k + 2, 0, 0u);
        continue;
      }
      int count = 1;
      while (i < n && c_len[i] == 0) {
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
    for (auto& f : t_freq) f = 0;
    ForEachCLenItem([&](int t, int, unsigned) { ++t_freq[t]; });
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
    out.Put(kCBits, unsigned(CLenCount()));
    ForEachCLenItem([&](int t, int extraBits, unsigned extra) {
      PutT(t);
      if (extraBits > 0) out.Put(extraBits, extra);
    });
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
      if (prev.len >= kMinMatch && m.len <= prev.len &&
          !(prev.len == kMinMatch && distance >= kTooFar)) {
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
    case Lh5MatchFinder::kTrie:
      Encode<TrieFinder>(s);
      return;
    case Lh5MatchFinder::kHashChains:
      break;
  }
  Encode<HashChainFinder>(s);
}

}  // namespace ps5x::archive
