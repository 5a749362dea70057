// Fuzz target for the decoders, the container and the encoders: ./dev fuzz
// runs it under libFuzzer, ./dev test replays its corpus
// (corpus/archive_fuzzer).
//
// Input: byte 0 picks the target, bytes 1..3 a size or option (little-endian,
// at most 2^24 - 1); the rest is the data.
//   0..3  RunCoder expanding the data with method 0, 1, 2 or 4 to that size;
//         the output may not pass the size by more than one match (stored
//         data: not the input's size)
//   4     the data as a .pak file: listed (strictly and tolerantly), tested
//         whole, every entry of a modest size expanded; then written to
//         (append, replace, cut, delete), after which it must scan whole and
//         give back what was written
//   5     the data compressed with method 0, 1, 2 or 4 (byte 1) and, with
//         either LH5 match finder (byte 2), expanded again: the same bytes
// A broken property aborts, so that libFuzzer keeps the input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/compress.h"
#include "platform/text.h"
#include "support/fuzz_check.h"

using namespace ps5x::archive;

namespace {

// Entries claiming more than this in all are listed and tested by their
// headers but not expanded, to keep every input fast.
constexpr int64_t kMaxFuzzExpansion = 4 << 20;

using ps5x::test::FuzzCheck;

// A private folder for the archive and whatever the writers leave beside it
// (kept tails, temporary copies); emptied after every input.
const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ps5x-archive-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return folder;
}

void Empty(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove(e.path(), ec);
}

void FuzzDecoder(int method, int32_t out_size, bool unscramble, std::string_view data) {
  TCompThreadSafety s;
  StringSource src(data);
  CountingSink sink;
  uint32_t sum = 0;
  try {
    s.RunCoder(sink, src, true, unscramble, method, int32_t(data.size()), out_size, kProgramKey, &sum);
  } catch (const ECompressError&) {
  }
  // Stored data is copied whole (never more than the input); the others stop
  // at the size, a match copied whole.
  const uint64_t bound = method == kMethodStored ? data.size() : uint64_t(out_size) + 255;
  FuzzCheck(sink.count() <= bound, "a decoder passed its output size");
}

void FuzzArchive(std::string_view data, uint32_t option) {
  const std::string path = (Folder() / "f.pak").string();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  TCompress c(kProgramKey);
  std::vector<TCompressedFileInfo> list;
  try {
    c.ScanIntact(path, list);
    std::vector<TCompressedFileInfo> strict;
    try {
      c.ScanArchive(path, strict);
    } catch (const ECompressError&) {
    }
    FuzzCheck(strict.size() <= list.size(), "the strict listing found more than the tolerant one");
    try {
      c.TestArchive(path);
    } catch (const ECompressError&) {
    }
    for (const auto& e : list) {
      int64_t total = 0;
      for (const auto& other : list) {
        if (ps5x::platform::SameText(other.Name, e.Name)) total += other.UncompressedSize;
      }
      if (total > kMaxFuzzExpansion) continue;
      try {
        CountingSink sink;
        c.ExpandEntry(path, sink, e.Name);
        FuzzCheck(sink.count() <= uint64_t(total), "an expansion passed the entries' sizes");
      } catch (const ECompressError&) {
      }
    }
  } catch (const ECompressError&) {
  }
  // Writers: each either fails or leaves an archive that scans whole and
  // holds what it wrote.
  const std::string added(option % 700, char('a' + option % 26));
  try {
    switch (option % 4) {
      case 0: c.AddStreamEntry(path, added, kMethodLh5, "added"); break;
      case 1: c.ReplaceEntry(path, added, kMethodLh5, list.empty() ? "added" : list[0].Name); break;
      case 2: c.CutDamagedTail(path); break;
      case 3: c.DeleteEntries(path, {list.empty() ? "x" : list[0].Name}); break;
    }
  } catch (const ECompressError&) {
    return;
  }
  if (option % 4 <= 1) {
    std::vector<TCompressedFileInfo> after;
    bool whole = false;
    try {
      whole = !c.ScanIntact(path, after).has_value();
    } catch (const ECompressError&) {
    }
    FuzzCheck(whole, "a written archive does not scan whole");
    const std::string name = option % 4 == 0 || list.empty() ? "added" : list[0].Name;
    try {
      std::string back;
      c.ExpandEntry(path, back, name);
      if (option % 4 == 1) FuzzCheck(back == added, "a replaced entry reads back wrong");
      if (option % 4 == 0) FuzzCheck(back.size() >= added.size(), "an appended entry is missing");
    } catch (const EExpansionTooLarge&) {
    } catch (const ECompressError& e) {
      // Entries of the same name before it may be damaged; the new one is not.
      FuzzCheck(option % 4 == 0, e.what());
    }
  }
}

void FuzzRoundTrip(int method, bool trie, std::string_view data) {
  TCompThreadSafety s;
  s.lh5_match_finder = trie ? Lh5MatchFinder::kTrie : Lh5MatchFinder::kHashChains;
  StringSource src(data);
  std::string packed;
  StringSink sink(&packed);
  uint32_t sum_in = 0;
  // Room to grow, so that every method's own output is checked.
  s.RunCoder(sink, src, false, false, method, int32_t(2 * data.size() + 64), 0, kProgramKey, &sum_in);
  TCompThreadSafety d;
  StringSource in(packed);
  std::string back;
  StringSink out(&back);
  uint32_t sum_out = 0;
  d.RunCoder(out, in, true, true, method, int32_t(packed.size()), int32_t(data.size()), kProgramKey, &sum_out);
  FuzzCheck(back == data, "a round trip changed the data");
  FuzzCheck(sum_in == sum_out, "a round trip changed the sum");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const int kMethods[] = {kMethodStored, kMethodRle, kMethodLzh, kMethodLh5};
  const int target = data[0] % 6;
  const uint32_t option = uint32_t(data[1] | data[2] << 8 | data[3] << 16);
  std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  switch (target) {
    case 4:
      FuzzArchive(rest, option);
      Empty(Folder());
      break;
    case 5:
      if (rest.size() <= 65536) FuzzRoundTrip(kMethods[data[1] % 4], (data[2] & 1) != 0, rest);
      break;
    default: FuzzDecoder(kMethods[target], int32_t(option), (data[1] & 1) != 0, rest); break;
  }
  return 0;
}
