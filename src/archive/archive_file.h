// An archive file held open with an exclusive advisory lock.
//
// The archive operations open a file "denying all other access": here an
// exclusive flock() taken without waiting, so that a second operation on the
// same archive while one is running (in this process or another) fails with
// EFOpenError instead of reading a half-written file. Readers lock too.
// The lock goes with the descriptor, which the destructor closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive/coder.h"

namespace ps5x::archive {

class ArchiveFile {
 public:
  enum class Mode {
    kRead,     // existing file, read only
    kUpdate,   // existing file, read and write
    kCreate,   // created or emptied, read and write
  };

  // Opens and locks; raises EFOpenError naming the file on any failure.
  ArchiveFile(const std::string& name, Mode mode);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  const std::string& name() const { return name_; }
  int64_t Size() const;
  int64_t Position() const { return pos_; }
  void Seek(int64_t pos) { pos_ = pos; }
  // Reads up to n bytes at the position; answers the count (short at the end).
  size_t Read(void* buf, size_t n);
  // Writes all n bytes at the position; raises EInsufficientDiskSpace.
  void Write(const void* buf, size_t n);
  // Cuts the file to `size` bytes (best effort, used to undo a failed add).
  void Truncate(int64_t size);

 private:
  std::string name_;
  int fd_ = -1;
  int64_t pos_ = 0;
};

// Coder ends reading and writing an ArchiveFile at its position.
class FileSource : public ByteSource {
 public:
  explicit FileSource(ArchiveFile& f) : f_(f) {}
  size_t Read(uint8_t* buf, size_t n) override { return f_.Read(buf, n); }

 private:
  ArchiveFile& f_;
};

class FileSink : public ByteSink {
 public:
  explicit FileSink(ArchiveFile& f) : f_(f) {}
  void Write(const uint8_t* buf, size_t n) override { f_.Write(buf, n); }

 private:
  ArchiveFile& f_;
};

}  // namespace ps5x::archive
