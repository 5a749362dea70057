// TCompress: reads and writes .pak archives.
//
// FILE LAYOUT. All integers little-endian; an archive is one archive header
// and then its entries back to back, in the order they were added:
//
//   Archive header, 21 bytes
//   OFFSET SIZE  FIELD
//    0      5    signature "SPIS" 0x1A
//    5      3    MethodId: "NON", "RLE", "LZH", "CUS" or "LH5"; the method
//                asked for when the archive was created, then left as found
//    8      4    TotalSize (int32): sum of UncompressedSize over the entries
//   12      1    ArchiveType: 1 (caMulti); anything else is rejected
//   13      4    reserved, 0
//   17      4    LockFlag: 2 when created with a positive Key, else 0
//
//   Entry: a 25-byte header, the name, then CompressedSize data bytes
//   OFFSET SIZE  FIELD
//    0      2    NameLength (int16)
//    2      4    Reserved32, written 0
//    6      2    Reserved16, written 0
//    8      4    UncompressedSize (int32)
//   12      4    CompressedSize (int32): data bytes after the name
//   16      1    MethodNumber 0..4 (NON, RLE, LZH, CUS, LH5)
//   17      4    Checksum: 32-bit sum of the uncompressed bytes, plus Key
//   21      4    LockFlag: 2 = written with a key (data scrambled), else 0
//   25      N    name, 8-bit, no terminator
//   25+N    C    data: the method's output, XORed with the key bytes
//                k0 k1 k2 k3 (Key little-endian) in turn from k0 when the
//                entry was written with Key != 0
//
// KEY. Every archive the program writes uses kProgramKey, so every entry is
// locked; a locked entry reads back only with the same Key. Entries written
// without a key read with any key.
//
// THREADING AND LOCKING. A TCompress is used by one thread at a time. Each
// operation opens the archive with an exclusive advisory lock (see
// archive_file.h) and closes it before returning, so a second simultaneous
// operation on the same archive fails with EFOpenError; callers that share
// archives serialise their operations.
//
// ERRORS. Every failure raises an exception derived from ECompressError
// (errors.h); no operation returns an error code.
//
// FOR THE REPOSITORY. Typical use, one TCompress per operation:
//   TCompress c(kProgramKey);
//   std::vector<std::string> names = c.ListNames("html.pak");
//   std::string page = c.ExpandEntry("html.pak", "launch.html");  // any case
//   c.DeleteEntries("html.pak", {"launch.html"});   // when the archive exists
//   c.AddStreamEntry("html.pak", bytes, kMethodLh5, "launch.html");
// Entries are never replaced in place: writing a resource is a delete of the
// name followed by an add.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/coder.h"
#include "archive/errors.h"

namespace ps5x::archive {

// The program's Key: set on every TCompress the program makes, and the
// default of the ps5x-pak tool. Bytes k0..k3 spell "PS5X".
inline constexpr int32_t kProgramKey = 0x58355350;

inline constexpr int kArchiveHeaderSize = 21;
inline constexpr int kEntryHeaderSize = 25;
inline constexpr int kMaxNameLength = 32767;
// The largest entry (uncompressed) this program writes or reads. The format
// allows 2 GiB, but an entry header claiming more than this is taken as
// damaged: a few bytes of LH5 data can decode to many megabytes, so the
// size in the header is the only bound on what a damaged entry makes.
inline constexpr int32_t kMaxEntrySize = 256 * 1024 * 1024;
inline constexpr uint8_t kArchiveTypeMulti = 1;  // caMulti
inline constexpr int32_t kLocked = 2;            // LockFlag of keyed entries

// The 21-byte archive header.
struct TArchiveHeader {
  std::string MethodId = "LH5";  // 3 bytes
  int32_t TotalSize = 0;
  uint8_t ArchiveType = kArchiveTypeMulti;
  int32_t LockFlag = 0;
};

// The 25-byte entry header.
struct TEntryHeader {
  int16_t NameLength = 0;
  int32_t Reserved32 = 0;
  uint16_t Reserved16 = 0;
  int32_t UncompressedSize = 0;
  int32_t CompressedSize = 0;
  uint8_t MethodNumber = 0;
  int32_t Checksum = 0;
  int32_t LockFlag = 0;
};

// One listed entry. The listing (a vector) owns its entries; there is nothing
// to free.
struct TCompressedFileInfo {
  std::string Name;
  int32_t Reserved32 = 0;
  uint16_t Reserved16 = 0;
  int32_t UncompressedSize = 0;
  int32_t CompressedSize = 0;
  uint8_t MethodNumber = 0;
  int32_t Checksum = 0;
  int32_t HeaderPosition = 0;  // file offset of the entry's 25-byte header
  bool Locked = false;         // LockFlag > 0
};

// Mode passed to OnCheckFile.
enum class TCProcessMode { cmCompress = 0, cmExpand = 1, cmDelete = 2 };

// Hooks for method 3 "CUS" and for the operations; none is needed by the
// program itself.
//   OnCompress: code `source` into `dest`; may change compress_id; sets
//     output_size (bytes appended to dest) and checksum (before the Key).
//   OnExpand: decode `source` (exactly the entry's data) into dest; sets the
//     checksum it computed.
using TCompressEvent = std::function<void(std::string& dest, std::string_view source,
                                          std::string& compress_id, int32_t& output_size,
                                          int32_t& checksum)>;
using TExpandEvent = std::function<void(std::string& dest, std::string_view source,
                                        int32_t source_size, int32_t dest_size,
                                        const std::string& compress_id, int32_t& checksum)>;
//   OnCheckFile (delete): set file_path to "" to drop the name, to "*" to drop
//     it and every later name; anything else keeps the name.
using TFilenameCheckEvent = std::function<void(std::string& file_path, TCProcessMode mode)>;
//   OnRecognize: set recognized for an unknown method id to treat it as "CUS".
using TRecognizeEvent = std::function<void(const std::string& compress_id, bool& recognized)>;

// The 3-letter id of a method number 0..4; raises
// EUnrecognizedCompressionMethod for any other number.
std::string MethodIdOf(int method_number);

class ArchiveFile;  // archive_file.h

class TCompress {
 public:
  TCompress() = default;
  explicit TCompress(int32_t key) : Key(key) {}
  TCompress(const TCompress&) = delete;
  TCompress& operator=(const TCompress&) = delete;

  // 0 = no key. Positive: entries written are scrambled and locked.
  int32_t Key = 0;

  TCompressEvent OnCompress;
  TExpandEvent OnExpand;
  TFilenameCheckEvent OnCheckFile;
  TRecognizeEvent OnRecognize;
  TShowProgressEvent OnShowProgress;

  // Appends one TCompressedFileInfo per entry, in file order; names that
  // occur twice are listed twice. A file shorter than 46 bytes lists as
  // empty. Raises for a bad archive header or a damaged entry header.
  void ScanArchive(const std::string& archive_file, std::vector<TCompressedFileInfo>& list);
  // The entry names of ScanArchive.
  std::vector<std::string> ListNames(const std::string& archive_file);

  // Appends to dest the uncompressed data of every entry named entry_name
  // (ASCII case ignored), one after another; nothing when there is none.
  // Bytes already appended stay there when an exception is raised.
  void ExpandEntry(const std::string& archive_file, std::string& dest, std::string_view entry_name);
  std::string ExpandEntry(const std::string& archive_file, std::string_view entry_name);

  // Rewrites the archive without the entries of those names (ASCII case
  // ignored). Names not in the archive are no error; the archive is
  // rewritten all the same.
  void DeleteEntries(const std::string& archive_file, std::vector<std::string> names);

  // Appends one entry made of `source` coded with method_number; creates the
  // archive when it does not exist or is shorter than 21 bytes. When the
  // coded form would be longer than the source, the entry is stored
  // (method 0). On failure the archive file is cut back to its old length.
  void AddStreamEntry(const std::string& archive_file, std::string_view source, int method_number,
                      const std::string& entry_name);

  // Checks the whole archive: a valid archive header, every entry's header,
  // every entry expanded with its checksum verified (with this Key), nothing
  // after the last entry and TotalSize equal to the sum of the entries' sizes.
  // Raises the first failure; a file too short for an archive header is
  // EInvalidHeader. Used before a downloaded archive replaces a good one.
  void TestArchive(const std::string& archive_file);

  // --- Internal operations, public for tests ----------------------------------

  TArchiveHeader MakeArchiveHeader(const std::string& method_id, int32_t total_size,
                                   uint8_t archive_type) const;
  int RecognizeMethod(const std::string& method_id);

 private:
  void ReadArchiveHeader(ArchiveFile& f, TArchiveHeader& header, std::string& method_id);
  bool ReadEntryHeader(ArchiveFile& f, TEntryHeader& header, std::string& name);
  void WriteEntryHeader(ArchiveFile& f, TEntryHeader& header, const std::string& name);
  void WriteArchiveHeader(ArchiveFile& f, const TArchiveHeader& header);
  void WriteEntry(ArchiveFile& f, std::string_view source, int method_number,
                  std::string& method_id, const std::string& name);
  int32_t CompressStream(ArchiveFile& f, std::string_view source, int method_number,
                         std::string& method_id, int32_t& checksum);
  void ExpandStream(std::string& dest, ArchiveFile& f, const TEntryHeader& header,
                    const std::string& method_id);
  void CopyArchiveExcept(const std::string& dest_file, const std::string& source_file,
                         const std::vector<std::string>& names);
  void ReplaceArchive(const std::string& archive_file, const std::string& temp_file);

  TCompThreadSafety coder_;
};

}  // namespace ps5x::archive
