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
// archive_file.h) and keeps it until it returns, so a second simultaneous
// operation on the same archive fails with EArchiveBusy (an EFOpenError)
// having changed nothing; callers that share archives serialise their
// operations or try again.
//
// DAMAGE. An archive is read entry by entry from its start, so one damaged
// or cut entry header hides every entry after it. The scans stop there and
// keep the intact entries before it: ScanIntact reports the damage with the
// listing (ScanArchive and ListNames raise it), ExpandEntry still expands
// the intact entries, and the writers (AddStreamEntry, ReplaceEntry,
// CutDamagedTail) cut the damaged tail off first, report it through
// OnDamagedTail and keep the bytes cut off in a file "<archive>.damaged-XXXXXX"
// beside the archive (not for the remains of an add that was cut off).
//
// SAFE WRITES. An archive is never left half-written, whatever moment a
// writer is killed at:
//   - AddStreamEntry appends in place. The new entry's header is first
//     written marked unfinished (CompressedSize -1, which every scan stops
//     at), then the data, then the archive header, and last the entry's real
//     header in one write. Killed before that, the archive reads as before
//     plus an unfinished tail, which the next write cuts off.
//   - DeleteEntries, and ReplaceEntry when the name is there, write a copy
//     under a unique temporary name in the archive's folder and rename it
//     into place while they hold the archive's lock. A failed rename leaves
//     the archive as it was.
//
// ERRORS. Every failure raises an exception derived from ECompressError
// (errors.h); no operation returns an error code.
//
// FOR THE REPOSITORY. Typical use, one TCompress per operation:
//   TCompress c(kProgramKey);
//   std::string page;                                    // "" when missing
//   std::optional<TArchiveDamage> damage;                // log it if set
//   c.ExpandEntry("html.pak", page, "launch.html", &damage);  // any case
//   c.ReplaceEntry("html.pak", bytes, kMethodLh5, "launch.html");
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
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
// CompressedSize of an entry header while its add is under way: no scan
// takes it for an entry (sizes are never negative), so an add that is cut
// off leaves a tail that the next write cuts off.
inline constexpr int32_t kUnfinishedEntry = -1;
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

// Where a scan stopped before the end of the file: the first entry that does
// not fit.
enum class TDamageKind {
  kCutShort,      // a header or name cut short by the end of the file
  kBadHeader,     // sizes that cannot be right (negative, or an entry over
                  // kMaxEntrySize)
  kDataCutShort,  // the data runs past the end of the file
  kUnfinished,    // the remains of an add that did not complete
};
struct TArchiveDamage {
  TDamageKind Kind = TDamageKind::kCutShort;
  int64_t Offset = 0;  // where the intact entries end and the damage begins
  int64_t FileSize = 0;
  std::string Name;  // the damaged entry's name, when it could be read
  // "<archive>: <what> at offset <Offset>; the <n> bytes from there on are
  // unreadable".
  std::string Describe(const std::string& archive_file) const;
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
using TCompressEvent = std::function<void(std::string& dest, std::string_view source, std::string& compress_id,
                                          int32_t& output_size, int32_t& checksum)>;
using TExpandEvent = std::function<void(std::string& dest, std::string_view source, int32_t source_size,
                                        int32_t dest_size, const std::string& compress_id, int32_t& checksum)>;
//   OnCheckFile (delete): set file_path to "" to drop the name, to "*" to drop
//     it and every later name; anything else keeps the name.
using TFilenameCheckEvent = std::function<void(std::string& file_path, TCProcessMode mode)>;
//   OnRecognize: set recognized for an unknown method id to treat it as "CUS".
using TRecognizeEvent = std::function<void(const std::string& compress_id, bool& recognized)>;
//   OnDamagedTail: a write cut a damaged tail off archive_file (and, unless
//     the tail was an unfinished add, kept it in kept_in) before writing.
using TDamagedTailEvent =
    std::function<void(const std::string& archive_file, const TArchiveDamage& damage, const std::string& kept_in)>;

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
  // The permission bits of the archive files this object creates or
  // rewrites (0600 for archives that hold the user's own data).
  mode_t FileMode = 0644;

  TCompressEvent OnCompress;
  TExpandEvent OnExpand;
  TFilenameCheckEvent OnCheckFile;
  TRecognizeEvent OnRecognize;
  TShowProgressEvent OnShowProgress;
  TDamagedTailEvent OnDamagedTail;

  // Appends one TCompressedFileInfo per entry, in file order; names that
  // occur twice are listed twice. A file shorter than 46 bytes lists as
  // empty. Raises for a bad archive header or a damaged entry header (after
  // appending the entries before it); a header cut short ends the listing.
  void ScanArchive(const std::string& archive_file, std::vector<TCompressedFileInfo>& list);
  // The entry names of ScanArchive.
  std::vector<std::string> ListNames(const std::string& archive_file);
  // As ScanArchive, but damage after the archive header (a damaged or cut
  // entry, an unfinished add) stops the listing and is answered instead of
  // raised; the intact entries before it are listed.
  std::optional<TArchiveDamage> ScanIntact(const std::string& archive_file, std::vector<TCompressedFileInfo>& list);

  // Writes to dest the uncompressed data of every entry named entry_name
  // (ASCII case ignored), one after another; nothing when there is none.
  // Entries past the point where the sizes reach the archive's TotalSize are
  // not looked at. Raises EExpansionTooLarge, before anything is expanded,
  // when the entries of the name hold more than kMaxEntrySize bytes in all;
  // EBadTotalSize when TotalSize cannot be right (negative, 0 while the first
  // entry holds data, or reached in the middle of an entry); and
  // EInvalidEntryHeader when an entry of the name is damaged. Damage after
  // the entries of the name does not stop it. Bytes already written stay
  // there when an exception is raised. When damage is given, it is set to
  // the damage the walk over the headers met (none past TotalSize's point).
  void ExpandEntry(const std::string& archive_file, ByteSink& dest, std::string_view entry_name,
                   std::optional<TArchiveDamage>* damage = nullptr);
  void ExpandEntry(const std::string& archive_file, std::string& dest, std::string_view entry_name,
                   std::optional<TArchiveDamage>* damage = nullptr);
  std::string ExpandEntry(const std::string& archive_file, std::string_view entry_name);

  // Checks the whole archive: a valid archive header, every entry's header,
  // every entry expanded with its checksum verified (with this Key), nothing
  // after the last entry and TotalSize equal to the sum of the entries' sizes.
  // Raises the first failure; a file too short for an archive header is
  // EInvalidHeader. Used before a downloaded archive replaces a good one.
  void TestArchive(const std::string& archive_file);

  // Rewrites the archive without the entries of those names (ASCII case
  // ignored). Names not in the archive are no error; the archive is
  // rewritten all the same. A damaged entry header raises and leaves the
  // archive as it was (CutDamagedTail first to go on without the tail).
  void DeleteEntries(const std::string& archive_file, std::vector<std::string> names);

  // Appends one entry made of `source` (its size bytes, from where it
  // stands) coded with method_number; creates the archive when it does not
  // exist or is shorter than 21 bytes. When the coded form would be longer
  // than the source, the entry is stored (method 0), which needs a source
  // that can Rewind. A damaged tail is cut off first. On failure the archive
  // is as it was before (apart from a tail cut off).
  void AddStreamEntry(const std::string& archive_file, ByteSource& source, int64_t size, int method_number,
                      const std::string& entry_name);
  void AddStreamEntry(const std::string& archive_file, std::string_view source, int method_number,
                      const std::string& entry_name);

  // Adds the entry in place of every entry of that name, in one step: as
  // DeleteEntries of the name and then AddStreamEntry, but never with the old
  // entries gone and the new one missing. Without an entry of the name it
  // appends as AddStreamEntry does.
  void ReplaceEntry(const std::string& archive_file, ByteSource& source, int64_t size, int method_number,
                    const std::string& entry_name);
  void ReplaceEntry(const std::string& archive_file, std::string_view source, int method_number,
                    const std::string& entry_name);

  // Cuts a damaged or unfinished tail off the archive (see DAMAGE above) and
  // answers what was cut; nothing when the archive is whole.
  std::optional<TArchiveDamage> CutDamagedTail(const std::string& archive_file);

  // --- Internal operations, public for tests ----------------------------------

  TArchiveHeader MakeArchiveHeader(const std::string& method_id, int32_t total_size, uint8_t archive_type) const;
  int RecognizeMethod(const std::string& method_id);

 private:
  void ReadArchiveHeader(ArchiveFile& f, TArchiveHeader& header, std::string& method_id);
  bool ReadEntryHeader(ArchiveFile& f, TEntryHeader& header, std::string& name, std::optional<TArchiveDamage>& damage);
  std::optional<TArchiveDamage> WalkEntries(
      ArchiveFile& f, const std::function<bool(const TEntryHeader&, const std::string&, int64_t)>& visit);
  void AppendToOpenArchive(ArchiveFile& f, ByteSource& source, int64_t size, int method_number, std::string& method_id,
                           const std::string& name);
  void WriteEntryHeader(ArchiveFile& f, TEntryHeader& header, const std::string& name);
  void WriteArchiveHeader(ArchiveFile& f, const TArchiveHeader& header);
  void AppendEntry(ArchiveFile& f, TArchiveHeader& header, ByteSource& source, int64_t size, int method_number,
                   std::string& method_id, const std::string& name);
  void WriteEntry(ArchiveFile& f, ByteSource& source, int64_t size, int method_number, std::string& method_id,
                  const std::string& name, TEntryHeader& h);
  int32_t CompressStream(ArchiveFile& f, ByteSource& source, int64_t size, int method_number, std::string& method_id,
                         int32_t& checksum, int64_t& consumed);
  void ExpandStream(ByteSink& dest, ArchiveFile& f, const TEntryHeader& header, const std::string& method_id);
  bool CopyArchiveExcept(ArchiveFile& dest, ArchiveFile& source, const std::vector<std::string>& names,
                         TArchiveHeader& header, std::optional<TArchiveDamage>* damage);
  void CutTail(ArchiveFile& f, TArchiveHeader& header, int64_t intact_total, const TArchiveDamage& damage);
  std::string KeepDamagedTail(ArchiveFile& f, const TArchiveDamage& damage);

  TCompThreadSafety coder_;
};

}  // namespace ps5x::archive
