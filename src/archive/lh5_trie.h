// The trie match finder of the LH5 encoder (Lh5MatchFinder::kTrie): the
// classic scheme, which finds the longest match at every position exactly.
// The program writes with the hash chains of lh5_encode.cc; this finder is
// kept as the exact reference that tests and the benchmark hold the hash
// chains against. Internal to the archive component.
#pragma once

#include <cstdint>

#include "archive/lh5_window.h"

namespace ps5x::archive::lh5 {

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
  static constexpr int kHashBase = 2 * kDicSize;                            // 16384
  static constexpr int kHashSlots = kDicSize + 256 + 16 * 255 + kHashBase;  // 28912 incl. nodes
  static constexpr int kNodeCount = kDicSize + 256 + 1;                     // internal nodes and roots

  static constexpr unsigned Hash(unsigned q, unsigned c) { return q + (c << (kDicBits - 9)) + kHashBase; }

  // Removes the string 8192 positions back and inserts the one at pos.
  void Step() {
    DeleteNode();
    InsertNode();
  }

  void InitTrie();
  // The child of q for byte c, or kNil.
  unsigned Child(unsigned q, unsigned c);
  // Hangs r under q as the child for byte c.
  void MakeChild(unsigned q, unsigned c, unsigned r);

  // Node old (a leaf or an internal node) has matched matchlen_ bytes of
  // pos's string: a new internal node of that depth takes old's place, with
  // old and the leaf pos as its children.
  void Split(unsigned old);

  // Inserts the string at pos; sets matchlen_ and matchpos_ (< pos) to its
  // longest match in the dictionary and the newest position of it. A
  // matchlen_ below 2 leaves matchpos_ undefined.
  void InsertNode();

  // Removes the leaf pos (the string 8192 positions back).
  void DeleteNode();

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

}  // namespace ps5x::archive::lh5
