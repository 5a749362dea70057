// The trie match finder (see lh5_trie.h).
#include "archive/lh5_trie.h"

namespace ps5x::archive::lh5 {

void TrieFinder::InitTrie() {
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

unsigned TrieFinder::Child(unsigned q, unsigned c) {
  unsigned r = next_[Hash(q, c)];
  parent_[kNil] = uint16_t(q);  // sentinel: ends the walk at "none"
  while (parent_[r] != q) r = next_[r];
  return r;
}

void TrieFinder::MakeChild(unsigned q, unsigned c, unsigned r) {
  unsigned h = Hash(q, c);
  unsigned t = next_[h];
  next_[h] = uint16_t(r);
  next_[r] = uint16_t(t);
  prev_[t] = uint16_t(r);
  prev_[r] = uint16_t(h);
  parent_[r] = uint16_t(q);
  ++childcount_[q];
}

void TrieFinder::Split(unsigned old) {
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

void TrieFinder::InsertNode() {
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

void TrieFinder::DeleteNode() {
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

}  // namespace ps5x::archive::lh5
