// BodySpool: writes a download to a temporary file beside its target on a
// thread of its own while the body arrives, so that saving a large body costs
// little once the body is complete (the HTTP client's SpoolBodyTo).
//
// The owning thread hands every block to Add() (copied into a small pool of
// reused chunks; Add blocks while the writer is a whole pool behind). Only a
// body its owner decides to keep is put in place, with Commit(); anything
// else is thrown away: a spool that is destroyed without Commit() removes its
// file, also after a write failed part of the way. Used by one thread; the
// writer thread is its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ps5x::platform {

class BodySpool {
 public:
  // Opens "<target>.ps5x-part". Ok() is false when it cannot be created (the
  // caller then saves the body the plain way, and meets the same failure).
  explicit BodySpool(std::string target);
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const std::string& Target() const { return target_; }
  // The temporary file the body goes to.
  const std::string& TempPath() const { return temp_; }
  void Add(const char* data, size_t n);
  // Waits until everything added is in the file. True when every byte got
  // there; `bytes` is then the number written.
  bool Finish(size_t& bytes);
  // Replaces the target with the spooled file (after Finish). False when that
  // fails; the spooled file is then gone too.
  bool Commit();

 private:
  static constexpr size_t kChunk = size_t(1) << 20;
  static constexpr size_t kPoolChunks = 8;
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t used = 0;
  };
  void WriteLoop();
  void Flush();  // hands the chunk being filled to the writer

  std::string target_;
  std::string temp_;
  int fd_ = -1;
  std::unique_ptr<Chunk> filling_;  // machine thread only
  size_t added_ = 0;                // machine thread only

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Chunk>> full_;   // guarded by mutex_
  std::vector<std::unique_ptr<Chunk>> free_;  // guarded by mutex_
  size_t chunks_made_ = 0;                    // guarded by mutex_
  size_t written_ = 0;                        // guarded by mutex_
  bool failed_ = false;                       // guarded by mutex_
  bool closing_ = false;                      // guarded by mutex_
  bool committed_ = false;
  std::thread writer_;
};

}  // namespace ps5x::platform
