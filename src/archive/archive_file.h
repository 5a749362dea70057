// Files as the archive operations use them: archives held open with an
// exclusive lock, temporary archives made beside them, and plain input files.
//
// LOCKING. The archive operations open an archive "denying all other access":
// here an exclusive flock() taken without waiting, so that a second operation
// on the same archive while one is running (in this process or another)
// fails with EFOpenError instead of reading a half-written file. Readers lock
// too. Once the lock is taken the file's name is looked up again: when it no
// longer names the file that was locked (a rewrite renamed a new archive into
// place meanwhile), the new file is opened and locked instead, so a lock is
// always on the file that the name stands for. The lock goes with the
// descriptor, which the destructor closes.
//
// REGULAR FILES ONLY. Every file is opened without waiting (a FIFO would
// otherwise block the open) and refused unless it is a regular file: an
// archive with ENotAnArchive, an input file with EFOpenError.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/coder.h"

namespace ps5x::archive {

class ArchiveFile {
 public:
  enum class Mode {
    kRead,          // existing archive, read only, locked
    kUpdate,        // existing archive, read and write, locked
    kOpenOrCreate,  // archive created when missing (never emptied), locked
    kInput,         // any existing regular file, read only, not locked
  };

  // Opens (and locks); raises EFOpenError naming the file, or ENotAnArchive.
  // kOpenOrCreate makes a missing file with the permission bits fileMode and
  // narrows an existing one's bits to fileMode (never widens them).
  ArchiveFile(const std::string& name, Mode mode, mode_t fileMode = kDefaultFileMode);
  // A new, empty, locked file with a unique name in the folder of `beside`:
  // its name with the extension replaced by ".$$$" and six random characters.
  static ArchiveFile CreateTemporary(const std::string& beside, mode_t fileMode = kDefaultFileMode);
  // A new, empty, locked file named prefix followed by six random characters.
  static ArchiveFile CreateUnique(const std::string& prefix, mode_t fileMode = kDefaultFileMode);
  static constexpr mode_t kDefaultFileMode = 0644;

  ~ArchiveFile();
  ArchiveFile(ArchiveFile&& other) noexcept;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ArchiveFile& operator=(ArchiveFile&&) = delete;

  const std::string& name() const { return name_; }
  // The file's size, known since the open and kept by this object's writes:
  // nobody else changes a locked file (temporary files are new and unique).
  int64_t Size() const { return size_; }
  int64_t Position() const { return pos_; }
  void Seek(int64_t pos) { pos_ = pos; }
  // Reads up to n bytes at the position; answers the count (short at the end).
  size_t Read(void* buf, size_t n);
  // Writes all n bytes at the position; raises EInsufficientDiskSpace.
  void Write(const void* buf, size_t n);
  // Cuts the file to `size` bytes; raises EInsufficientDiskSpace.
  void Truncate(int64_t size);
  // Copies n bytes from source's position to this file's position (in the
  // kernel where it can); both positions advance. Raises
  // EInsufficientDiskSpace when writing fails, EInvalidEntryHeader when the
  // source ends early.
  void CopyFrom(ArchiveFile& source, int64_t n);

  // Puts this (temporary) file in the place of `target` with one rename(),
  // keeping it open. The caller holds target's lock, so nobody works on the
  // old file meanwhile. Raises EArchiveNotReplaced when the rename fails;
  // target is then untouched.
  void RenameOver(const std::string& target);
  // Removes this (temporary) file by name; it stays open until destroyed.
  void Remove();

 private:
  ArchiveFile() = default;
  void OpenLocked(Mode mode, mode_t fileMode);
  void Close();
  size_t ReadAt(uint8_t* p, size_t n, int64_t at);

  static constexpr size_t kReadAhead = 64 * 1024;
  static constexpr size_t kSmallRead = 4096;  // reads below this come from the read-ahead

  std::string name_;
  int fd_ = -1;
  int64_t pos_ = 0;
  int64_t size_ = 0;
  // Bytes read ahead from ahead_at_ on; dropped by every change to the file.
  std::unique_ptr<uint8_t[]> ahead_;
  size_t ahead_size_ = 0;
  int64_t ahead_at_ = 0;
};

// Coder ends reading and writing an ArchiveFile at its position. The source
// goes back to where it started on Rewind.
class FileSource : public ByteSource {
 public:
  explicit FileSource(ArchiveFile& f) : f_(f), start_(f.Position()) {}
  size_t Read(uint8_t* buf, size_t n) override { return f_.Read(buf, n); }
  bool Rewind() override {
    f_.Seek(start_);
    return true;
  }

 private:
  ArchiveFile& f_;
  int64_t start_;
};

class FileSink : public ByteSink {
 public:
  explicit FileSink(ArchiveFile& f) : f_(f) {}
  void Write(const uint8_t* buf, size_t n) override { f_.Write(buf, n); }

 private:
  ArchiveFile& f_;
};

}  // namespace ps5x::archive
