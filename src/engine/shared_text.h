// SharedText: one value of the engine (a variable's value, the result of an
// evaluation, the accumulator of an assignment), whose long forms share the
// buffer they were cut from.
//
// Why. Scripts take pages apart piece by piece:
//   rest := rest >>> "<item";  row := rest ><< "</item>";  ...
// With every value a text of its own, each such step copied the whole rest of
// the page (reading it from the store, cutting it, storing it), so reading a
// page of n items cost n times its length. A long SharedText refers to a
// range of a counted buffer instead: reading a variable, storing a value and
// cutting a long part off a value cost what they keep, not what the text
// holds.
//
// Meaning. A SharedText is its bytes and nothing else: which buffer holds
// them is never visible to a script. Changing one value (Append, assigning
// another) never changes another value that shares its buffer: a buffer's
// bytes are changed only while exactly one value refers to it, and then only
// past the end of that value's range.
//
// Forms:
// - short values (at most kOwnedLimit bytes) are a std::string of their own,
//   copied like any string;
// - longer ones are a range of a Block (a std::string with an atomic count of
//   the values that refer to it).
// A part of a long value (Sub) shares its buffer when it is long itself and at
// least 1/kPinRatio of that buffer; otherwise it is copied into a new one.
// So a small part never keeps a huge page alive (a buffer is never more than
// kPinRatio times as long as any value that keeps it), and cutting a text
// down step by step copies at most 1/(kPinRatio - 1) of it in all.
//
// Threading. One SharedText object is used like a std::string: by one thread
// at a time (the store's lock guards the values held in variables). Objects
// that share a buffer may live on different threads: the count is atomic, a
// shared buffer is never written, and a value that finds itself the only one
// left (count 1, read with acquire order) knows every other thread is done
// with the bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace ps5x::engine {

class SharedText {
 public:
  // Values up to this many bytes are held as plain strings: for them a copy
  // costs no more than counting a shared buffer (an atomic operation).
  static constexpr size_t kOwnedLimit = 256;
  // A part shares its buffer only when it is at least 1/kPinRatio of it.
  static constexpr size_t kPinRatio = 8;

  // (The members that every statement uses many times are defined here, so
  // that copying and moving a short value costs what a std::string's does.)

  SharedText() = default;
  // Takes the string over (a long one becomes the first value of a new
  // buffer, without a copy).
  explicit SharedText(std::string text) {
    if (text.size() <= kOwnedLimit)
      own_ = std::move(text);
    else
      MakeBlock(std::move(text));
  }
  explicit SharedText(std::string_view text) {
    if (text.size() <= kOwnedLimit)
      own_.assign(text);
    else
      MakeBlock(std::string(text));
  }
  explicit SharedText(const char* text) : SharedText(std::string_view(text)) {}

  SharedText(const SharedText& other) : own_(other.own_), block_(other.block_), data_(other.data_), size_(other.size_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& other) noexcept
      : own_(std::move(other.own_)),
        block_(std::exchange(other.block_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {
    other.own_.clear();
  }
  SharedText& operator=(const SharedText& other) {
    if (this != &other) *this = SharedText(other);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this == &other) return *this;
    if (block_) Release();
    own_ = std::move(other.own_);
    other.own_.clear();
    block_ = std::exchange(other.block_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~SharedText() {
    if (block_) Release();
  }

  std::string_view View() const { return block_ ? std::string_view(data_, size_) : std::string_view(own_); }
  operator std::string_view() const { return View(); }  // NOLINT: a value reads as its bytes
  size_t size() const { return block_ ? size_ : own_.size(); }
  bool empty() const { return size() == 0; }
  // A std::string with the same bytes (a copy).
  std::string Str() const { return std::string(View()); }
  // The bytes as a std::string, without a copy when this value holds them
  // alone; the value is left empty.
  std::string Take() && {
    if (block_) return TakeShared();
    std::string out = std::move(own_);
    own_.clear();
    return out;
  }

  // The bytes from pos on, count of them at most (like std::string::substr,
  // but a pos past the end gives the empty text). Shares the buffer when the
  // part is long and at least 1/kPinRatio of it, else copies.
  SharedText Sub(size_t pos, size_t count = std::string_view::npos) const;

  // Adds more at the end. In place when this value is the only one that
  // refers to its buffer and its range reaches the buffer's end; otherwise
  // the bytes move to a buffer of this value's own first. more may point into
  // this value's own bytes.
  void Append(std::string_view more);

  // True when both refer to one buffer (for tests of the representation).
  bool SharesBufferWith(const SharedText& other) const { return block_ != nullptr && block_ == other.block_; }
  bool IsShared() const { return block_ != nullptr; }

 private:
  struct Block {
    std::atomic<size_t> refs{1};
    std::string bytes;
  };

  void MakeBlock(std::string text);
  void Release() noexcept;  // with block_
  std::string TakeShared();
  // True when no other value refers to the buffer (the caller owns one).
  bool Sole() const { return block_->refs.load(std::memory_order_acquire) == 1; }

  std::string own_;             // the bytes when block_ is null
  Block* block_ = nullptr;      // the buffer of a long value
  const char* data_ = nullptr;  // with block_: the value's first byte in block_->bytes
  size_t size_ = 0;             // with block_: the value's length
};

inline bool operator==(const SharedText& a, const SharedText& b) { return a.View() == b.View(); }
inline bool operator==(const SharedText& a, std::string_view b) { return a.View() == b; }
inline bool operator==(const SharedText& a, const char* b) { return a.View() == std::string_view(b); }
inline std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.View(); }

// The product's 1-based cuts (platform::Copy and CopyFrom) on a SharedText:
// a start below 1 counts as 1, a count of 0 or less gives the empty text, a
// part that reaches past the end stops there.
SharedText Copy(const SharedText& s, int64_t start, int64_t count);
SharedText CopyFrom(const SharedText& s, int64_t start);

}  // namespace ps5x::engine
