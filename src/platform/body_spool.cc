#include "platform/body_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>

namespace ps5x::platform {

BodySpool::BodySpool(std::string target) : target_(std::move(target)), temp_(target_ + ".ps5x-part") {
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);  // the user's own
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
  if (fd_ < 0 || n == 0) return;
  {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    added_ += n;
    queued_.push_back({data, n});
  }
  cv_.notify_all();
}

void BodySpool::WriteLoop() {
  for (;;) {
    Block block;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return !queued_.empty() || closing_; });
      if (queued_.empty()) return;  // closing, and nothing left to write
      block = queued_.front();
      queued_.pop_front();
      writing_ = true;
    }
    bool ok = true;
    size_t done = 0;
    while (ok && done < block.size) {
      const ssize_t w = ::write(fd_, block.data + done, block.size - done);
      if (w > 0)
        done += size_t(w);
      else if (w < 0 && errno != EINTR)
        ok = false;
    }
    {
      std::lock_guard lock(mutex_);
      written_ += done;
      writing_ = false;
      if (!ok) {
        failed_ = true;
        queued_.clear();  // nothing more goes to a file that failed
      }
    }
    cv_.notify_all();
  }
}

void BodySpool::Drain() {
  if (fd_ < 0) return;
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return queued_.empty() && !writing_; });
}

bool BodySpool::Finish(size_t& bytes) {
  if (fd_ < 0) return false;
  Drain();
  std::lock_guard lock(mutex_);
  // Invariant: the writer never writes more than was added.
  assert(written_ <= added_);
  bytes = written_;
  return !failed_ && written_ == added_;
}

bool BodySpool::Commit() {
  if (fd_ < 0) return false;
  ::unlink(target_.c_str());
  committed_ = ::rename(temp_.c_str(), target_.c_str()) == 0;
  return committed_;
}

}  // namespace ps5x::platform
