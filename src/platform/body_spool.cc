#include "platform/body_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ps5x::platform {

BodySpool::BodySpool(std::string target) : target_(std::move(target)), temp_(target_ + ".ps5x-part") {
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  writer_ = std::thread([this] { WriteLoop(); });
}

BodySpool::~BodySpool() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && fd_ >= 0) ::unlink(temp_.c_str());
}

void BodySpool::Add(const char* data, size_t n) {
  if (fd_ < 0) return;
  added_ += n;
  while (n > 0) {
    if (!filling_) {
      std::unique_lock lock(mutex_);
      if (free_.empty() && chunks_made_ < kPoolChunks) {
        ++chunks_made_;
        free_.push_back(std::make_unique<Chunk>(Chunk{std::make_unique<char[]>(kChunk), 0}));
      }
      // The writer is a whole pool behind: wait for it (or for its failure).
      cv_.wait(lock, [&] { return !free_.empty() || failed_; });
      if (failed_) return;
      filling_ = std::move(free_.back());
      free_.pop_back();
      filling_->used = 0;
    }
    const size_t take = std::min(n, kChunk - filling_->used);
    std::memcpy(filling_->data.get() + filling_->used, data, take);
    filling_->used += take;
    data += take;
    n -= take;
    if (filling_->used == kChunk) Flush();
  }
}

void BodySpool::Flush() {
  if (!filling_) return;
  {
    std::lock_guard lock(mutex_);
    full_.push_back(std::move(filling_));
  }
  cv_.notify_all();
}

void BodySpool::WriteLoop() {
  for (;;) {
    std::unique_ptr<Chunk> chunk;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !full_.empty() || closing_; });
      if (full_.empty()) return;  // closing, and nothing left to write
      chunk = std::move(full_.front());
      full_.pop_front();
    }
    bool ok = true;
    for (size_t done = 0; ok && done < chunk->used;) {
      const ssize_t w = ::write(fd_, chunk->data.get() + done, chunk->used - done);
      if (w > 0)
        done += size_t(w);
      else if (w < 0 && errno != EINTR)
        ok = false;
    }
    {
      std::lock_guard lock(mutex_);
      if (ok)
        written_ += chunk->used;
      else
        failed_ = true;
      free_.push_back(std::move(chunk));
    }
    cv_.notify_all();
  }
}

bool BodySpool::Finish(size_t& bytes) {
  if (fd_ < 0) return false;
  Flush();
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return (full_.empty() && written_ == added_) || failed_; });
  // Invariant: the writer never writes more than was added.
  assert(written_ <= added_);
  bytes = written_;
  return !failed_;
}

bool BodySpool::Commit() {
  if (fd_ < 0) return false;
  ::unlink(target_.c_str());
  committed_ = ::rename(temp_.c_str(), target_.c_str()) == 0;
  return committed_;
}

}  // namespace ps5x::platform
