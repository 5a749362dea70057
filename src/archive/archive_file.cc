#include "archive/archive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/errors.h"

namespace ps5x::archive {

ArchiveFile::ArchiveFile(const std::string& name, Mode mode) : name_(name) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::kRead: flags |= O_RDONLY; break;
    case Mode::kUpdate: flags |= O_RDWR; break;
    case Mode::kCreate: flags |= O_RDWR | O_CREAT; break;
  }
  fd_ = ::open(name.c_str(), flags, 0644);
  if (fd_ < 0) throw EFOpenError(name, std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw EFOpenError(name, err == EWOULDBLOCK ? "The file is in use by another operation"
                                               : std::strerror(err));
  }
  // Emptied only once the lock is ours, never under another operation.
  if (mode == Mode::kCreate && ::ftruncate(fd_, 0) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw EFOpenError(name, std::strerror(err));
  }
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

int64_t ArchiveFile::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  return int64_t(st.st_size);
}

size_t ArchiveFile::Read(void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(buf);
  while (done < n) {
    ssize_t k = ::pread(fd_, p + done, n - done, pos_);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;  // end of file, or unreadable from here on
    done += size_t(k);
    pos_ += k;
  }
  return done;
}

void ArchiveFile::Write(const void* buf, size_t n) {
  size_t done = 0;
  auto* p = static_cast<const uint8_t*>(buf);
  while (done < n) {
    ssize_t k = ::pwrite(fd_, p + done, n - done, pos_);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) throw EInsufficientDiskSpace();
    done += size_t(k);
    pos_ += k;
  }
}

void ArchiveFile::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) {
    // Best effort: the archive header still describes the old entries.
  }
}

}  // namespace ps5x::archive
