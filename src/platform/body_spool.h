// BodySpool: writes a download to a temporary file beside its target on a
// thread of its own while the body arrives, so that saving a large body costs
// little once the body is complete (the HTTP client's SpoolBodyTo).
//
// The owning thread hands over blocks of the body as they arrive; the writer
// writes them straight from where they lie (no copy), so a block must stay in
// place and unchanged until the spool has drained (Drain, Finish) or ends.
// The HTTP client's body buffer satisfies that: it only moves when it grows
// past its reserved room, and the client drains the spool first.
//
// Only a body its owner decides to keep is put in place, with Commit();
// anything else is thrown away: a spool that is destroyed without Commit()
// removes its file, also after a write failed part of the way. Used by one
// thread; the writer thread is its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace ps5x::platform {

class BodySpool {
 public:
  // Opens "<target>.ps5x-part". Ok() is false when it cannot be created (the
  // caller then saves the body the plain way, and meets the same failure).
  explicit BodySpool(std::string target);
  ~BodySpool();  // waits for the writer; removes the file unless committed
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const std::string& Target() const { return target_; }
  // The temporary file the body goes to.
  const std::string& TempPath() const { return temp_; }

  // Queues n bytes at data for writing, after the blocks queued before. The
  // bytes must stay in place until the spool has drained. Nothing after a
  // write has failed.
  void Add(const char* data, size_t n);
  // Waits until every queued block is in the file (or the writing failed).
  void Drain();
  // Drain, then true when every byte got there; `bytes` is the number written.
  bool Finish(size_t& bytes);
  // Replaces the target with the spooled file (after Finish). False when that
  // fails; the spooled file is then gone too.
  bool Commit();

 private:
  struct Block {
    const char* data;
    size_t size;
  };
  void WriteLoop();

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  size_t added_ = 0;  // owning thread only

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block> queued_;  // guarded by mutex_
  bool writing_ = false;      // guarded by mutex_: the writer holds a block
  size_t written_ = 0;        // guarded by mutex_
  bool failed_ = false;       // guarded by mutex_
  bool closing_ = false;      // guarded by mutex_
  bool committed_ = false;
  std::thread writer_;
};

}  // namespace ps5x::platform
