// Method 4 (LH5) encoder. Format: see lh5_format.h.
//
// HOW IT WORKS. The input passes through a window buffer of 2 x 8192 + 256
// bytes: the current position pos runs over [8192, 16384), the 8192 bytes
// before it are the dictionary and the 256 after it the look-ahead. When pos
// reaches 16384 the upper half slides down with one block move.
//
// Matches come from a path-compressed trie of the strings at the last 8192
// positions (nodes are numbered so that the slide needs no renumbering):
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
// Matching is lazy: a match at one position is sent only if the match one
// position later is not longer. Items go into a 16 KiB symbol buffer and are
// coded a block at a time with Huffman codes fitted to the block.
#include <cstring>
#include <memory>

#include "archive/coder.h"
#include "archive/lh5_format.h"

namespace ps5x::archive {

namespace {

using namespace lh5;

constexpr int kWindowBytes = 2 * kDicSize + kMaxMatch;  // 16640
constexpr int kFirstPos = kDicSize + kMaxMatch;         // 8448
constexpr unsigned kNil = 0;
constexpr unsigned kPending = 0x8000;
constexpr int kHashBase = 2 * kDicSize;                  // 16384
constexpr int kHashSlots = kDicSize + 256 + 16 * 255 + kHashBase;  // 28912 incl. nodes
constexpr int kNodeCount = kDicSize + 256 + 1;           // internal nodes and roots
constexpr int kBufferSize = 16384;
constexpr int kBlockLimit = kBufferSize - 3 * 8;         // 16360
constexpr int kNPT = kNT > kNP ? kNT : kNP;

constexpr unsigned Hash(unsigned q, unsigned c) { return q + (c << (kDicBits - 9)) + kHashBase; }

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

struct Lh5Encoder {
  explicit Lh5Encoder(TCompThreadSafety& s) : in(s), out(s) {}

  TCompThreadSafety& in;
  BitWriter out;

  // --- Window and trie -------------------------------------------------------
  uint8_t text[kWindowBytes];
  uint16_t level[kNodeCount];
  uint16_t childcount[kNodeCount];
  uint16_t position[kNodeCount];
  uint16_t parent[2 * kDicSize];
  uint16_t prev[2 * kDicSize];
  uint16_t next[kHashSlots];  // node links and hash slot heads; for a replaced
                              // leaf, the leaf that replaced it
  unsigned avail = 1;         // free list of internal nodes
  unsigned pos = kFirstPos;
  unsigned matchpos = 0;
  int matchlen = 0;
  int remainder = 0;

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

  void InitTrie() {
    for (int i = kDicSize; i <= kDicSize + 255; ++i) {
      level[i] = 1;
      position[i] = kNil;
      childcount[i] = 0;
    }
    for (int i = kDicSize; i < 2 * kDicSize; ++i) parent[i] = kNil;
    avail = 1;
    for (int i = 1; i < kDicSize - 1; ++i) next[i] = uint16_t(i + 1);
    next[kDicSize - 1] = kNil;
    for (int i = kHashBase; i < kHashSlots; ++i) next[i] = kNil;
  }

  unsigned Child(unsigned q, unsigned c) {
    unsigned r = next[Hash(q, c)];
    parent[kNil] = uint16_t(q);  // sentinel: ends the walk at "none"
    while (parent[r] != q) r = next[r];
    return r;
  }

  void MakeChild(unsigned q, unsigned c, unsigned r) {
    unsigned h = Hash(q, c);
    unsigned t = next[h];
    next[h] = uint16_t(r);
    next[r] = uint16_t(t);
    prev[t] = uint16_t(r);
    prev[r] = uint16_t(h);
    parent[r] = uint16_t(q);
    ++childcount[q];
  }

  // Node r (a leaf or an internal node) has matched matchlen bytes of pos's
  // string: a new internal node of that depth takes r's place, with r and the
  // leaf pos as its children.
  void Split(unsigned old) {
    unsigned n = avail;
    avail = next[n];
    childcount[n] = 0;
    unsigned t = prev[old];
    prev[n] = uint16_t(t);
    next[t] = uint16_t(n);
    t = next[old];
    next[n] = uint16_t(t);
    prev[t] = uint16_t(n);
    parent[n] = parent[old];
    level[n] = uint16_t(matchlen);
    position[n] = uint16_t(pos);
    MakeChild(n, text[matchpos + matchlen], old);
    MakeChild(n, text[pos + matchlen], pos);
  }

  // Inserts the string at pos; sets matchlen and matchpos (< pos) to its
  // longest match in the dictionary and the newest position of it.
  void InsertNode() {
    unsigned q, r;
    if (matchlen >= 4) {
      // Restart from the previous match: the string at matchpos + 1 shares
      // matchlen - 1 bytes with ours.
      --matchlen;
      r = (matchpos + 1) | kDicSize;
      while ((q = parent[r]) == kNil) r = next[r];  // follow replacements
      while (level[q] >= matchlen) {
        r = q;
        q = parent[q];
      }
      unsigned t = q;
      while (position[t] & kPending) {
        position[t] = uint16_t(pos);
        t = parent[t];
      }
      if (t < kDicSize) position[t] = uint16_t(pos | kPending);
    } else {
      q = text[pos] + kDicSize;
      unsigned c = text[pos + 1];
      r = Child(q, c);
      if (r == kNil) {
        MakeChild(q, c, pos);
        matchlen = 1;
        return;
      }
      matchlen = 2;
    }
    for (;;) {
      int limit;
      if (r >= kDicSize) {
        limit = kMaxMatch;
        matchpos = r;
      } else {
        limit = level[r];
        matchpos = position[r] & ~kPending;
      }
      if (matchpos >= pos) matchpos -= kDicSize;
      const uint8_t* a = &text[pos];
      const uint8_t* b = &text[matchpos];
      while (matchlen < limit) {
        if (a[matchlen] != b[matchlen]) {
          Split(r);
          return;
        }
        ++matchlen;
      }
      if (matchlen >= kMaxMatch) break;
      position[r] = uint16_t(pos);
      q = r;
      r = Child(q, text[pos + matchlen]);
      if (r == kNil) {
        MakeChild(q, text[pos + matchlen], pos);
        return;
      }
      ++matchlen;
    }
    // A full-length match with leaf r: the leaf pos replaces it, and r keeps
    // a link to its replacement.
    unsigned t = prev[r];
    prev[pos] = uint16_t(t);
    next[t] = uint16_t(pos);
    t = next[r];
    next[pos] = uint16_t(t);
    prev[t] = uint16_t(pos);
    parent[pos] = uint16_t(q);
    parent[r] = kNil;
    next[r] = uint16_t(pos);
  }

  // Removes the leaf pos (the string 8192 positions back).
  void DeleteNode() {
    if (parent[pos] == kNil) return;
    unsigned r = prev[pos];
    unsigned s = next[pos];
    next[r] = uint16_t(s);
    prev[s] = uint16_t(r);
    r = parent[pos];
    parent[pos] = kNil;
    if (r >= kDicSize) return;  // a root
    if (--childcount[r] > 1) return;
    // r has one child left: dissolve it. Pass its newest position up first.
    unsigned t = position[r] & ~kPending;
    if (t >= pos) t -= kDicSize;
    s = t;
    unsigned q = parent[r];
    unsigned u;
    while ((u = position[q]) & kPending) {
      u &= ~kPending;
      if (u >= pos) u -= kDicSize;
      if (u > s) s = u;
      position[q] = uint16_t(s | kDicSize);
      q = parent[q];
    }
    if (q < kDicSize) {
      if (u >= pos) u -= kDicSize;
      if (u > s) s = u;
      position[q] = uint16_t(s | kDicSize | kPending);
    }
    s = Child(r, text[t + level[r]]);
    t = prev[s];
    u = next[s];
    next[t] = uint16_t(u);
    prev[u] = uint16_t(t);
    t = prev[r];
    next[t] = uint16_t(s);
    prev[s] = uint16_t(t);
    t = next[r];
    prev[t] = uint16_t(s);
    next[s] = uint16_t(t);
    parent[s] = parent[r];
    parent[r] = kNil;
    next[r] = uint16_t(avail);
    avail = r;
  }

  void GetNextMatch() {
    --remainder;
    if (++pos == 2 * kDicSize) {
      std::memmove(text, text + kDicSize, kDicSize + kMaxMatch);
      remainder += ReadInput(kFirstPos, kDicSize);
      pos = kDicSize;
    }
    DeleteNode();
    InsertNode();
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
    InitTrie();
    for (auto& f : c_freq) f = 0;
    for (auto& f : p_freq) f = 0;
    output_pos = output_mask = 0;
    pos = kFirstPos;
    matchlen = 0;
    matchpos = 0;
    InsertNode();
    while (remainder > 0) {
      int lastlen = matchlen;
      unsigned lastpos = matchpos;
      GetNextMatch();
      if (matchlen > remainder) matchlen = remainder;
      if (matchlen > lastlen || lastlen < kMinMatch) {
        Output(text[pos - 1], 0);
      } else {
        Output(unsigned(lastlen + (256 - kMinMatch)), (pos - lastpos - 2) & (kDicSize - 1));
        while (--lastlen > 0) GetNextMatch();
        if (matchlen > remainder) matchlen = remainder;
      }
    }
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
