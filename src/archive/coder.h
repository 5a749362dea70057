// The coder framework: one method run over a byte source into a byte sink.
//
// RunCoder drives one compression method in the compress or the expand
// direction. Around the method it
//   - buffers input and output in 8192-byte chunks (never byte-wise I/O),
//   - sums the uncompressed bytes (the basis of an entry's checksum),
//   - XORs the compressed bytes with the key bytes k0 k1 k2 k3 in turn, the
//     key index restarting at k0 for every run (that is, every entry),
//   - holds a compressed output to at most the input's size: one byte more
//     raises EUnableToCompress and the caller stores the entry instead,
//   - holds an expanded output to the entry's size: the decoders stop there
//     (a dictionary match is copied whole, so at most 255 bytes more), and
//     a decoder that reads far past the end of its data stops with
//     ETruncatedData,
//   - reports progress through an optional hook that can cancel the run.
//
// Method routines read through ReadInputByte or ReadInputBlock and write
// through WriteOutputByte or WriteOutputBlock. All are inline in their common
// case; sums and key scrambling are applied a whole buffer at a time, which
// gives the same bytes and sums as doing it byte by byte. The coder never
// yields the processor by itself: the threads that run coders are ordinary
// preemptible threads.
//
// Naming in this module (src/archive): the component's plain records
// (TArchiveHeader, TEntryHeader, TCompressedFileInfo, TArchiveDamage) and
// the published properties of TCompress (Key, OnCompress, ...) keep the
// component's PascalCase names; in every other type public fields are
// lower_case and private members end in "_".
//
// Threading: a TCompThreadSafety belongs to one TCompress and is used by one
// thread at a time. Different objects may run on different threads at once;
// the only shared data are constant tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace ps5x::archive {

// Method numbers as stored in an entry header.
enum TMethodNumber : int {
  kMethodStored = 0,  // "NON"
  kMethodRle = 1,     // "RLE"
  kMethodLzh = 2,     // "LZH"
  kMethodCustom = 3,  // "CUS": left to the OnCompress/OnExpand hooks
  kMethodLh5 = 4,     // "LH5"
};

// How the LH5 encoder finds its matches. Both give a valid stream of the
// same format; they differ in speed and slightly in size.
//   kHashChains: bounded hash chains, the default and what the archive
//     writes: a little of the longest-match search is traded for speed.
//   kTrie: a trie of the whole window, which finds the longest match at
//     every position exactly (the classic scheme), at well under half the
//     speed on text (lh5_trie.h).
enum class Lh5MatchFinder { kHashChains, kTrie };

// Where a coder reads from. Read answers the count placed in buf (0..n);
// 0 means the source has ended. Rewind goes back to where the source started
// and answers true, or answers false when the source cannot go back (an
// entry that cannot be compressed is read a second time to be stored).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t Read(uint8_t* buf, size_t n) = 0;
  virtual bool Rewind() { return false; }
};

// Where a coder writes to. Write takes all n bytes or throws. SizeHint tells
// the sink how many bytes are coming in all, before the first Write.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void Write(const uint8_t* buf, size_t n) = 0;
  virtual void SizeHint(uint64_t) {}
};

// A source over bytes in memory. The bytes must outlive the source.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  size_t Read(uint8_t* buf, size_t n) override;
  bool Rewind() override {
    pos_ = 0;
    return true;
  }
  size_t position() const { return pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A sink that appends to a std::string, which must outlive the sink.
class StringSink : public ByteSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  void Write(const uint8_t* buf, size_t n) override { out_->append(reinterpret_cast<const char*>(buf), n); }
  void SizeHint(uint64_t n) override { out_->reserve(out_->size() + size_t(n)); }

 private:
  std::string* out_;
};

// A sink that only counts what it is given.
class CountingSink : public ByteSink {
 public:
  void Write(const uint8_t*, size_t n) override { count_ += n; }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Progress hook: called with 0 before a run, with the percentage of input
// read after each chunk and with 100 at the end. Setting percentage_done to -1
// at the start skips the method; later it ends the input early.
using TShowProgressEvent = std::function<void(int& percentage_done)>;

// The state of one running coder (buffers, sums, key). The state of each
// method lives in its own routine, for the length of one run.
class TCompThreadSafety {
 public:
  static constexpr size_t kBufferSize = 8192;
  // A decoder of method 2 or 4 that has read this many bytes past the end of
  // its compressed data is reading garbage; the run stops with ETruncatedData
  // instead of decoding zero bits up to a size that may be absurd.
  static constexpr int kMaxReadsPastEnd = 64;

  TCompThreadSafety() = default;
  TCompThreadSafety(const TCompThreadSafety&) = delete;
  TCompThreadSafety& operator=(const TCompThreadSafety&) = delete;

  // Runs method `method` (0, 1, 2 or 4; any other number does nothing).
  //   compress (expand = false): codes input_size bytes of source; returns the
  //     compressed size; *sum = 32-bit wrapping sum of the bytes read. The
  //     output may not be longer than input_size (EUnableToCompress).
  //   expand: decodes input_size (the entry's CompressedSize) bytes into
  //     output_size (UncompressedSize) bytes; *sum = sum of the bytes written.
  //     unscramble: the entry was written with a key (LockFlag 2).
  // key: the TCompress Key; 0 = no scrambling.
  // Exceptions pass through; the buffered output is then dropped.
  int32_t RunCoder(ByteSink& dest, ByteSource& source, bool expand, bool unscramble, int method, int32_t input_size,
                   int32_t output_size, int32_t key, uint32_t* sum);

  // Bytes the last run took from its source.
  int64_t InputCount() const { return input_count_; }

  // Copy of the component's hook, taken by RunCoder.
  TShowProgressEvent on_show_progress;

  // Match finder of the LH5 encoder for the following runs. TCompress never
  // changes it.
  Lh5MatchFinder lh5_match_finder = Lh5MatchFinder::kHashChains;

  // --- For the method routines ------------------------------------------

  // The next source byte; 0 and EndOfInput() at the end of the input.
  uint8_t ReadInputByte() {
    if (in_pos_ < in_fill_) return in_buf_[in_pos_++];
    return RefillInput();
  }
  bool EndOfInput() const { return end_of_input_; }

  // Up to n source bytes into dst, as n calls of ReadInputByte would take
  // them; answers the count (short only at the end of the input, which then
  // sets EndOfInput()).
  size_t ReadInputBlock(uint8_t* dst, size_t n);

  // The unread part of the input buffer, for decoders that take several
  // bytes at once; SkipInput(k) takes k <= InputAvailable() of them.
  const uint8_t* InputCursor() const { return in_buf_ + in_pos_; }
  size_t InputAvailable() const { return in_fill_ - in_pos_; }
  void SkipInput(size_t k) { in_pos_ += k; }

  // Appends one byte to the destination (raises EUnableToCompress when the
  // budget is spent).
  void WriteOutputByte(uint8_t b) {
    if (out_pos_ >= out_limit_) MakeRoomForOutput();
    out_buf_[out_pos_++] = b;
  }
  // Appends n bytes, as n calls of WriteOutputByte would.
  void WriteOutputBlock(const uint8_t* p, size_t n);

 private:
  uint8_t RefillInput();
  void MakeRoomForOutput();
  void FlushOutput();
  int Percentage(int64_t part, int64_t whole) const;

  ByteSource* source_ = nullptr;
  ByteSink* dest_ = nullptr;

  // Input: in_buf_[in_pos_, in_fill_) is still to be taken; those bytes are
  // already summed and unscrambled.
  uint8_t* in_buf_ = nullptr;
  size_t in_pos_ = 0;
  size_t in_fill_ = 0;
  int64_t in_remaining_ = 0;  // bytes still to be read from the source
  size_t chunk_size_ = kBufferSize;
  int64_t bytes_read_ = 0;   // for progress
  int64_t input_count_ = 0;  // bytes taken from the source in this run
  bool end_of_input_ = false;
  int reads_past_end_ = 0;
  bool limit_reads_past_end_ = false;

  // Output: out_buf_[0, out_pos_) is buffered, not yet scrambled or summed.
  // Invariant: out_limit_ = min(kBufferSize, budget_at_buffer_start_) so the
  // inline path never needs to look at the budget.
  uint8_t* out_buf_ = nullptr;
  size_t out_pos_ = 0;
  size_t out_limit_ = 0;
  int64_t budget_at_buffer_start_ = 0;
  int64_t written_ = 0;

  uint32_t sum_in_ = 0;
  uint32_t sum_out_ = 0;

  bool scramble_output_ = false;
  bool unscramble_input_ = false;
  uint8_t key_bytes_[4] = {0, 0, 0, 0};
  unsigned key_index_in_ = 0;
  unsigned key_index_out_ = 0;

  TShowProgressEvent progress_;
};

// Method routines. Each reads and writes only through the given state.
// The decoders stop once they have written output_size bytes.
void StoreCopy(TCompThreadSafety& s);
void RleEncode(TCompThreadSafety& s);
void RleDecode(TCompThreadSafety& s, int32_t output_size);
void LzhEncode(TCompThreadSafety& s);
void LzhDecode(TCompThreadSafety& s, int32_t output_size);
void Lh5Encode(TCompThreadSafety& s, Lh5MatchFinder finder = Lh5MatchFinder::kHashChains);
void Lh5Decode(TCompThreadSafety& s, int32_t output_size);

}  // namespace ps5x::archive
