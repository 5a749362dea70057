#include "archive/compress.h"

#include <algorithm>
#include <cstdio>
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
  return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                 (uint32_t(p[3]) << 24));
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

// A copy buffer for moving entry data between files.
constexpr size_t kCopyChunk = 64 * 1024;

}  // namespace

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

// Answers false at the end of the entries (a short header or name). An
// entry whose sizes cannot be right raises EInvalidEntryHeader, so that a
// damaged archive ends the scan instead of being walked in the wrong places.
bool TCompress::ReadEntryHeader(ArchiveFile& f, TEntryHeader& h, std::string& name) {
  uint8_t b[kEntryHeaderSize];
  if (f.Read(b, sizeof b) != sizeof b) return false;
  h.NameLength = int16_t(Get16(b + 0));
  h.Reserved32 = Get32(b + 2);
  h.Reserved16 = Get16(b + 6);
  h.UncompressedSize = Get32(b + 8);
  h.CompressedSize = Get32(b + 12);
  h.MethodNumber = b[16];
  h.Checksum = Get32(b + 17);
  h.LockFlag = Get32(b + 21);
  if (h.NameLength < 0 || h.UncompressedSize < 0 || h.CompressedSize < 0 ||
      h.UncompressedSize > kMaxEntrySize) {
    throw EInvalidEntryHeader();
  }
  name.resize(size_t(h.NameLength));
  if (f.Read(name.data(), name.size()) != name.size()) return false;
  if (f.Position() + h.CompressedSize > f.Size()) throw EInvalidEntryHeader();
  return true;
}

void TCompress::WriteEntryHeader(ArchiveFile& f, TEntryHeader& h, const std::string& name) {
  h.NameLength = int16_t(name.size());
  uint8_t b[kEntryHeaderSize];
  EncodeEntryHeader(h, b);
  f.Write(b, sizeof b);
  f.Write(name.data(), name.size());
}

void TCompress::ScanArchive(const std::string& archive_file,
                            std::vector<TCompressedFileInfo>& list) {
  ArchiveFile f(archive_file, ArchiveFile::Mode::kRead);
  if (f.Size() < kMinListable) return;
  TArchiveHeader header;
  std::string method_id = "LH5";
  ReadArchiveHeader(f, header, method_id);
  TEntryHeader h;
  std::string name;
  while (ReadEntryHeader(f, h, name)) {
    TCompressedFileInfo info;
    info.Name = name;
    info.Reserved32 = h.Reserved32;
    info.Reserved16 = h.Reserved16;
    info.UncompressedSize = h.UncompressedSize;
    info.CompressedSize = h.CompressedSize;
    info.MethodNumber = h.MethodNumber;
    info.Checksum = h.Checksum;
    info.HeaderPosition = int32_t(f.Position() - h.NameLength - kEntryHeaderSize);
    info.Locked = h.LockFlag > 0;
    list.push_back(std::move(info));
    f.Seek(f.Position() + h.CompressedSize);
  }
}

std::vector<std::string> TCompress::ListNames(const std::string& archive_file) {
  std::vector<TCompressedFileInfo> list;
  ScanArchive(archive_file, list);
  std::vector<std::string> names;
  names.reserve(list.size());
  for (auto& info : list) names.push_back(std::move(info.Name));
  return names;
}

void TCompress::ExpandEntry(const std::string& archive_file, std::string& dest,
                            std::string_view entry_name) {
  ArchiveFile f(archive_file, ArchiveFile::Mode::kRead);
  TArchiveHeader header;
  std::string method_id = "LH5";
  ReadArchiveHeader(f, header, method_id);
  int64_t sum = 0;
  TEntryHeader h;
  std::string name;
  while (ReadEntryHeader(f, h, name)) {
    // Entries past the point where the sizes reach TotalSize are not looked at.
    if (sum >= header.TotalSize) break;
    int64_t data_end = f.Position() + h.CompressedSize;
    if (platform::SameText(name, entry_name)) ExpandStream(dest, f, h, method_id);
    f.Seek(data_end);
    sum += h.UncompressedSize;
  }
}

void TCompress::TestArchive(const std::string& archive_file) {
  ArchiveFile f(archive_file, ArchiveFile::Mode::kRead);
  if (f.Size() < kArchiveHeaderSize) throw EInvalidHeader();
  TArchiveHeader header;
  std::string method_id = "LH5";
  ReadArchiveHeader(f, header, method_id);
  int64_t sum = 0;
  TEntryHeader h;
  std::string name;
  std::string scratch;
  while (f.Position() < f.Size()) {
    if (!ReadEntryHeader(f, h, name)) throw EInvalidEntryHeader();  // cut short
    const int64_t data_end = f.Position() + h.CompressedSize;
    scratch.clear();
    ExpandStream(scratch, f, h, method_id);
    f.Seek(data_end);
    sum += h.UncompressedSize;
  }
  if (sum != header.TotalSize) throw EBadTotalSize();
}

std::string TCompress::ExpandEntry(const std::string& archive_file, std::string_view entry_name) {
  std::string dest;
  ExpandEntry(archive_file, dest, entry_name);
  return dest;
}

void TCompress::ExpandStream(std::string& dest, ArchiveFile& f, const TEntryHeader& h,
                             const std::string& method_id) {
  const bool locked = h.LockFlag > 0;
  if (locked && Key == 0) throw EInvalidKey();
  uint32_t computed = 0;
  size_t before = dest.size();
  bool complete = true;
  if (h.MethodNumber == kMethodCustom) {
    if (OnExpand) {
      std::string data(size_t(h.CompressedSize), '\0');
      f.Read(data.data(), data.size());
      int32_t checksum = 0;
      OnExpand(dest, data, h.CompressedSize, h.UncompressedSize, method_id, checksum);
      computed = uint32_t(checksum);
    }
  } else {
    FileSource source(f);
    StringSink sink(&dest);
    coder_.on_show_progress = OnShowProgress;
    try {
      coder_.RunCoder(sink, source, true, h.LockFlag == kLocked, h.MethodNumber, h.CompressedSize,
                      h.UncompressedSize, Key, &computed);
    } catch (const ELZHBadDecodeTable&) {
      if (locked) throw EInvalidKey();  // a wrong key is the usual cause
      throw;
    } catch (const ETruncatedData&) {
      complete = false;  // fails the checks below like any damaged data
    }
    // A decoder stops at the entry's size; any other count is damage that
    // the sum might not show.
    if (dest.size() - before != size_t(h.UncompressedSize)) complete = false;
  }
  if (complete && uint32_t(h.Checksum) == computed) return;
  if (h.Checksum == 0 && h.MethodNumber == kMethodStored) return;
  if (locked) {
    if (complete && uint32_t(h.Checksum) == computed + uint32_t(Key)) return;
    throw EInvalidKey();
  }
  throw EBadChecksum();
}

int32_t TCompress::CompressStream(ArchiveFile& f, std::string_view source, int method_number,
                                  std::string& method_id, int32_t& checksum) {
  int32_t size = 0;
  if (method_number == kMethodCustom) {
    checksum = 0;
    if (OnCompress) {
      std::string out;
      OnCompress(out, source, method_id, size, checksum);
      f.Write(out.data(), out.size());
      size = int32_t(out.size());
    }
  } else {
    StringSource in(source);
    FileSink sink(f);
    uint32_t sum = 0;
    coder_.on_show_progress = OnShowProgress;
    size = coder_.RunCoder(sink, in, false, false, method_number, int32_t(source.size()), 0, Key,
                           &sum);
    checksum = int32_t(sum);
  }
  checksum = int32_t(uint32_t(checksum) + uint32_t(Key));
  return size;
}

void TCompress::WriteEntry(ArchiveFile& f, std::string_view source, int method_number,
                           std::string& method_id, const std::string& name) {
  int64_t entry_start = f.Position();
  TEntryHeader h;
  WriteEntryHeader(f, h, name);  // provisional; completed below
  int64_t data_start = f.Position();
  int32_t checksum = 0;
  int32_t size;
  try {
    size = CompressStream(f, source, method_number, method_id, checksum);
  } catch (const EUnableToCompress&) {
    // Stored output is exactly as long as the input, so it covers every
    // byte the failed attempt wrote.
    f.Seek(data_start);
    method_number = kMethodStored;
    size = CompressStream(f, source, method_number, method_id, checksum);
  }
  h.UncompressedSize = int32_t(source.size());
  h.CompressedSize = size;
  h.MethodNumber = uint8_t(method_number);
  h.Checksum = checksum;
  h.LockFlag = Key > 0 ? kLocked : 0;
  int64_t data_end = f.Position();
  f.Seek(entry_start);
  uint8_t b[kEntryHeaderSize];
  EncodeEntryHeader(h, b);
  f.Write(b, sizeof b);
  f.Seek(data_end);
}

void TCompress::AddStreamEntry(const std::string& archive_file, std::string_view source,
                               int method_number, const std::string& entry_name) {
  std::string method_id = MethodIdOf(method_number);
  if (entry_name.size() > size_t(kMaxNameLength)) {
    throw ECompressError("Entry name longer than 32767 bytes: " + entry_name.substr(0, 64) + "...");
  }
  if (source.size() > size_t(kMaxEntrySize)) {
    throw ECompressError("Entry larger than " + platform::IntToStr(kMaxEntrySize) +
                         " bytes: " + entry_name);
  }
  bool existing = false;
  {
    // A file too short for an archive header is replaced by a new archive.
    FILE* probe = std::fopen(archive_file.c_str(), "rb");
    if (probe) {
      existing = std::fseek(probe, 0, SEEK_END) == 0 && std::ftell(probe) >= kArchiveHeaderSize;
      std::fclose(probe);
    }
  }
  ArchiveFile f(archive_file, existing ? ArchiveFile::Mode::kUpdate : ArchiveFile::Mode::kCreate);
  const int64_t old_size = f.Size();
  TArchiveHeader header;
  if (existing) {
    ReadArchiveHeader(f, header, method_id);  // takes the archive's method id
    f.Seek(f.Size());
  } else {
    header = MakeArchiveHeader(method_id, 0, kArchiveTypeMulti);
  }
  try {
    if (!existing) WriteArchiveHeader(f, header);
    header.TotalSize = int32_t(uint32_t(header.TotalSize) + uint32_t(source.size()));
    WriteEntry(f, source, method_number, method_id, entry_name);
    header.MethodId = method_id;
    f.Seek(0);
    WriteArchiveHeader(f, header);
  } catch (...) {
    // Leave the archive as it was rather than with half an entry.
    f.Truncate(old_size);
    throw;
  }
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
  // The archive's name with its extension replaced by ".$$$".
  std::string temp = archive_file;
  size_t slash = temp.find_last_of('/');
  size_t dot = temp.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) temp.resize(dot);
  temp += ".$$$";
  try {
    CopyArchiveExcept(temp, archive_file, names);
  } catch (...) {
    std::remove(temp.c_str());  // the archive itself is untouched
    throw;
  }
  ReplaceArchive(archive_file, temp);
}

void TCompress::CopyArchiveExcept(const std::string& dest_file, const std::string& source_file,
                                  const std::vector<std::string>& names) {
  ArchiveFile src(source_file, ArchiveFile::Mode::kRead);
  ArchiveFile dst(dest_file, ArchiveFile::Mode::kCreate);
  if (src.Size() <= kMinListable) return;
  uint8_t raw[kArchiveHeaderSize];
  if (src.Read(raw, sizeof raw) != sizeof raw) return;
  Put32(raw + 8, 0);  // TotalSize, summed again below
  dst.Write(raw, sizeof raw);
  int32_t total = 0;
  TEntryHeader h;
  std::string name;
  std::string chunk;
  while (ReadEntryHeader(src, h, name)) {
    bool drop = false;
    for (const std::string& n : names) drop = drop || platform::SameText(name, n);
    if (drop) {
      src.Seek(src.Position() + h.CompressedSize);
      continue;
    }
    WriteEntryHeader(dst, h, name);
    // The data is copied as it is: still compressed, still scrambled.
    for (int64_t left = h.CompressedSize; left > 0;) {
      chunk.resize(size_t(std::min<int64_t>(left, int64_t(kCopyChunk))));
      size_t got = src.Read(chunk.data(), chunk.size());
      if (got == 0) throw EInvalidEntryHeader();
      dst.Write(chunk.data(), got);
      left -= int64_t(got);
    }
    total = int32_t(uint32_t(total) + uint32_t(h.UncompressedSize));
  }
  Put32(raw + 8, total);
  dst.Seek(0);
  dst.Write(raw, sizeof raw);
}

void TCompress::ReplaceArchive(const std::string& archive_file, const std::string& temp_file) {
  // rename() replaces the old archive in one step; failures are not reported.
  if (std::rename(temp_file.c_str(), archive_file.c_str()) != 0) {
    std::remove(archive_file.c_str());
    std::rename(temp_file.c_str(), archive_file.c_str());
  }
}

}  // namespace ps5x::archive
