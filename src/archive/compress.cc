#include "archive/compress.h"

#include <cassert>
#include <cstring>

#include "archive/archive_file.h"
#include "platform/text.h"

namespace ps5x::archive {

namespace {

constexpr char kSignature[5] = {'S', 'P', 'I', 'S', 0x1A};
constexpr const char* kMethodIds[] = {"NON", "RLE", "LZH", "CUS", "LH5"};
constexpr int kMinListable = kArchiveHeaderSize + kEntryHeaderSize;  // 46

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, int32_t v) {
  uint32_t u = uint32_t(v);
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(u >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
int32_t Get32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

void EncodeEntryHeader(const TEntryHeader& h, uint8_t* b) {
  Put16(b + 0, uint16_t(h.NameLength));
  Put32(b + 2, h.Reserved32);
  Put16(b + 6, h.Reserved16);
  Put32(b + 8, h.UncompressedSize);
  Put32(b + 12, h.CompressedSize);
  b[16] = h.MethodNumber;
  Put32(b + 17, h.Checksum);
  Put32(b + 21, h.LockFlag);
}

int32_t AddSize(int32_t total, int64_t size) { return int32_t(uint32_t(total) + uint32_t(size)); }

bool NameIn(const std::string& name, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (platform::SameText(name, n)) return true;
  }
  return false;
}

// Refuses what no archive entry can be, before anything is written.
void CheckNewEntry(const std::string& name, int64_t size) {
  if (name.size() > size_t(kMaxNameLength)) {
    throw ECompressError("Entry name longer than 32767 bytes: " + name.substr(0, 64) + "...");
  }
  if (size < 0 || size > kMaxEntrySize) {
    throw ECompressError("Entry larger than " + platform::IntToStr(kMaxEntrySize) + " bytes: " + name);
  }
}

// Reads a whole source into memory, for the OnCompress hook.
std::string ReadAll(ByteSource& source, int64_t size) {
  std::string data(size_t(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    size_t k = source.Read(reinterpret_cast<uint8_t*>(data.data()) + got, data.size() - got);
    if (k == 0) break;
    got += k;
  }
  data.resize(got);
  return data;
}

}  // namespace

std::string TArchiveDamage::Describe(const std::string& archive_file) const {
  const char* what = "";
  switch (Kind) {
    case TDamageKind::kCutShort: what = "entry header cut short"; break;
    case TDamageKind::kBadHeader: what = "damaged entry header"; break;
    case TDamageKind::kDataCutShort: what = "entry data cut short"; break;
    case TDamageKind::kUnfinished: what = "an unfinished entry (an add that did not complete)"; break;
  }
  return archive_file + ": " + what + (Name.empty() ? "" : " \"" + Name + "\"") + " at offset " +
         platform::IntToStr(Offset) + "; the " + platform::IntToStr(FileSize - Offset) +
         " bytes from there on are unreadable";
}

std::string MethodIdOf(int method_number) {
  if (method_number < 0 || method_number > kMethodLh5) {
    throw EUnrecognizedCompressionMethod(platform::IntToStr(method_number));
  }
  return kMethodIds[method_number];
}

TArchiveHeader TCompress::MakeArchiveHeader(const std::string& method_id, int32_t total_size,
                                            uint8_t archive_type) const {
  TArchiveHeader h;
  h.MethodId = method_id;
  h.TotalSize = total_size;
  h.ArchiveType = archive_type;
  h.LockFlag = Key > 0 ? kLocked : 0;
  return h;
}

int TCompress::RecognizeMethod(const std::string& method_id) {
  for (int i = 0; i <= kMethodLh5; ++i) {
    if (method_id == kMethodIds[i]) return i;
  }
  if (OnRecognize) {
    bool recognized = false;
    OnRecognize(method_id, recognized);
    if (recognized) return kMethodCustom;
  }
  throw EUnrecognizedCompressionMethod(method_id);
}

void TCompress::ReadArchiveHeader(ArchiveFile& f, TArchiveHeader& header, std::string& method_id) {
  if (f.Size() - f.Position() < kArchiveHeaderSize) {
    header = MakeArchiveHeader(method_id, 0, kArchiveTypeMulti);
    return;
  }
  uint8_t b[kArchiveHeaderSize];
  if (f.Read(b, sizeof b) != sizeof b) throw EInvalidHeader();
  if (std::memcmp(b, kSignature, sizeof kSignature) != 0) throw EInvalidHeader();
  if (b[12] != kArchiveTypeMulti) throw EInvalidHeaderArchiveType();
  header.MethodId.assign(reinterpret_cast<const char*>(b + 5), 3);
  header.TotalSize = Get32(b + 8);
  header.ArchiveType = b[12];
  header.LockFlag = Get32(b + 17);
  method_id = header.MethodId;
  RecognizeMethod(method_id);
}

void TCompress::WriteArchiveHeader(ArchiveFile& f, const TArchiveHeader& h) {
  uint8_t b[kArchiveHeaderSize] = {};
  std::memcpy(b, kSignature, sizeof kSignature);
  for (size_t i = 0; i < 3; ++i) b[5 + i] = i < h.MethodId.size() ? uint8_t(h.MethodId[i]) : ' ';
  Put32(b + 8, h.TotalSize);
  b[12] = h.ArchiveType;
  Put32(b + 13, 0);
  Put32(b + 17, h.LockFlag);
  f.Write(b, sizeof b);
}

// Answers true with the file at the entry's first data byte; false at the
// end of the file, or where the entries stop fitting (damage set; the file's
// position is then undefined).
bool TCompress::ReadEntryHeader(ArchiveFile& f, TEntryHeader& h, std::string& name,
                                std::optional<TArchiveDamage>& damage) {
  const int64_t at = f.Position();
  const int64_t size = f.Size();
  auto stop = [&](TDamageKind kind, std::string damaged_name) {
    damage = TArchiveDamage{kind, at, size, std::move(damaged_name)};
    return false;
  };
  if (at >= size) return false;
  uint8_t b[kEntryHeaderSize];
  if (f.Read(b, sizeof b) != sizeof b) return stop(TDamageKind::kCutShort, "");
  h.NameLength = int16_t(Get16(b + 0));
  h.Reserved32 = Get32(b + 2);
  h.Reserved16 = Get16(b + 6);
  h.UncompressedSize = Get32(b + 8);
  h.CompressedSize = Get32(b + 12);
  h.MethodNumber = b[16];
  h.Checksum = Get32(b + 17);
  h.LockFlag = Get32(b + 21);
  if (h.CompressedSize == kUnfinishedEntry && h.NameLength >= 0) {
    name.resize(size_t(h.NameLength));
    bool whole = f.Read(name.data(), name.size()) == name.size();
    return stop(TDamageKind::kUnfinished, whole ? name : "");
  }
  if (h.NameLength < 0 || h.UncompressedSize < 0 || h.CompressedSize < 0 || h.UncompressedSize > kMaxEntrySize) {
    return stop(TDamageKind::kBadHeader, "");
  }
  name.resize(size_t(h.NameLength));
  if (f.Read(name.data(), name.size()) != name.size()) return stop(TDamageKind::kCutShort, "");
  if (f.Position() + h.CompressedSize > size) return stop(TDamageKind::kDataCutShort, name);
  return true;
}

std::optional<TArchiveDamage> TCompress::WalkEntries(
    ArchiveFile& f, const std::function<bool(const TEntryHeader&, const std::string&, int64_t)>& visit) {
  std::optional<TArchiveDamage> damage;
  TEntryHeader h;
  std::string name;
  for (;;) {
    const int64_t at = f.Position();
    if (!ReadEntryHeader(f, h, name, damage)) return damage;
    const int64_t data_end = f.Position() + h.CompressedSize;
    if (!visit(h, name, at)) return std::nullopt;
    f.Seek(data_end);
  }
}

void TCompress::WriteEntryHeader(ArchiveFile& f, TEntryHeader& h, const std::string& name) {
  h.NameLength = int16_t(name.size());
  uint8_t b[kEntryHeaderSize];
  EncodeEntryHeader(h, b);
  f.Write(b, sizeof b);
  f.Write(name.data(), name.size());
}

std::optional<TArchiveDamage> TCompress::ScanIntact(const std::string& archive_file,
                                                    std::vector<TCompressedFileInfo>& list) {
  ArchiveFile f(archive_file, ArchiveFile::Mode::kRead);
  if (f.Size() < kMinListable) return std::nullopt;
  TArchiveHeader header;
  std::string method_id = "LH5";
  ReadArchiveHeader(f, header, method_id);
  return WalkEntries(f, [&](const TEntryHeader& h, const std::string& name, int64_t at) {
    TCompressedFileInfo info;
    info.Name = name;
    info.Reserved32 = h.Reserved32;
    info.Reserved16 = h.Reserved16;
    info.UncompressedSize = h.UncompressedSize;
    info.CompressedSize = h.CompressedSize;
    info.MethodNumber = h.MethodNumber;
    info.Checksum = h.Checksum;
    info.HeaderPosition = int32_t(at);
    info.Locked = h.LockFlag > 0;
    list.push_back(std::move(info));
    return true;
  });
}

void TCompress::ScanArchive(const std::string& archive_file, std::vector<TCompressedFileInfo>& list) {
  auto damage = ScanIntact(archive_file, list);
  // A header cut short just ends the listing: there is nothing more to read.
  if (damage && damage->Kind != TDamageKind::kCutShort) throw EInvalidEntryHeader();
}

std::vector<std::string> TCompress::ListNames(const std::string& archive_file) {
  std::vector<TCompressedFileInfo> list;
  ScanArchive(archive_file, list);
  std::vector<std::string> names;
  names.reserve(list.size());
  for (auto& info : list) names.push_back(std::move(info.Name));
  return names;
}

void TCompress::ExpandEntry(const std::string& archive_file, ByteSink& dest, std::string_view entry_name,
                            std::optional<TArchiveDamage>* damage_met) {
  ArchiveFile f(archive_file, ArchiveFile::Mode::kRead);
  TArchiveHeader header;
  std::string method_id = "LH5";
  ReadArchiveHeader(f, header, method_id);
  // First the headers: which entries, and how much they make in all.
  struct Found {
    TEntryHeader header;
    int64_t data_at;
  };
  std::vector<Found> found;
  int64_t total = 0;
  int64_t sum = 0;
  auto damage = WalkEntries(f, [&](const TEntryHeader& h, const std::string& name, int64_t) {
    // Entries past the point where the sizes reach TotalSize are not looked
    // at; a TotalSize that no run of whole entries reaches is damaged.
    if (sum >= header.TotalSize) {
      if (sum > header.TotalSize || (sum == 0 && h.UncompressedSize > 0)) throw EBadTotalSize();
      return false;
    }
    if (platform::SameText(name, entry_name)) {
      found.push_back({h, f.Position()});
      total += h.UncompressedSize;
    }
    sum += h.UncompressedSize;
    return true;
  });
  if (damage_met) *damage_met = damage;
  if (damage && !damage->Name.empty() && platform::SameText(damage->Name, entry_name)) {
    throw EInvalidEntryHeader();
  }
  if (total > kMaxEntrySize) throw EExpansionTooLarge();
  dest.SizeHint(uint64_t(total));
  for (const Found& e : found) {
    f.Seek(e.data_at);
    ExpandStream(dest, f, e.header, method_id);
  }
}

void TCompress::ExpandEntry(const std::string& archive_file, std::string& dest, std::string_view entry_name,
                            std::optional<TArchiveDamage>* damage) {
  StringSink sink(&dest);
  ExpandEntry(archive_file, sink, entry_name, damage);
}

std::string TCompress::ExpandEntry(const std::string& archive_file, std::string_view entry_name) {
  std::string dest;
  ExpandEntry(archive_file, dest, entry_name);
  return dest;
}

void TCompress::TestArchive(const std::string& archive_file) {
  ArchiveFile f(archive_file, ArchiveFile::Mode::kRead);
  if (f.Size() < kArchiveHeaderSize) throw EInvalidHeader();
  TArchiveHeader header;
  std::string method_id = "LH5";
  ReadArchiveHeader(f, header, method_id);
  int64_t sum = 0;
  CountingSink nowhere;
  auto damage = WalkEntries(f, [&](const TEntryHeader& h, const std::string&, int64_t) {
    ExpandStream(nowhere, f, h, method_id);
    sum += h.UncompressedSize;
    return true;
  });
  if (damage) throw EInvalidEntryHeader();
  if (sum != header.TotalSize) throw EBadTotalSize();
}

void TCompress::ExpandStream(ByteSink& dest, ArchiveFile& f, const TEntryHeader& h, const std::string& method_id) {
  const bool locked = h.LockFlag > 0;
  if (locked && Key == 0) throw EInvalidKey();
  uint32_t computed = 0;
  int64_t written = 0;
  bool complete = true;
  if (h.MethodNumber == kMethodCustom) {
    if (OnExpand) {
      std::string data(size_t(h.CompressedSize), '\0');
      f.Read(data.data(), data.size());
      std::string out;
      int32_t checksum = 0;
      OnExpand(out, data, h.CompressedSize, h.UncompressedSize, method_id, checksum);
      dest.Write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
      written = int64_t(out.size());
      computed = uint32_t(checksum);
    }
  } else {
    FileSource source(f);
    coder_.on_show_progress = OnShowProgress;
    try {
      written = coder_.RunCoder(dest, source, true, h.LockFlag == kLocked, h.MethodNumber, h.CompressedSize,
                                h.UncompressedSize, Key, &computed);
    } catch (const ELZHBadDecodeTable&) {
      if (locked) throw EInvalidKey();  // a wrong key is the usual cause
      throw;
    } catch (const ETruncatedData&) {
      complete = false;  // fails the checks below like any damaged data
    }
  }
  // An entry that expands to more or less than its size is damaged, whatever
  // its checksum says (an empty expansion sums to 0 as well).
  if (written != h.UncompressedSize) complete = false;
  if (complete && uint32_t(h.Checksum) == computed) return;
  if (complete && h.Checksum == 0 && h.MethodNumber == kMethodStored) return;
  if (locked) {
    if (complete && uint32_t(h.Checksum) == computed + uint32_t(Key)) return;
    throw EInvalidKey();
  }
  throw EBadChecksum();
}

int32_t TCompress::CompressStream(ArchiveFile& f, ByteSource& source, int64_t size, int method_number,
                                  std::string& method_id, int32_t& checksum, int64_t& consumed) {
  int32_t out_size = 0;
  if (method_number == kMethodCustom) {
    checksum = 0;
    consumed = 0;
    if (OnCompress) {
      const std::string data = ReadAll(source, size);
      std::string out;
      OnCompress(out, data, method_id, out_size, checksum);
      f.Write(out.data(), out.size());
      out_size = int32_t(out.size());
      consumed = int64_t(data.size());
    }
  } else {
    FileSink sink(f);
    uint32_t sum = 0;
    coder_.on_show_progress = OnShowProgress;
    out_size = coder_.RunCoder(sink, source, false, false, method_number, int32_t(size), 0, Key, &sum);
    checksum = int32_t(sum);
    consumed = coder_.InputCount();
  }
  checksum = int32_t(uint32_t(checksum) + uint32_t(Key));
  return out_size;
}

// Writes the entry's header marked unfinished, its name and its data, and
// fills h with the real header, which the caller writes last.
void TCompress::WriteEntry(ArchiveFile& f, ByteSource& source, int64_t size, int method_number, std::string& method_id,
                           const std::string& name, TEntryHeader& h) {
  h = TEntryHeader();
  h.CompressedSize = kUnfinishedEntry;
  WriteEntryHeader(f, h, name);
  const int64_t data_start = f.Position();
  int32_t checksum = 0;
  int64_t consumed = 0;
  int32_t out_size;
  try {
    out_size = CompressStream(f, source, size, method_number, method_id, checksum, consumed);
  } catch (const EUnableToCompress&) {
    // Stored output is exactly as long as the input, so it covers every
    // byte the failed attempt wrote.
    if (!source.Rewind()) throw ECompressError("Could not read the data again to store it");
    f.Seek(data_start);
    method_number = kMethodStored;
    out_size = CompressStream(f, source, size, method_number, method_id, checksum, consumed);
    if (f.Size() > f.Position()) f.Truncate(f.Position());  // the source had shrunk
  }
  h.UncompressedSize = int32_t(consumed);
  h.CompressedSize = out_size;
  h.MethodNumber = uint8_t(method_number);
  h.Checksum = checksum;
  h.LockFlag = Key > 0 ? kLocked : 0;
}

// Appends one entry at the file's end, in the order that keeps the archive
// readable at every moment (see SAFE WRITES in compress.h): the entry marked
// unfinished and its data, then the archive header, then the entry's header.
// On failure the file is cut back and its header restored.
void TCompress::AppendEntry(ArchiveFile& f, TArchiveHeader& header, ByteSource& source, int64_t size, int method_number,
                            std::string& method_id, const std::string& name) {
  const TArchiveHeader before = header;
  const int64_t entry_start = f.Size();
  f.Seek(entry_start);
  try {
    TEntryHeader h;
    WriteEntry(f, source, size, method_number, method_id, name, h);
    const int64_t data_end = f.Position();
    header.TotalSize = AddSize(header.TotalSize, h.UncompressedSize);
    header.MethodId = method_id;
    f.Seek(0);
    WriteArchiveHeader(f, header);
    uint8_t b[kEntryHeaderSize];
    EncodeEntryHeader(h, b);
    f.Seek(entry_start);
    f.Write(b, sizeof b);  // from here on the entry counts
    f.Seek(data_end);
  } catch (...) {
    header = before;
    try {
      f.Truncate(entry_start);
      f.Seek(0);
      WriteArchiveHeader(f, before);
    } catch (const ECompressError&) {
      // The unfinished entry, if it stays, is cut off by the next write.
    }
    throw;
  }
}

void TCompress::AppendToOpenArchive(ArchiveFile& f, ByteSource& source, int64_t size, int method_number,
                                    std::string& method_id, const std::string& name) {
  TArchiveHeader header;
  if (f.Size() < kArchiveHeaderSize) {
    // Missing (just created) or too short for a header: a new archive.
    header = MakeArchiveHeader(method_id, 0, kArchiveTypeMulti);
    f.Truncate(0);
    f.Seek(0);
    WriteArchiveHeader(f, header);
    try {
      AppendEntry(f, header, source, size, method_number, method_id, name);
    } catch (...) {
      try {
        f.Truncate(0);
      } catch (const ECompressError&) {
      }
      throw;
    }
    return;
  }
  f.Seek(0);
  ReadArchiveHeader(f, header, method_id);  // takes the archive's method id
  int64_t intact_total = 0;
  auto damage = WalkEntries(f, [&](const TEntryHeader& h, const std::string&, int64_t) {
    intact_total += h.UncompressedSize;
    return true;
  });
  if (damage) {
    CutTail(f, header, intact_total, *damage);
  } else {
    // TotalSize is the sum of the entries: one that says more (the archive
    // was cut at an entry's end) is put right before it grows.
    header.TotalSize = int32_t(intact_total);
  }
  AppendEntry(f, header, source, size, method_number, method_id, name);
}

void TCompress::AddStreamEntry(const std::string& archive_file, ByteSource& source, int64_t size, int method_number,
                               const std::string& entry_name) {
  std::string method_id = MethodIdOf(method_number);
  CheckNewEntry(entry_name, size);
  ArchiveFile f(archive_file, ArchiveFile::Mode::kOpenOrCreate, FileMode);
  AppendToOpenArchive(f, source, size, method_number, method_id, entry_name);
}

void TCompress::AddStreamEntry(const std::string& archive_file, std::string_view source, int method_number,
                               const std::string& entry_name) {
  StringSource in(source);
  AddStreamEntry(archive_file, in, int64_t(source.size()), method_number, entry_name);
}

void TCompress::ReplaceEntry(const std::string& archive_file, ByteSource& source, int64_t size, int method_number,
                             const std::string& entry_name) {
  std::string method_id = MethodIdOf(method_number);
  CheckNewEntry(entry_name, size);
  ArchiveFile f(archive_file, ArchiveFile::Mode::kOpenOrCreate, FileMode);
  bool present = false;
  if (f.Size() >= kMinListable) {
    TArchiveHeader header;
    std::string id = method_id;
    ReadArchiveHeader(f, header, id);
    WalkEntries(f, [&](const TEntryHeader&, const std::string& name, int64_t) {
      present = platform::SameText(name, entry_name);
      return !present;
    });
  }
  if (!present) {
    AppendToOpenArchive(f, source, size, method_number, method_id, entry_name);
    return;
  }
  // A copy without the old entries and with the new one, renamed into place
  // while f holds the archive's lock.
  ArchiveFile temp = ArchiveFile::CreateTemporary(archive_file, FileMode);
  try {
    TArchiveHeader header;
    std::optional<TArchiveDamage> damage;
    CopyArchiveExcept(temp, f, {entry_name}, header, &damage);
    method_id = header.MethodId;
    RecognizeMethod(method_id);
    std::string kept;
    if (damage && damage->Kind != TDamageKind::kUnfinished) kept = KeepDamagedTail(f, *damage);
    AppendEntry(temp, header, source, size, method_number, method_id, entry_name);
    temp.RenameOver(archive_file);
    if (damage && OnDamagedTail) OnDamagedTail(archive_file, *damage, kept);
  } catch (...) {
    temp.Remove();
    throw;
  }
}

void TCompress::ReplaceEntry(const std::string& archive_file, std::string_view source, int method_number,
                             const std::string& entry_name) {
  StringSource in(source);
  ReplaceEntry(archive_file, in, int64_t(source.size()), method_number, entry_name);
}

std::optional<TArchiveDamage> TCompress::CutDamagedTail(const std::string& archive_file) {
  ArchiveFile f(archive_file, ArchiveFile::Mode::kUpdate);
  if (f.Size() < kMinListable) return std::nullopt;
  TArchiveHeader header;
  std::string method_id = "LH5";
  ReadArchiveHeader(f, header, method_id);
  int64_t intact_total = 0;
  auto damage = WalkEntries(f, [&](const TEntryHeader& h, const std::string&, int64_t) {
    intact_total += h.UncompressedSize;
    return true;
  });
  if (damage) CutTail(f, header, intact_total, *damage);
  return damage;
}

// The bytes from the damage on go to "<archive>.damaged-XXXXXX" (unless they
// are only an unfinished add), then the file is cut there and its TotalSize
// made the sum of the entries left.
void TCompress::CutTail(ArchiveFile& f, TArchiveHeader& header, int64_t intact_total, const TArchiveDamage& damage) {
  std::string kept;
  if (damage.Kind != TDamageKind::kUnfinished) kept = KeepDamagedTail(f, damage);
  f.Truncate(damage.Offset);
  header.TotalSize = int32_t(intact_total);
  f.Seek(0);
  WriteArchiveHeader(f, header);
  f.Seek(damage.Offset);
  if (OnDamagedTail) OnDamagedTail(f.name(), damage, kept);
}

std::string TCompress::KeepDamagedTail(ArchiveFile& f, const TArchiveDamage& damage) {
  ArchiveFile keep = ArchiveFile::CreateUnique(f.name() + ".damaged-", FileMode);
  try {
    f.Seek(damage.Offset);
    keep.CopyFrom(f, f.Size() - damage.Offset);
  } catch (...) {
    keep.Remove();
    throw;
  }
  return keep.name();
}

void TCompress::DeleteEntries(const std::string& archive_file, std::vector<std::string> names) {
  if (OnCheckFile) {
    std::vector<std::string> kept;
    for (const std::string& n : names) {
      std::string answer = n;
      OnCheckFile(answer, TCProcessMode::cmDelete);
      if (answer == "*") break;
      if (answer.empty()) continue;
      kept.push_back(n);
    }
    names = std::move(kept);
  }
  if (names.empty()) return;
  // The copy is made and renamed into place while the archive is locked, so
  // no other writer's work falls between the copy and the rename.
  ArchiveFile source(archive_file, ArchiveFile::Mode::kRead);
  ArchiveFile temp = ArchiveFile::CreateTemporary(archive_file, FileMode);
  try {
    TArchiveHeader header;
    CopyArchiveExcept(temp, source, names, header, nullptr);
    temp.RenameOver(archive_file);
  } catch (...) {
    temp.Remove();  // the archive itself is untouched
    throw;
  }
}

// Copies the archive header (TotalSize summed again) and every entry whose
// name is not in names, unchanged (data still compressed, still scrambled),
// and answers the header written. A source too short to list an entry
// (under 46 bytes, as the scan counts) gives an empty copy (answer false).
// Damage ends the copy: raised when `damage` is null (a header cut short
// excepted, which just ends it), else answered.
bool TCompress::CopyArchiveExcept(ArchiveFile& dest, ArchiveFile& source, const std::vector<std::string>& names,
                                  TArchiveHeader& header, std::optional<TArchiveDamage>* damage) {
  if (source.Size() < kMinListable) return false;
  uint8_t raw[kArchiveHeaderSize];
  source.Seek(0);
  if (source.Read(raw, sizeof raw) != sizeof raw) return false;
  Put32(raw + 8, 0);  // TotalSize, summed again below
  dest.Seek(0);
  dest.Write(raw, sizeof raw);
  int32_t total = 0;
  // Entries that stay are copied as they are, header and name included, a
  // run of neighbours at a time.
  int64_t run_from = kArchiveHeaderSize;
  int64_t run_to = kArchiveHeaderSize;
  auto copy_run = [&] {
    source.Seek(run_from);
    dest.CopyFrom(source, run_to - run_from);
  };
  auto found = WalkEntries(source, [&](const TEntryHeader& h, const std::string& name, int64_t) {
    const int64_t end = source.Position() + h.CompressedSize;
    if (NameIn(name, names)) {
      copy_run();
      run_from = run_to = end;
    } else {
      run_to = end;
      total = AddSize(total, h.UncompressedSize);
    }
    return true;
  });
  copy_run();
  if (found) {
    if (!damage && found->Kind != TDamageKind::kCutShort) throw EInvalidEntryHeader();
    if (damage) *damage = found;
  }
  const int64_t end = dest.Position();
  Put32(raw + 8, total);
  dest.Seek(0);
  dest.Write(raw, sizeof raw);
  dest.Seek(end);
  header.MethodId.assign(reinterpret_cast<const char*>(raw + 5), 3);
  header.TotalSize = total;
  header.ArchiveType = raw[12];
  header.LockFlag = Get32(raw + 17);
  return true;
}

}  // namespace ps5x::archive
