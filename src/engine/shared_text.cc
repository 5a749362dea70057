#include "engine/shared_text.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace ps5x::engine {

void SharedText::MakeBlock(std::string text) {
  block_ = new Block;
  block_->bytes = std::move(text);
  data_ = block_->bytes.data();
  size_ = block_->bytes.size();
}

void SharedText::Release() noexcept {
  // The last value to let go frees the buffer; acquire-release so that every
  // other value's reads of the bytes come before the delete.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
  block_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

std::string SharedText::TakeShared() {
  std::string out;
  if (Sole() && data_ == block_->bytes.data() && size_ == block_->bytes.size())
    out = std::move(block_->bytes);
  else
    out.assign(data_, size_);
  Release();
  return out;
}

SharedText SharedText::Sub(size_t pos, size_t count) const {
  const std::string_view all = View();
  if (pos >= all.size()) return {};
  const std::string_view part = all.substr(pos, count);
  if (block_ && part.size() > kOwnedLimit && part.size() >= block_->bytes.size() / kPinRatio) {
    SharedText shared(*this);
    shared.data_ = part.data();
    shared.size_ = part.size();
    return shared;
  }
  return SharedText(part);
}

void SharedText::Append(std::string_view more) {
  if (more.empty()) return;
  if (!block_) {
    if (own_.size() + more.size() <= kOwnedLimit) {
      own_.append(more);
      return;
    }
    // Grows into a buffer of its own; the string keeps its spare capacity
    // for the appends that usually follow.
    std::string bytes;
    bytes.reserve(std::max(2 * (own_.size() + more.size()), 2 * kOwnedLimit));
    bytes.append(own_);
    bytes.append(more);
    *this = SharedText(std::move(bytes));
    return;
  }
  std::string& bytes = block_->bytes;
  if (Sole() && data_ + size_ == bytes.data() + bytes.size()) {
    // Only this value sees the buffer, and the new bytes go after its range:
    // nothing else can notice. The string may move its bytes (more may be
    // among them; std::string::append copes with that).
    const size_t offset = size_t(data_ - bytes.data());
    bytes.append(more);
    data_ = bytes.data() + offset;
    size_ += more.size();
    return;
  }
  std::string fresh;
  fresh.reserve(2 * (size_ + more.size()));
  fresh.append(data_, size_);
  fresh.append(more);
  *this = SharedText(std::move(fresh));
}

SharedText Copy(const SharedText& s, int64_t start, int64_t count) {
  if (start < 1) start = 1;
  if (count <= 0 || start > int64_t(s.size())) return {};
  return s.Sub(size_t(start - 1), size_t(count));
}

SharedText CopyFrom(const SharedText& s, int64_t start) {
  if (start < 1) start = 1;
  if (start > int64_t(s.size())) return {};
  return s.Sub(size_t(start - 1));
}

}  // namespace ps5x::engine
