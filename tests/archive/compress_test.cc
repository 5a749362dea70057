// TCompress: the .pak layout, checksum and key rules, and the operations.
#include "archive/compress.h"

#include <thread>

#include <gtest/gtest.h>

#include "archive/archive_file.h"
#include "test_util.h"

namespace ps5x::archive {
namespace {

using testing::ByteSum;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

int32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s[at + size_t(i)]);
  return int32_t(v);
}
void Put32(std::string& s, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(uint32_t(v) >> (8 * i));
}

class CompressTest : public ::testing::Test {
 protected:
  std::string Archive() const { return tmp_.File("test.pak"); }
  void Add(TCompress& c, std::string_view data, int method, const std::string& name) {
    c.AddStreamEntry(Archive(), data, method, name);
  }
  std::vector<TCompressedFileInfo> List(TCompress& c) {
    std::vector<TCompressedFileInfo> list;
    c.ScanArchive(Archive(), list);
    return list;
  }
  TempDir tmp_;
};

TEST_F(CompressTest, WritesTheDocumentedLayout) {
  TCompress c(0x01020304);
  Add(c, "hello", kMethodStored, "a.txt");
  std::string f = ReadFile(Archive());
  ASSERT_EQ(f.size(), 21u + 25 + 5 + 5);
  EXPECT_EQ(f.substr(0, 8), std::string("SPIS\x1A"
                                        "NON",
                                        8));
  EXPECT_EQ(Get32(f, 8), 5);                                        // TotalSize
  EXPECT_EQ(f[12], 1);                                              // caMulti
  EXPECT_EQ(Get32(f, 13), 0);                                       // reserved
  EXPECT_EQ(Get32(f, 17), 2);                                       // LockFlag: positive key
  EXPECT_EQ(f.substr(21, 2), std::string("\x05\x00", 2));           // NameLength
  EXPECT_EQ(Get32(f, 23), 0);                                       // Reserved32
  EXPECT_EQ(f.substr(27, 2), std::string("\0\0", 2));               // Reserved16
  EXPECT_EQ(Get32(f, 29), 5);                                       // UncompressedSize
  EXPECT_EQ(Get32(f, 33), 5);                                       // CompressedSize
  EXPECT_EQ(f[37], 0);                                              // MethodNumber
  EXPECT_EQ(Get32(f, 38), int32_t(ByteSum("hello") + 0x01020304));  // Checksum
  EXPECT_EQ(Get32(f, 42), 2);                                       // LockFlag
  EXPECT_EQ(f.substr(46, 5), "a.txt");
  // Data XORed with k0..k3 = 04 03 02 01 from the entry's first byte.
  const char want[] = {'h' ^ 4, 'e' ^ 3, 'l' ^ 2, 'l' ^ 1, 'o' ^ 4};
  EXPECT_EQ(f.substr(51), std::string(want, 5));
  // The next entry's data starts at k0 again.
  Add(c, "xyz", kMethodStored, "b");
  std::string g = ReadFile(Archive());
  EXPECT_EQ(Get32(g, 8), 8);
  const char want2[] = {'x' ^ 4, 'y' ^ 3, 'z' ^ 2};
  EXPECT_EQ(g.substr(56 + 25 + 1), std::string(want2, 3));
}

TEST_F(CompressTest, RoundTripsEveryMethodWithAndWithoutKey) {
  std::string text = testing::TextBytes(50000, 1);
  std::string random = testing::RandomBytes(30000, 2);
  for (int32_t key : {0, kProgramKey}) {
    for (int method : {kMethodStored, kMethodRle, kMethodLzh, kMethodLh5}) {
      SCOPED_TRACE(::testing::Message() << "key " << key << " method " << method);
      std::filesystem::remove(Archive());
      TCompress c(key);
      Add(c, text, method, "text.html");
      Add(c, random, method, "random.bin");
      Add(c, "", method, "empty");
      auto list = List(c);
      ASSERT_EQ(list.size(), 3u);
      EXPECT_EQ(list[0].MethodNumber, method);
      // Incompressible data is stored instead, with equal sizes.
      EXPECT_EQ(list[1].MethodNumber, kMethodStored);
      EXPECT_EQ(list[1].CompressedSize, list[1].UncompressedSize);
      EXPECT_EQ(list[2].MethodNumber, method);
      EXPECT_EQ(list[2].CompressedSize, 0);
      EXPECT_EQ(list[2].Checksum, key);
      for (const auto& e : list) EXPECT_EQ(e.Locked, key > 0);
      EXPECT_EQ(list[0].HeaderPosition, 21);
      EXPECT_EQ(list[1].HeaderPosition, 21 + 25 + 9 + list[0].CompressedSize);
      EXPECT_TRUE(c.ExpandEntry(Archive(), "TEXT.HTML") == text);
      EXPECT_TRUE(c.ExpandEntry(Archive(), "random.bin") == random);
      EXPECT_EQ(c.ExpandEntry(Archive(), "empty"), "");
      EXPECT_EQ(c.ExpandEntry(Archive(), "missing"), "");
    }
  }
}

TEST_F(CompressTest, TheArchiveKeepsTheMethodIdOfItsFirstEntry) {
  TCompress c;
  Add(c, "abc", kMethodRle, "a");
  Add(c, "abc", kMethodLh5, "b");
  EXPECT_EQ(ReadFile(Archive()).substr(5, 3), "RLE");
}

TEST_F(CompressTest, LockedEntriesNeedTheirKey) {
  std::string text = testing::TextBytes(20000, 3);
  for (int method : {kMethodStored, kMethodRle, kMethodLzh, kMethodLh5}) {
    SCOPED_TRACE(method);
    std::filesystem::remove(Archive());
    TCompress writer(kProgramKey);
    Add(writer, text, method, "page.html");
    struct Case {
      const char* what;
      int32_t key;
    };
    for (const Case& k : {Case{"no key", 0}, Case{"wrong key", 12345}, Case{"negative key", -7}}) {
      SCOPED_TRACE(k.what);
      TCompress reader(k.key);
      std::string dest;
      try {
        reader.ExpandEntry(Archive(), dest, "page.html");
        ADD_FAILURE() << "no exception";
      } catch (const EInvalidKey& e) {
        EXPECT_STREQ(e.what(), "File locked -- valid key required");
      }
      // With no key the entry is refused before any data is read.
      if (k.key == 0) {
        EXPECT_EQ(dest, "");
      }
    }
    TCompress right(kProgramKey);
    EXPECT_TRUE(right.ExpandEntry(Archive(), "page.html") == text);
  }
}

TEST_F(CompressTest, UnlockedEntriesReadWithAnyKey) {
  TCompress writer(0);
  Add(writer, "plain text plain text", kMethodLh5, "a");
  TCompress reader(kProgramKey);
  EXPECT_EQ(reader.ExpandEntry(Archive(), "a"), "plain text plain text");
}

TEST_F(CompressTest, DuplicateNamesAreListedAndExpandedInOrder) {
  TCompress c(kProgramKey);
  Add(c, "first ", kMethodLh5, "dup");
  Add(c, "other", kMethodStored, "x");
  Add(c, "second", kMethodRle, "DUP");
  auto names = c.ListNames(Archive());
  EXPECT_EQ(names, (std::vector<std::string>{"dup", "x", "DUP"}));
  EXPECT_EQ(c.ExpandEntry(Archive(), "Dup"), "first second");
}

TEST_F(CompressTest, TotalSizeFollowsAddsAndDeletes) {
  TCompress c;
  Add(c, std::string(100, 'a'), kMethodLh5, "a");
  Add(c, std::string(250, 'b'), kMethodLzh, "b");
  Add(c, std::string(40, 'c'), kMethodRle, "c");
  EXPECT_EQ(Get32(ReadFile(Archive()), 8), 390);
  c.DeleteEntries(Archive(), {"B"});
  EXPECT_EQ(Get32(ReadFile(Archive()), 8), 140);
  EXPECT_EQ(c.ListNames(Archive()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(c.ExpandEntry(Archive(), "c"), std::string(40, 'c'));
  // A name that is not there: the archive is rewritten with every entry.
  std::string before = ReadFile(Archive());
  c.DeleteEntries(Archive(), {"nothing"});
  EXPECT_EQ(ReadFile(Archive()), before);
  EXPECT_FALSE(std::filesystem::exists(tmp_.File("test.$$$")));
}

TEST_F(CompressTest, EntriesPastTotalSizeAreNotExamined) {
  TCompress c;
  Add(c, "aaaa", kMethodStored, "a");
  Add(c, "bbbb", kMethodStored, "b");
  std::string f = ReadFile(Archive());
  Put32(f, 8, 4);  // TotalSize reached after the first entry
  WriteFile(Archive(), f);
  EXPECT_EQ(c.ExpandEntry(Archive(), "a"), "aaaa");
  EXPECT_EQ(c.ExpandEntry(Archive(), "b"), "");
  EXPECT_EQ(c.ListNames(Archive()).size(), 2u);  // listing reads them all
}

TEST_F(CompressTest, FilesTooShortForAnEntryListAsEmptyAndAreReplacedOnAdd) {
  TCompress c;
  // Shorter than 46 bytes: lists as empty whatever it holds.
  for (std::string content : {std::string(),
                              std::string("SPIS\x1A"
                                          "LH5",
                                          8),
                              std::string(45, 'x')}) {
    WriteFile(Archive(), content);
    EXPECT_TRUE(c.ListNames(Archive()).empty());
  }
  // Shorter than 21 bytes: replaced by a new archive on add.
  WriteFile(Archive(), std::string(20, 'x'));
  Add(c, "data", kMethodStored, "n");
  EXPECT_EQ(c.ListNames(Archive()), std::vector<std::string>{"n"});
  EXPECT_EQ(c.ExpandEntry(Archive(), "n"), "data");
}

// 46 bytes is the shortest archive that lists an entry (a header and one
// nameless, empty entry). The writers that copy an archive must copy it like
// any other: they once took it for an empty one, so a delete left an empty
// file and a replace a file without an archive header.
TEST_F(CompressTest, TheShortestListableArchiveIsCopiedWholeByDeleteAndReplace) {
  TCompress c;
  Add(c, "", kMethodStored, "");
  ASSERT_EQ(ReadFile(Archive()).size(), 46u);
  ASSERT_EQ(c.ListNames(Archive()), std::vector<std::string>{""});

  c.DeleteEntries(Archive(), {"other"});
  EXPECT_EQ(c.ListNames(Archive()), std::vector<std::string>{""});

  c.ReplaceEntry(Archive(), "data", kMethodStored, "");
  const std::string f = ReadFile(Archive());
  EXPECT_EQ(f.substr(0, 8), std::string("SPIS\x1A"
                                        "NON",
                                        8));
  EXPECT_EQ(c.ListNames(Archive()), std::vector<std::string>{""});
  EXPECT_EQ(c.ExpandEntry(Archive(), ""), "data");
}

TEST_F(CompressTest, BadArchiveHeadersRaiseTheirErrors) {
  TCompress c;
  Add(c, "some data for the entry", kMethodStored, "entry");
  const std::string good = ReadFile(Archive());
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"signature", 0, "SPIT", "Can't recognize compressed file header"},
      {"archive type", 12, "\x02", "Archive type must be caMulti"},
      {"method id", 5, "lh5", "Unrecognized compression method: \"lh5\" in header"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string f = good;
    f.replace(k.offset, k.bytes.size(), k.bytes);
    WriteFile(Archive(), f);
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) c.ListNames(Archive());
        if (op == 1) c.ExpandEntry(Archive(), "entry");
        if (op == 2) Add(c, "x", kMethodLh5, "y");
        ADD_FAILURE() << "no exception from op " << op;
      } catch (const ECompressError& e) {
        EXPECT_EQ(e.what(), k.message) << "op " << op;
      }
    }
    EXPECT_EQ(ReadFile(Archive()), f);  // the failed add changed nothing
  }
}

TEST_F(CompressTest, RecognizeHookAcceptsOtherMethodIds) {
  TCompress c;
  Add(c, "abc", kMethodStored, "a");
  std::string f = ReadFile(Archive());
  f.replace(5, 3, "ZIP");
  WriteFile(Archive(), f);
  c.OnRecognize = [](const std::string& id, bool& ok) { ok = id == "ZIP"; };
  EXPECT_EQ(c.RecognizeMethod("ZIP"), kMethodCustom);
  EXPECT_EQ(c.ExpandEntry(Archive(), "a"), "abc");
}

TEST_F(CompressTest, DamagedEntryHeadersEndTheScanWithAnError) {
  TCompress c;
  Add(c, "0123456789", kMethodStored, "a");
  Add(c, "abcdefghij", kMethodStored, "b");
  const std::string good = ReadFile(Archive());
  const size_t second = 21 + 25 + 1 + 10;
  struct Case {
    const char* what;
    size_t offset;
    int32_t value;
  };
  const Case cases[] = {
      {"negative compressed size", second + 12, -1},
      {"negative uncompressed size", second + 8, -5},
      {"compressed size past the end", second + 12, 11},
      {"huge compressed size", 21 + 12, 0x7FFFFFF0},
      {"uncompressed size above the entry limit", second + 8, kMaxEntrySize + 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string f = good;
    Put32(f, k.offset, k.value);
    WriteFile(Archive(), f);
    EXPECT_THROW(c.ListNames(Archive()), EInvalidEntryHeader);
    EXPECT_THROW(c.DeleteEntries(Archive(), {"zz"}), EInvalidEntryHeader);
    EXPECT_EQ(ReadFile(Archive()), f);  // the failed delete left it alone
  }
  // A negative name length.
  std::string f = good;
  f[second] = char(0xFF);
  f[second + 1] = char(0xFF);
  WriteFile(Archive(), f);
  EXPECT_THROW(c.ListNames(Archive()), EInvalidEntryHeader);
  // A header cut short just ends the listing (nothing more to read).
  WriteFile(Archive(), good.substr(0, second + 10));
  EXPECT_EQ(c.ListNames(Archive()), std::vector<std::string>{"a"});
}

TEST_F(CompressTest, AChecksumMismatchIsRefusedUnlessStoredWithChecksumZero) {
  struct Case {
    const char* what;
    int32_t writer_key;
    int method;
    int32_t checksum_delta;  // added to the stored checksum
    bool zero_checksum;
    const char* want_error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"unlocked, bad checksum", 0, kMethodLh5, 1, false, "Bad checksum during expansion -- data may be invalid"},
      {"unlocked stored, bad checksum", 0, kMethodStored, 1, false,
       "Bad checksum during expansion -- data may be invalid"},
      {"stored with checksum 0 is accepted whatever its data", 0, kMethodStored, 0, true, nullptr},
      {"locked, bad checksum", kProgramKey, kMethodRle, 1, false, "File locked -- valid key required"},
      {"locked, good", kProgramKey, kMethodLzh, 0, false, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove(Archive());
    TCompress c(k.writer_key);
    std::string data = testing::TextBytes(3000, 4);
    Add(c, data, k.method, "e");
    std::string f = ReadFile(Archive());
    Put32(f, 21 + 17, k.zero_checksum ? 0 : Get32(f, 21 + 17) + k.checksum_delta);
    WriteFile(Archive(), f);
    try {
      EXPECT_EQ(c.ExpandEntry(Archive(), "e"), data);
      EXPECT_EQ(k.want_error, nullptr);
    } catch (const ECompressError& e) {
      ASSERT_NE(k.want_error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), k.want_error);
    }
  }
}

TEST_F(CompressTest, ASecondOperationOnALockedArchiveFailsToOpen) {
  TCompress c;
  Add(c, "data", kMethodStored, "a");
  {
    ArchiveFile holder(Archive(), ArchiveFile::Mode::kRead);
    for (int op = 0; op < 4; ++op) {
      SCOPED_TRACE(op);
      try {
        if (op == 0) c.ListNames(Archive());
        if (op == 1) c.ExpandEntry(Archive(), "a");
        if (op == 2) Add(c, "x", kMethodLh5, "b");
        if (op == 3) c.DeleteEntries(Archive(), {"a"});
        ADD_FAILURE() << "no exception";
      } catch (const EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find(Archive()), std::string::npos) << e.what();
      }
    }
  }
  // Released with the holder.
  EXPECT_EQ(c.ExpandEntry(Archive(), "a"), "data");
  EXPECT_THROW(c.ListNames(tmp_.File("missing.pak")), EFOpenError);
}

TEST_F(CompressTest, CheckFileHookFiltersDeletedNames) {
  TCompress c;
  for (const char* n : {"a", "b", "c", "d"}) Add(c, n, kMethodStored, n);
  c.OnCheckFile = [](std::string& name, TCProcessMode mode) {
    EXPECT_EQ(mode, TCProcessMode::cmDelete);
    if (name == "b") name = "";   // keep b in the archive
    if (name == "c") name = "*";  // c and everything after stay
  };
  c.DeleteEntries(Archive(), {"a", "b", "c", "d"});
  EXPECT_EQ(c.ListNames(Archive()), (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(CompressTest, CustomMethodGoesThroughTheHooks) {
  TCompress c(0);
  c.OnCompress = [](std::string& dest, std::string_view src, std::string&, int32_t& size, int32_t& checksum) {
    dest.assign(src.rbegin(), src.rend());
    size = int32_t(dest.size());
    checksum = int32_t(ByteSum(src));
  };
  c.OnExpand = [](std::string& dest, std::string_view src, int32_t, int32_t, const std::string&, int32_t& checksum) {
    std::string back(src.rbegin(), src.rend());
    dest += back;
    checksum = int32_t(ByteSum(back));
  };
  Add(c, "custom", kMethodCustom, "c");
  EXPECT_EQ(List(c)[0].MethodNumber, kMethodCustom);
  EXPECT_EQ(c.ExpandEntry(Archive(), "c"), "custom");
}

TEST_F(CompressTest, UnknownMethodNumberIsRefusedOnAdd) {
  TCompress c;
  EXPECT_THROW(Add(c, "x", 7, "x"), EUnrecognizedCompressionMethod);
  EXPECT_FALSE(std::filesystem::exists(Archive()));
}

// Separate TCompress objects share no state: each thread codes and reads its
// own archive while the others do the same (also run under ThreadSanitizer).
TEST(ArchiveConcurrencyTest, SeparateComponentsWorkOnSeparateThreads) {
  TempDir tmp;
  constexpr int kThreads = 3;
  std::vector<std::string> results(kThreads);
  std::vector<std::string> inputs;
  for (int t = 0; t < kThreads; ++t) inputs.push_back(testing::TextBytes(40000, uint32_t(t + 1)));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string archive = tmp.File("c" + std::to_string(t) + ".pak");
      TCompress c(kProgramKey);
      for (int method : {kMethodRle, kMethodLzh, kMethodLh5}) {
        c.AddStreamEntry(archive, inputs[size_t(t)], method, "m" + std::to_string(method));
      }
      for (int method : {kMethodRle, kMethodLzh, kMethodLh5}) {
        results[size_t(t)] += c.ExpandEntry(archive, "m" + std::to_string(method));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(results[size_t(t)] == inputs[size_t(t)] + inputs[size_t(t)] + inputs[size_t(t)]);
  }
}

}  // namespace
}  // namespace ps5x::archive
