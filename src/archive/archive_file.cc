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

// True while name still names the file that st describes.
bool StillNamed(const struct stat& st, const std::string& name) {
  struct stat now;
  return ::stat(name.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

}  // namespace

ArchiveFile::ArchiveFile(const std::string& name, Mode mode, mode_t fileMode) : name_(name) {
  OpenLocked(mode, fileMode);
}

// Every file is opened without waiting (O_NONBLOCK), so that a FIFO cannot
// block; the flag stays, since on a regular file it changes nothing.
void ArchiveFile::OpenLocked(Mode mode, mode_t fileMode) {
  int flags = O_RDONLY;
  switch (mode) {
    case Mode::kRead: flags = O_RDONLY; break;
    case Mode::kUpdate: flags = O_RDWR; break;
    case Mode::kOpenOrCreate: flags = O_RDWR | O_CREAT; break;
    case Mode::kInput: flags = O_RDONLY; break;
  }
  const bool archive = mode != Mode::kInput;
  for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
    fd_ = ::open(name_.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, fileMode);
    if (fd_ < 0) throw EFOpenError(name_, std::strerror(errno));
    if (archive && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      Close();
      if (err == EWOULDBLOCK) throw EArchiveBusy(name_);
      throw EFOpenError(name_, std::strerror(err));
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Close();
      if (archive) throw ENotAnArchive("not a regular file");
      throw EFOpenError(name_, "Not a regular file");
    }
    size_ = int64_t(st.st_size);
    // open's mode is cut by the umask, and an older file may be more open.
    if (mode == Mode::kOpenOrCreate && (st.st_mode & 0777 & ~fileMode) != 0)
      ::fchmod(fd_, st.st_mode & fileMode & 0777);
    // Nobody who honours the lock changes the file while we hold it; but a
    // writer may have renamed a new file into place while we waited.
    if (!archive || StillNamed(st, name_)) return;
    Close();
  }
  throw EArchiveBusy(name_);
}

void ArchiveFile::Close() {
  ::close(fd_);
  fd_ = -1;
}

ArchiveFile ArchiveFile::CreateTemporary(const std::string& beside, mode_t fileMode) {
  std::string base = beside;
  size_t slash = base.find_last_of('/');
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  return CreateUnique(base + ".$$$", fileMode);
}

ArchiveFile ArchiveFile::CreateUnique(const std::string& prefix, mode_t fileMode) {
  std::string name = prefix + "XXXXXX";
  ArchiveFile f;
  f.fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (f.fd_ < 0) throw EFOpenError(prefix, std::strerror(errno));
  f.name_ = name;
  ::fchmod(f.fd_, fileMode);
  ::flock(f.fd_, LOCK_EX | LOCK_NB);  // new and unique: nobody else holds it
  return f;
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(other.fd_),
      pos_(other.pos_),
      size_(other.size_),
      ahead_(std::move(other.ahead_)),
      ahead_size_(other.ahead_size_),
      ahead_at_(other.ahead_at_) {
  other.fd_ = -1;
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

size_t ArchiveFile::ReadAt(uint8_t* p, size_t n, int64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = ::pread(fd_, p + done, n - done, at + int64_t(done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;  // end of file, or unreadable from here on
    done += size_t(k);
  }
  return done;
}

size_t ArchiveFile::Read(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t done = 0;
  if (n < kSmallRead) {
    // Small reads (headers and names, one after another) come from a block
    // read ahead, not a system call each.
    if (pos_ < ahead_at_ || pos_ + int64_t(n) > ahead_at_ + int64_t(ahead_size_)) {
      if (!ahead_) ahead_ = std::make_unique<uint8_t[]>(kReadAhead);
      ahead_size_ = ReadAt(ahead_.get(), kReadAhead, pos_);
      ahead_at_ = pos_;
    }
    done = std::min(n, size_t(ahead_at_ + int64_t(ahead_size_) - pos_));
    std::memcpy(p, ahead_.get() + (pos_ - ahead_at_), done);
  } else {
    done = ReadAt(p, n, pos_);
  }
  pos_ += int64_t(done);
  return done;
}

void ArchiveFile::Write(const void* buf, size_t n) {
  ahead_size_ = 0;
  size_t done = 0;
  auto* p = static_cast<const uint8_t*>(buf);
  while (done < n) {
    ssize_t k = ::pwrite(fd_, p + done, n - done, pos_);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) throw EInsufficientDiskSpace();
    done += size_t(k);
    pos_ += k;
  }
  if (pos_ > size_) size_ = pos_;
}

void ArchiveFile::Truncate(int64_t size) {
  ahead_size_ = 0;
  if (::ftruncate(fd_, size) != 0) throw EInsufficientDiskSpace();
  size_ = size;
}

void ArchiveFile::CopyFrom(ArchiveFile& source, int64_t n) {
  ahead_size_ = 0;
  while (n > 0) {
    loff_t in = source.pos_, out = pos_;
    ssize_t k = ::copy_file_range(source.fd_, &in, fd_, &out, size_t(n), 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;  // not supported here, or the source ended: copy by hand
    source.pos_ = in;
    pos_ = out;
    if (pos_ > size_) size_ = pos_;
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
