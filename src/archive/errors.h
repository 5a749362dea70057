// The archive component's exceptions.
//
// The archive code reports every failure by throwing one of these; the
// repository above catches ECompressError (the common base) and reports the
// resource as unreadable. Each class carries only its message; the messages
// below are part of the product's behaviour (they reach the activity log and
// the ps5x-pak tool's standard error) and must not change.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace ps5x::archive {

// Base of every archive exception: a message and nothing else.
class ECompressError : public std::exception {
 public:
  explicit ECompressError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

#define PS5X_ARCHIVE_ERROR(Name, Text) \
  class Name : public ECompressError { \
   public:                             \
    Name() : ECompressError(Text) {}   \
  };

// The archive does not start with the "SPIS" 0x1A signature.
PS5X_ARCHIVE_ERROR(EInvalidHeader, "Can't recognize compressed file header")
// The archive header's type byte is not 1 (caMulti).
PS5X_ARCHIVE_ERROR(EInvalidHeaderArchiveType, "Archive type must be caMulti")
// A locked entry read without a key, or with the wrong one.
PS5X_ARCHIVE_ERROR(EInvalidKey, "File locked -- valid key required")
// An unlocked entry whose data does not match its checksum.
PS5X_ARCHIVE_ERROR(EBadChecksum, "Bad checksum during expansion -- data may be invalid")
// A write to the archive failed while an entry was being added.
PS5X_ARCHIVE_ERROR(EInsufficientDiskSpace, "Disk protected or full during compression")
// The compressed form would be longer than the input; the entry is stored
// instead. Never leaves TCompress (WriteEntry catches it).
PS5X_ARCHIVE_ERROR(EUnableToCompress, "Could not compress data, will store instead")
// An LH5 block whose code tables are malformed.
PS5X_ARCHIVE_ERROR(ELZHBadDecodeTable, "Bad decode table in archive!")
// An entry header whose sizes cannot be right: negative, or data running past
// the end of the file. Ends the scan instead of walking off into the file.
PS5X_ARCHIVE_ERROR(EInvalidEntryHeader, "Damaged entry header in archive")
// Compressed data that ended long before the decoder had produced the entry's
// size. Raised by RunCoder for the LZH and LH5 decoders; TCompress turns it into
// the checksum failure (EBadChecksum or EInvalidKey) that damaged data gets.
PS5X_ARCHIVE_ERROR(ETruncatedData, "Compressed data ends early")
// The archive header's TotalSize does not fit its entries (0 or negative while
// entries follow, or smaller than the first entry), or an archive checked
// whole by TestArchive does not end where its entries end.
PS5X_ARCHIVE_ERROR(EBadTotalSize, "Damaged archive header: TotalSize does not fit the entries")
// Expanding an entry name would give more than kMaxEntrySize (256 MiB) in
// all, every entry of the name counted: a decompression bomb or a damaged
// header. Raised before anything is expanded.
PS5X_ARCHIVE_ERROR(EExpansionTooLarge, "Entry expands to more than 256 MiB -- data may be invalid")

#undef PS5X_ARCHIVE_ERROR

// The method id in an archive header is none of the known ones.
class EUnrecognizedCompressionMethod : public ECompressError {
 public:
  explicit EUnrecognizedCompressionMethod(const std::string& id)
      : ECompressError("Unrecognized compression method: \"" + id + "\" in header") {}
};

// A file that cannot be opened, created or locked (another operation holds
// the archive, the folder is missing, no permission). The message names the
// file.
class EFOpenError : public ECompressError {
 public:
  explicit EFOpenError(const std::string& file_name, const std::string& reason = "")
      : ECompressError("Cannot open file \"" + file_name + "\"" + (reason.empty() ? std::string() : ". " + reason)) {}
};

// The archive is locked by another operation (in this process or another).
class EArchiveBusy : public EFOpenError {
 public:
  explicit EArchiveBusy(const std::string& file_name)
      : EFOpenError(file_name, "The file is in use by another operation") {}
};

// A file given as an archive that cannot be one: not a regular file (a
// FIFO, a device such as /dev/zero, a folder), or one that does not begin
// with the archive signature where the caller asks for an archive.
class ENotAnArchive : public ECompressError {
 public:
  explicit ENotAnArchive(const std::string& reason) : ECompressError("Not an archive: " + reason) {}
};

// A rewritten archive could not be renamed into place. The archive is left
// as it was; the rewritten copy is removed.
class EArchiveNotReplaced : public ECompressError {
 public:
  EArchiveNotReplaced(const std::string& file_name, const std::string& reason)
      : ECompressError("Cannot replace \"" + file_name + "\" (" + reason + "); the archive is unchanged") {}
};

}  // namespace ps5x::archive
