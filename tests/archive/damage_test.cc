// Stored data under faults: cut and damaged archives, writers killed midway,
// writers at once, corrupted sizes, and decompression bombs with their bounds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "archive/archive_file.h"
#include "archive/compress.h"
#include "test_util.h"

namespace ps5x::archive {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

void Put32(std::string& s, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(uint32_t(v) >> (8 * i));
}

struct Entry {
  std::string name;
  std::string data;
  int method;
};

std::vector<Entry> SampleEntries() {
  return {{"a.html", testing::TextBytes(1500, 1), kMethodLh5},
          {"b.bin", testing::RandomBytes(200, 2), kMethodLh5},  // stored: does not shrink
          {"c.txt", "short text", kMethodRle},
          {"d.html", testing::TextBytes(1000, 3), kMethodLzh}};
}

void Build(const std::string& archive, const std::vector<Entry>& entries) {
  TCompress c(kProgramKey);
  for (const Entry& e : entries) c.AddStreamEntry(archive, e.data, e.method, e.name);
}

// The names ScanIntact lists, and the damage it reports.
std::vector<std::string> IntactNames(TCompress& c, const std::string& archive,
                                     std::optional<TArchiveDamage>* damage = nullptr) {
  std::vector<TCompressedFileInfo> list;
  auto d = c.ScanIntact(archive, list);
  if (damage) *damage = d;
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.Name);
  return names;
}

std::vector<fs::path> FilesStartingWith(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
  }
  return found;
}

// --- A cut or damaged tail hides only the entries in it -----------------------

TEST(DamagedArchiveTest, ACutAtEveryLengthKeepsTheEntriesBeforeItAndTheNextWriteCutsTheTail) {
  TempDir tmp;
  const std::string archive = tmp.File("cut.pak");
  const std::vector<Entry> entries = SampleEntries();
  Build(archive, entries);
  const std::string good = ReadFile(archive);
  std::vector<int64_t> ends;  // where each entry's data ends
  {
    std::vector<TCompressedFileInfo> list;
    TCompress(kProgramKey).ScanArchive(archive, list);
    for (const auto& e : list) {
      ends.push_back(e.HeaderPosition + kEntryHeaderSize + int64_t(e.Name.size()) + e.CompressedSize);
    }
  }
  ASSERT_EQ(ends.back(), int64_t(good.size()));
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteFile(archive, good.substr(0, cut));
    TCompress c(kProgramKey);
    std::vector<std::string> want;
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= int64_t(cut)) want.push_back(entries[whole++].name);
    const bool at_boundary = cut == 21 || (whole > 0 && ends[whole - 1] == int64_t(cut));
    const bool damaged = cut >= 46 && !at_boundary;
    std::optional<TArchiveDamage> damage;
    if (cut >= 46) {
      ASSERT_EQ(IntactNames(c, archive, &damage), want);
      EXPECT_EQ(damage.has_value(), damaged);
    }
    for (size_t i = 0; i < whole; ++i) ASSERT_TRUE(c.ExpandEntry(archive, entries[i].name) == entries[i].data);

    // The next write cuts the damaged tail off, keeps it beside the archive
    // and appends after the intact entries.
    int cuts = 0;
    std::string kept_in;
    c.OnDamagedTail = [&](const std::string& file, const TArchiveDamage& d, const std::string& kept) {
      ++cuts;
      EXPECT_EQ(file, archive);
      EXPECT_EQ(d.Offset, whole > 0 ? ends[whole - 1] : 21);
      kept_in = kept;
    };
    c.AddStreamEntry(archive, "appended", kMethodLh5, "new.txt");
    const bool tail_cut = cut > 21 && !at_boundary;
    EXPECT_EQ(cuts, tail_cut ? 1 : 0);
    if (tail_cut) {
      const int64_t from = whole > 0 ? ends[whole - 1] : 21;
      EXPECT_EQ(ReadFile(kept_in), good.substr(size_t(from), cut - size_t(from)));
      fs::remove(kept_in);
    }
    want.push_back("new.txt");
    if (cut < 21) want = {"new.txt"};  // too short for a header: a new archive
    EXPECT_EQ(IntactNames(c, archive, &damage), want);
    EXPECT_FALSE(damage.has_value());
    EXPECT_NO_THROW(c.TestArchive(archive));  // whole again, TotalSize included
    EXPECT_EQ(c.ExpandEntry(archive, "new.txt"), "appended");
  }
}

TEST(DamagedArchiveTest, ADamagedLastHeaderHidesOnlyItsOwnEntry) {
  TempDir tmp;
  const std::string archive = tmp.File("d.pak");
  const std::vector<Entry> entries = SampleEntries();
  Build(archive, entries);
  const std::string good = ReadFile(archive);
  std::vector<TCompressedFileInfo> list;
  TCompress(kProgramKey).ScanArchive(archive, list);
  const size_t last = size_t(list.back().HeaderPosition);
  struct Case {
    const char* what;
    size_t offset;
    int32_t value;
    TDamageKind kind;
    bool name_known;
  };
  const Case cases[] = {
      {"negative compressed size", last + 12, -7, TDamageKind::kBadHeader, false},
      {"compressed size past the end", last + 12, 1 << 20, TDamageKind::kDataCutShort, true},
      {"uncompressed size over the entry limit", last + 8, kMaxEntrySize + 1, TDamageKind::kBadHeader, false},
      {"negative name length", last, -1, TDamageKind::kBadHeader, false},
      {"an add that never finished", last + 12, kUnfinishedEntry, TDamageKind::kUnfinished, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string bad = good;
    if (k.offset == last) {
      bad[last] = char(0xFF);
      bad[last + 1] = char(0xFF);
    } else {
      Put32(bad, k.offset, k.value);
    }
    WriteFile(archive, bad);
    TCompress c(kProgramKey);
    std::optional<TArchiveDamage> damage;
    EXPECT_EQ(IntactNames(c, archive, &damage), (std::vector<std::string>{"a.html", "b.bin", "c.txt"}));
    ASSERT_TRUE(damage.has_value());
    EXPECT_EQ(damage->Kind, k.kind);
    EXPECT_EQ(damage->Offset, int64_t(last));
    EXPECT_EQ(damage->Name, k.name_known ? "d.html" : "");
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(c.ExpandEntry(archive, entries[i].name) == entries[i].data);
    // The damaged entry itself: an error when its name is known, else it is
    // simply not found.
    if (k.name_known) {
      EXPECT_THROW(c.ExpandEntry(archive, "d.html"), EInvalidEntryHeader);
    } else {
      EXPECT_EQ(c.ExpandEntry(archive, "d.html"), "");
    }
    EXPECT_NE(damage->Describe(archive).find("unreadable"), std::string::npos);
  }
}

// --- Writers killed midway ----------------------------------------------------

// A source that kills its own process at the read that would take it past
// `kill_after` bytes.
class KillingSource : public ByteSource {
 public:
  KillingSource(std::string_view data, size_t kill_after) : data_(data), kill_after_(kill_after) {}
  size_t Read(uint8_t* buf, size_t n) override {
    if (pos_ + n > kill_after_) ::raise(SIGKILL);
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string_view data_;
  size_t kill_after_;
  size_t pos_ = 0;
};

TEST(KilledWriterTest, AKillDuringAnAddLosesAtMostTheEntryBeingAdded) {
  const std::string big = testing::TextBytes(600000, 7);
  struct Case {
    const char* what;
    std::string name;  // "a.html" exists already: the add replaces it
    size_t kill_after;
  };
  const Case cases[] = {
      {"append, killed before any data", "new.html", 0},
      {"append, killed in the data", "new.html", 200000},
      {"append, killed at the last piece of data", "new.html", big.size() - 1},
      {"replace, killed before any data", "a.html", 0},
      {"replace, killed in the data", "a.html", 200000},
      {"replace, killed at the last piece of data", "a.html", big.size() - 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir tmp;
    const std::string archive = tmp.File("k.pak");
    const std::vector<Entry> entries = SampleEntries();
    Build(archive, entries);
    const std::string before = ReadFile(archive);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillingSource source(big, k.kill_after);
      TCompress c(kProgramKey);
      try {
        c.ReplaceEntry(archive, source, int64_t(big.size()), kMethodLh5, k.name);
      } catch (...) {
      }
      ::_exit(0);  // not reached: the source kills the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    TCompress c(kProgramKey);
    if (k.name == "a.html") {
      EXPECT_EQ(ReadFile(archive), before);  // the copy never took its place
    }
    std::optional<TArchiveDamage> damage;
    std::vector<std::string> names = IntactNames(c, archive, &damage);
    std::vector<std::string> want;
    for (const Entry& e : entries) want.push_back(e.name);
    EXPECT_EQ(names, want);
    for (const Entry& e : entries) EXPECT_TRUE(c.ExpandEntry(archive, e.name) == e.data);
    // An append leaves its unfinished entry behind, a replace nothing.
    const bool append = k.name != "a.html";
    ASSERT_EQ(damage.has_value(), append);
    if (append) {
      EXPECT_EQ(damage->Kind, TDamageKind::kUnfinished);
    }

    // The next write cuts the unfinished add off (nothing worth keeping)
    // and leaves a whole archive.
    int cuts = 0;
    c.OnDamagedTail = [&](const std::string&, const TArchiveDamage& d, const std::string& kept) {
      ++cuts;
      EXPECT_EQ(d.Kind, TDamageKind::kUnfinished);
      EXPECT_EQ(kept, "");
    };
    c.ReplaceEntry(archive, "done", kMethodLh5, k.name);
    EXPECT_EQ(cuts, damage ? 1 : 0);
    EXPECT_NO_THROW(c.TestArchive(archive));
    EXPECT_EQ(c.ExpandEntry(archive, k.name), "done");
    EXPECT_TRUE(FilesStartingWith(tmp.path(), "k.pak.damaged").empty());
  }
}

// --- Writers at once ----------------------------------------------------------

// Every thread works on its own entry of one shared archive, over and over,
// trying again while another holds the archive; entries nobody touches and
// every thread's last word must be there at the end, and the archive whole.
TEST(ArchiveConcurrencyTest, WritersAtOnceLoseNoEntryAndNeverTheArchive) {
  enum class Op { kDeleteThenAdd, kReplace, kDeleteOthersMissing };
  struct Case {
    const char* what;
    std::vector<Op> threads;
  };
  const Case cases[] = {
      {"two deleters", {Op::kDeleteThenAdd, Op::kDeleteThenAdd}},
      {"a deleter and an adder", {Op::kDeleteThenAdd, Op::kReplace}},
      {"three replacers and a deleter of names that are not there",
       {Op::kReplace, Op::kReplace, Op::kReplace, Op::kDeleteOthersMissing}},
  };
  constexpr int kRounds = 12;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir tmp;
    const std::string archive = tmp.File("shared.pak");
    std::vector<Entry> keep;
    for (int i = 0; i < 4; ++i) {
      keep.push_back({"keep" + std::to_string(i), testing::TextBytes(5000, uint32_t(i + 10)), kMethodLh5});
    }
    Build(archive, keep);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < k.threads.size(); ++t) {
      threads.emplace_back([&, t] {
        const std::string mine = "t" + std::to_string(t);
        // Busy: the archive is another writer's for the moment; try again
        // until it is free (within a minute, for a loaded machine).
        auto retry = [&](const std::function<void()>& op) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          for (;;) {
            try {
              op();
              return;
            } catch (const EArchiveBusy&) {
              if (std::chrono::steady_clock::now() >= until) break;
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
          }
          failed = true;
        };
        TCompress c(kProgramKey);
        for (int round = 0; round < kRounds; ++round) {
          const std::string data = mine + " round " + std::to_string(round);
          switch (k.threads[t]) {
            case Op::kDeleteThenAdd:
              retry([&] { c.DeleteEntries(archive, {mine}); });
              retry([&] { c.AddStreamEntry(archive, data, kMethodLh5, mine); });
              break;
            case Op::kReplace: retry([&] { c.ReplaceEntry(archive, data, kMethodLh5, mine); }); break;
            case Op::kDeleteOthersMissing:
              retry([&] { c.DeleteEntries(archive, {"nobody" + std::to_string(round)}); });
              break;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed);
    ASSERT_TRUE(fs::exists(archive));
    TCompress c(kProgramKey);
    EXPECT_NO_THROW(c.TestArchive(archive));
    for (const Entry& e : keep) EXPECT_TRUE(c.ExpandEntry(archive, e.name) == e.data) << e.name;
    for (size_t t = 0; t < k.threads.size(); ++t) {
      if (k.threads[t] == Op::kDeleteOthersMissing) continue;
      const std::string mine = "t" + std::to_string(t);
      EXPECT_EQ(c.ExpandEntry(archive, mine), mine + " round " + std::to_string(kRounds - 1));
    }
    EXPECT_TRUE(FilesStartingWith(tmp.path(), "shared.$$$").empty());
  }
}

// --- Sizes that cannot be right -------------------------------------------

TEST(DamagedArchiveTest, ACorruptedTotalSizeOrAShortExpansionIsAnError) {
  TempDir tmp;
  const std::string archive = tmp.File("t.pak");
  struct Case {
    const char* what;
    int32_t key;
    int method;
    std::function<void(std::string&)> damage;
    const char* want;  // the error's message; nullptr: reads back whole
  };
  const std::string text = testing::TextBytes(720, 5);
  const size_t entry = 21;
  const size_t name_len = 1;
  const Case cases[] = {
      {"TotalSize 0", 0, kMethodLh5, [](std::string& f) { Put32(f, 8, 0); },
       "Damaged archive header: TotalSize does not fit the entries"},
      {"TotalSize negative", 0, kMethodLh5, [](std::string& f) { Put32(f, 8, -720); },
       "Damaged archive header: TotalSize does not fit the entries"},
      {"TotalSize smaller than the first entry", 0, kMethodLh5, [](std::string& f) { Put32(f, 8, 100); },
       "Damaged archive header: TotalSize does not fit the entries"},
      {"TotalSize larger than the entries", 0, kMethodLh5, [](std::string& f) { Put32(f, 8, 5000); }, nullptr},
      {"stored, checksum 0, data cut to nothing", 0, kMethodStored,
       [&](std::string& f) {
         Put32(f, entry + 12, 0);  // CompressedSize
         Put32(f, entry + 17, 0);  // Checksum
         f.resize(entry + kEntryHeaderSize + name_len);
       },
       "Bad checksum during expansion -- data may be invalid"},
      {"stored, checksum 0, data cut short", 0, kMethodStored,
       [&](std::string& f) {
         Put32(f, entry + 12, 700);
         Put32(f, entry + 17, 0);
         f.resize(entry + kEntryHeaderSize + name_len + 700);
       },
       "Bad checksum during expansion -- data may be invalid"},
      {"RLE, claims more than it holds", 0, kMethodRle,
       [&](std::string& f) {
         Put32(f, entry + 8, 1440);
         Put32(f, 8, 1440);
       },
       "Bad checksum during expansion -- data may be invalid"},
      {"locked LH5, claims less than it holds", kProgramKey, kMethodLh5,
       [&](std::string& f) {
         Put32(f, entry + 8, 360);
         Put32(f, 8, 360);
       },
       "File locked -- valid key required"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove(archive);
    TCompress c(k.key);
    c.AddStreamEntry(archive, text, k.method, "e");
    c.AddStreamEntry(archive, "tail", kMethodStored, "t");
    std::string f = ReadFile(archive);
    k.damage(f);
    WriteFile(archive, f);
    ASSERT_EQ(IntactNames(c, archive).front(), "e");
    if (!k.want) {
      EXPECT_EQ(c.ExpandEntry(archive, "e"), text);
      EXPECT_EQ(c.ExpandEntry(archive, "t"), "tail");
      continue;
    }
    try {
      c.ExpandEntry(archive, "e");
      ADD_FAILURE() << "no error";
    } catch (const ECompressError& e) {
      EXPECT_STREQ(e.what(), k.want);
    }
  }
}

// --- Bombs and their bounds ---------------------------------------------------

// Bits MSB first, for hand-made LH5 streams.
class BitString {
 public:
  void Put(int n, unsigned v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
  }
  std::string Bytes() const {
    std::string s((bits_.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits_.size(); ++i) {
      if (bits_[i]) s[i / 8] = char(s[i / 8] | (0x80 >> (i % 8)));
    }
    return s;
  }

 private:
  std::vector<int> bits_;
};

// A valid LH5 stream of 1 + 256 * matches zero bytes: one literal 0, then
// matches of 256 at distance 0, one bit each, in blocks of 65535 symbols.
std::string Lh5Zeros(int64_t matches) {
  BitString b;
  bool first = true;
  while (first || matches > 0) {
    const int64_t symbols = std::min<int64_t>(matches + (first ? 1 : 0), 65535);
    b.Put(16, unsigned(symbols));
    // T code: symbols 2 and 3, one bit each.
    b.Put(5, 4);
    b.Put(3, 0);
    b.Put(3, 0);
    b.Put(3, 1);
    b.Put(2, 0);
    b.Put(3, 1);
    // C code: 510 lengths; symbol 0 and symbol 509 (a match of 256) one bit
    // each: T3, then T2 with a run of 508 zeros, then T3.
    b.Put(9, 510);
    b.Put(1, 1);
    b.Put(1, 0);
    b.Put(9, 508 - 20);
    b.Put(1, 1);
    // P code: the single symbol 0 (distance 0).
    b.Put(4, 0);
    b.Put(4, 0);
    for (int64_t i = 0; i < symbols; ++i) {
      if (first) {
        b.Put(1, 0);
        first = false;
      } else {
        b.Put(1, 1);
        --matches;
      }
    }
  }
  return b.Bytes();
}

// One entry written by hand: header, name and data as given.
std::string RawEntry(const std::string& name, int method, int32_t size, const std::string& data, int32_t checksum) {
  std::string h(kEntryHeaderSize, '\0');
  h[0] = char(name.size());
  Put32(h, 8, size);
  Put32(h, 12, int32_t(data.size()));
  h[16] = char(method);
  Put32(h, 17, checksum);
  return h + name + data;
}

std::string RawArchive(int32_t total, const std::string& entries) {
  std::string h = std::string(
                      "SPIS\x1A"
                      "LH5",
                      8) +
                  std::string(13, '\0');
  Put32(h, 8, total);
  h[12] = 1;
  return h + entries;
}

TEST(BombTest, ExpansionIsBoundedByTheEntrySizesAndTheirSumByTheLimit) {
  TempDir tmp;
  const std::string archive = tmp.File("bomb.pak");
  // A real bomb: 256 MiB of zeros in a few KB (checksum of zeros: 0).
  const int64_t kMatches = (int64_t(kMaxEntrySize) - 1) / 256;
  const std::string zeros = Lh5Zeros(kMatches);
  const int32_t zeros_size = int32_t(1 + 256 * kMatches);
  ASSERT_LT(zeros.size(), 200000u);
  struct Case {
    const char* what;
    std::string file;
    const char* entry;
    const char* want;  // message of the error; nullptr: no error
    size_t want_size;
  };
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += RawEntry("z", kMethodLh5, zeros_size, zeros, 0);
  std::string two_halves;
  for (int i = 0; i < 2; ++i) {
    two_halves += RawEntry("z", kMethodLh5, kMaxEntrySize / 2 + 1, Lh5Zeros(4), 0);
  }
  std::string small_twice;
  for (int i = 0; i < 2; ++i) small_twice += RawEntry("z", kMethodLh5, 1 + 256 * 4, Lh5Zeros(4), 0);
  std::string rle_bomb = "a";
  for (int i = 0; i < 65536; ++i) rle_bomb += "\x94\xFF";
  const Case cases[] = {
      {"eight entries of 256 MiB under one name", RawArchive(std::numeric_limits<int32_t>::max(), eight), "z",
       "Entry expands to more than 256 MiB -- data may be invalid", 0},
      {"two entries of just over half the limit", RawArchive(kMaxEntrySize + 2, two_halves), "z",
       "Entry expands to more than 256 MiB -- data may be invalid", 0},
      {"an entry claiming more than the limit",
       RawArchive(kMaxEntrySize, RawEntry("z", kMethodLh5, kMaxEntrySize + 1, zeros, 0)), "z", nullptr,
       0},  // its header is damaged: not listed, nothing expanded
      {"two small entries of one name expand whole", RawArchive(2 * (1 + 256 * 4), small_twice), "z", nullptr,
       2 * (1 + 256 * 4)},
      {"RLE runs claiming one byte stop at that byte", RawArchive(1, RawEntry("r", kMethodRle, 1, rle_bomb, 'a')), "r",
       nullptr, 1},
      {"LH5 zeros claiming one byte stop at it", RawArchive(1, RawEntry("z", kMethodLh5, 1, zeros, 0)), "z", nullptr,
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WriteFile(archive, k.file);
    TCompress c(kProgramKey);
    CountingSink sink;
    try {
      c.ExpandEntry(archive, sink, k.entry);
      EXPECT_EQ(k.want, nullptr);
      EXPECT_EQ(sink.count(), k.want_size);
    } catch (const ECompressError& e) {
      ASSERT_NE(k.want, nullptr) << e.what();
      EXPECT_STREQ(e.what(), k.want);
      EXPECT_LE(sink.count(), 1u + 255);  // refused before, or within one match
    }
  }
}

}  // namespace
}  // namespace ps5x::archive
