#include "archive/coder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "archive/errors.h"

namespace ps5x::archive {

size_t StringSource::Read(uint8_t* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

namespace {

uint32_t ByteSum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

// XORs p[0..n) with the key bytes, continuing at *index.
void Scramble(uint8_t* p, size_t n, const uint8_t key[4], unsigned* index) {
  unsigned k = *index;
  for (size_t i = 0; i < n; ++i) {
    p[i] ^= key[k];
    k = (k + 1) & 3;
  }
  *index = k;
}

}  // namespace

int TCompThreadSafety::Percentage(int64_t part, int64_t whole) const {
  if (whole <= 0) return 0;
  if (whole <= 100000) return int(part * 100 / whole);
  return int(part / (whole / 100));
}

int32_t TCompThreadSafety::RunCoder(ByteSink& dest, ByteSource& source, bool expand, bool unscramble, int method,
                                    int32_t input_size, int32_t output_size, int32_t key, uint32_t* sum) {
  progress_ = on_show_progress;
  if (progress_) {
    int percent = 0;
    progress_(percent);
    if (percent == -1) {
      if (sum) *sum = 0;
      return 0;
    }
  }

  // Both buffers are freed on every way out; buffered output is written only
  // on the normal path.
  auto in_buf = std::make_unique<uint8_t[]>(kBufferSize);
  auto out_buf = std::make_unique<uint8_t[]>(kBufferSize);
  source_ = &source;
  dest_ = &dest;
  in_buf_ = in_buf.get();
  out_buf_ = out_buf.get();
  struct Detach {
    TCompThreadSafety* s;
    ~Detach() {
      s->in_buf_ = s->out_buf_ = nullptr;
      s->source_ = nullptr;
      s->dest_ = nullptr;
      s->in_pos_ = s->in_fill_ = s->out_pos_ = s->out_limit_ = 0;
    }
  } detach{this};

  end_of_input_ = false;
  in_pos_ = in_fill_ = 0;
  in_remaining_ = std::max<int32_t>(input_size, 0);
  chunk_size_ = kBufferSize;
  sum_in_ = sum_out_ = 0;
  bytes_read_ = 0;
  input_count_ = 0;
  reads_past_end_ = 0;
  limit_reads_past_end_ = expand && (method == kMethodLzh || method == kMethodLh5);

  budget_at_buffer_start_ = expand ? std::numeric_limits<int32_t>::max() : std::max<int32_t>(input_size, 0);
  out_pos_ = 0;
  out_limit_ = size_t(std::min<int64_t>(kBufferSize, budget_at_buffer_start_));

  scramble_output_ = !expand && key != 0;
  unscramble_input_ = expand && key != 0 && unscramble;
  uint32_t ukey = uint32_t(key);
  for (int i = 0; i < 4; ++i) key_bytes_[i] = uint8_t(ukey >> (8 * i));
  key_index_in_ = key_index_out_ = 0;
  written_ = 0;

  switch (method) {
    case kMethodStored: StoreCopy(*this); break;
    case kMethodRle: expand ? RleDecode(*this, output_size) : RleEncode(*this); break;
    case kMethodLzh: expand ? LzhDecode(*this, output_size) : LzhEncode(*this); break;
    case kMethodLh5: expand ? Lh5Decode(*this, output_size) : Lh5Encode(*this, lh5_match_finder); break;
    default: break;
  }

  FlushOutput();
  if (sum) *sum = expand ? sum_out_ : sum_in_;

  if (progress_) {
    int percent = 100;
    progress_(percent);
  }
  return int32_t(written_);
}

uint8_t TCompThreadSafety::RefillInput() {
  end_of_input_ = true;
  in_pos_ = in_fill_ = 0;
  size_t got = 0;
  if (in_remaining_ > 0) {
    if (int64_t(chunk_size_) > in_remaining_) chunk_size_ = size_t(in_remaining_);
    got = source_->Read(in_buf_, chunk_size_);
    in_remaining_ -= int64_t(got);
  }
  if (got == 0) {
    // Past the end: decoders read zero bits from here on, but only so far.
    if (limit_reads_past_end_ && ++reads_past_end_ > kMaxReadsPastEnd) throw ETruncatedData();
    return 0;
  }
  if (progress_) {
    bytes_read_ += int64_t(got);
    int percent = Percentage(bytes_read_, bytes_read_ + in_remaining_);
    progress_(percent);
    // Cancelled: the chunk stays unread and the method ends as at its end.
    if (percent == -1) return 0;
  }
  end_of_input_ = false;
  // The sum is of the bytes as read, before unscrambling. A chunk is summed
  // whole when it arrives: the encoders take every byte up to the end of
  // their input, so this equals summing byte by byte as they are taken.
  sum_in_ += ByteSum(in_buf_, got);
  input_count_ += int64_t(got);
  if (unscramble_input_) Scramble(in_buf_, got, key_bytes_, &key_index_in_);
  in_fill_ = got;
  in_pos_ = 1;
  return in_buf_[0];
}

size_t TCompThreadSafety::ReadInputBlock(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (in_pos_ == in_fill_) {
      uint8_t c = RefillInput();
      if (end_of_input_) break;
      dst[done++] = c;
      continue;
    }
    size_t k = std::min(n - done, in_fill_ - in_pos_);
    std::memcpy(dst + done, in_buf_ + in_pos_, k);
    in_pos_ += k;
    done += k;
  }
  return done;
}

void TCompThreadSafety::MakeRoomForOutput() {
  if (int64_t(out_pos_) >= budget_at_buffer_start_) throw EUnableToCompress();
  FlushOutput();  // buffer full with budget left
}

void TCompThreadSafety::WriteOutputBlock(const uint8_t* p, size_t n) {
  if (!scramble_output_ && out_pos_ == 0 && int64_t(n) <= budget_at_buffer_start_) {
    // Straight through: nothing buffered to keep in order, nothing to change.
    sum_out_ += ByteSum(p, n);
    dest_->Write(p, n);
    written_ += int64_t(n);
    budget_at_buffer_start_ -= int64_t(n);
    out_limit_ = size_t(std::clamp<int64_t>(budget_at_buffer_start_, 0, kBufferSize));
    return;
  }
  while (n > 0) {
    if (out_pos_ >= out_limit_) MakeRoomForOutput();
    size_t k = std::min(n, out_limit_ - out_pos_);
    std::memcpy(out_buf_ + out_pos_, p, k);
    out_pos_ += k;
    p += k;
    n -= k;
  }
}

void TCompThreadSafety::FlushOutput() {
  if (out_pos_ == 0) return;
  if (scramble_output_) Scramble(out_buf_, out_pos_, key_bytes_, &key_index_out_);
  sum_out_ += ByteSum(out_buf_, out_pos_);  // after scrambling
  dest_->Write(out_buf_, out_pos_);
  written_ += int64_t(out_pos_);
  budget_at_buffer_start_ -= int64_t(out_pos_);
  out_pos_ = 0;
  out_limit_ = size_t(std::clamp<int64_t>(budget_at_buffer_start_, 0, kBufferSize));
}

}  // namespace ps5x::archive
