#include "archive/archive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/errors.h"

namespace ps5x::archive {

namespace {

// How often a lock is taken again when the name has moved on to a new file
// meanwhile (each time a writer renamed a rewritten archive into place).
constexpr int kMaxLockAttempts = 8;

// Opened without waiting (O_NONBLOCK), so that a FIFO cannot block; the flag
// is cleared again once the file is known to be a regular one.
int OpenRegular(const std::string& name, int flags, bool archive) {
  int fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) throw EFOpenError(name, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (archive) throw ENotAnArchive("not a regular file");
    throw EFOpenError(name, "Not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool SameFile(int fd, const std::string& name) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(name.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

ArchiveFile::ArchiveFile(const std::string& name, Mode mode) : name_(name) { OpenLocked(mode); }

void ArchiveFile::OpenLocked(Mode mode) {
  int flags = O_RDONLY;
  switch (mode) {
    case Mode::kRead: flags = O_RDONLY; break;
    case Mode::kUpdate: flags = O_RDWR; break;
    case Mode::kOpenOrCreate: flags = O_RDWR | O_CREAT; break;
    case Mode::kInput: flags = O_RDONLY; break;
  }
  if (mode == Mode::kInput) {
    fd_ = OpenRegular(name_, flags, false);
    return;
  }
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    fd_ = OpenRegular(name_, flags, true);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (err == EWOULDBLOCK) throw EArchiveBusy(name_);
      throw EFOpenError(name_, std::strerror(err));
    }
    if (SameFile(fd_, name_)) return;
    ::close(fd_);  // replaced while we waited for the lock: take the new one
    fd_ = -1;
  }
  throw EArchiveBusy(name_);
}

ArchiveFile ArchiveFile::CreateTemporary(const std::string& beside) {
  std::string base = beside;
  size_t slash = base.find_last_of('/');
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  return CreateUnique(base + ".$$$");
}

ArchiveFile ArchiveFile::CreateUnique(const std::string& prefix) {
  std::string name = prefix + "XXXXXX";
  ArchiveFile f;
  f.fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (f.fd_ < 0) throw EFOpenError(prefix, std::strerror(errno));
  f.name_ = name;
  ::fchmod(f.fd_, 0644);
  ::flock(f.fd_, LOCK_EX | LOCK_NB);  // new and unique: nobody else holds it
  return f;
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : name_(std::move(other.name_)), fd_(other.fd_), pos_(other.pos_) {
  other.fd_ = -1;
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
  if (::ftruncate(fd_, size) != 0) throw EInsufficientDiskSpace();
}

void ArchiveFile::CopyFrom(ArchiveFile& source, int64_t n) {
  while (n > 0) {
    loff_t in = source.pos_, out = pos_;
    ssize_t k = ::copy_file_range(source.fd_, &in, fd_, &out, size_t(n), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;  // not supported here, or the source ended: copy by hand
    source.pos_ = in;
    pos_ = out;
    n -= k;
  }
  if (n <= 0) return;
  constexpr size_t kChunk = 256 * 1024;
  std::string buf(size_t(std::min<int64_t>(n, kChunk)), '\0');
  while (n > 0) {
    size_t got = source.Read(buf.data(), size_t(std::min<int64_t>(n, int64_t(buf.size()))));
    if (got == 0) throw EInvalidEntryHeader();
    Write(buf.data(), got);
    n -= int64_t(got);
  }
}

void ArchiveFile::RenameOver(const std::string& target) {
  if (std::rename(name_.c_str(), target.c_str()) != 0) {
    throw EArchiveNotReplaced(target, std::strerror(errno));
  }
  name_ = target;
}

void ArchiveFile::Remove() { ::unlink(name_.c_str()); }

}  // namespace ps5x::archive
