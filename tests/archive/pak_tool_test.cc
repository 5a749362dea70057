// ps5x-pak: the commands through RunPakTool, and the built binary end to end.
#include "archive/pak_tool.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/compress.h"
#include "test_util.h"

namespace ps5x::archive {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class PakToolTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunPakTool(args, out_, err_);
  }
  std::string F(const std::string& name) const { return tmp_.File(name); }
  TempDir tmp_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(PakToolTest, AddedFilesListExtractAndDeleteAndAReAddReplacesTheEntry) {
  const std::string text = testing::TextBytes(5000, 1);
  WriteFile(F("page.html"), text);
  WriteFile(F("noise.bin"), testing::RandomBytes(1000, 2));
  const std::string pak = F("html.pak");
  ASSERT_EQ(Run({"add", pak, F("page.html"), F("noise.bin")}), 0) << err_.str();
  ASSERT_EQ(Run({"list", pak}), 0);
  std::vector<TCompressedFileInfo> list;
  TCompress(0).ScanArchive(pak, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(out_.str(), "page.html\tLH5\t5000\t" + std::to_string(list[0].CompressedSize) +
                            "\tyes\nnoise.bin\tNON\t1000\t1000\tyes\n");
  // Default key: the program's own, so the program reads what the tool wrote.
  EXPECT_EQ(TCompress(kProgramKey).ExpandEntry(pak, "page.html"), text);

  ASSERT_EQ(Run({"extract", pak, "PAGE.HTML"}), 0);
  EXPECT_EQ(out_.str(), text);
  ASSERT_EQ(Run({"extract", pak, "page.html", F("out.html")}), 0);
  EXPECT_EQ(ReadFile(F("out.html")), text);

  // Adding a file of the same name replaces the entry.
  WriteFile(F("page.html"), "new page");
  ASSERT_EQ(Run({"add", "-m", "RLE", pak, F("page.html")}), 0);
  ASSERT_EQ(Run({"list", pak}), 0);
  EXPECT_EQ(out_.str(), "noise.bin\tNON\t1000\t1000\tyes\npage.html\tRLE\t8\t8\tyes\n");
  ASSERT_EQ(Run({"extract", pak, "page.html"}), 0);
  EXPECT_EQ(out_.str(), "new page");

  ASSERT_EQ(Run({"delete", pak, "noise.bin"}), 0);
  ASSERT_EQ(Run({"list", pak}), 0);
  EXPECT_EQ(out_.str(), "page.html\tRLE\t8\t8\tyes\n");
}

TEST_F(PakToolTest, ALockedEntryExtractsOnlyWithTheKeyItWasWrittenWith) {
  WriteFile(F("a.txt"), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const std::string pak = F("k.pak");
  ASSERT_EQ(Run({"add", "-k", "0", "-m", "LZH", pak, F("a.txt")}), 0);
  ASSERT_EQ(Run({"list", pak}), 0);
  EXPECT_NE(out_.str().find("\tLZH\t52\t"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("\tno\n"), std::string::npos);
  ASSERT_EQ(Run({"add", "-k", "0x1234", pak, F("a.txt")}), 0);
  EXPECT_EQ(Run({"extract", "-k", "99", pak, "a.txt"}), 1);
  EXPECT_EQ(err_.str(), "ps5x-pak: File locked -- valid key required (archive " + pak + ")\n");
  EXPECT_EQ(Run({"extract", "-k", "4660", pak, "a.txt"}), 0);
  EXPECT_EQ(out_.str().size(), 52u);
}

TEST_F(PakToolTest, PackTakesRegularFilesInNameOrder) {
  std::filesystem::create_directory(F("site"));
  std::filesystem::create_directory(F("site/sub"));
  WriteFile(F("site/b.html"), "bbb");
  WriteFile(F("site/a.html"), "aaa");
  WriteFile(F("site/Z.gif"), "zzz");
  WriteFile(F("site/sub/skip.txt"), "not packed");
  const std::string pak = F("site.pak");
  WriteFile(pak, "old content that is replaced entirely by pack, more than 46 bytes....");
  ASSERT_EQ(Run({"pack", "-m", "NON", F("site"), pak}), 0) << err_.str();
  EXPECT_EQ(TCompress(kProgramKey).ListNames(pak), (std::vector<std::string>{"Z.gif", "a.html", "b.html"}));
  EXPECT_EQ(TCompress(kProgramKey).ExpandEntry(pak, "b.html"), "bbb");
}

TEST_F(PakToolTest, UsageErrorsExitWithTwoAndFailuresWithOne) {
  struct Case {
    std::vector<std::string> args;
    int want;
  };
  WriteFile(F("bad.pak"), std::string(60, 'x'));
  const Case cases[] = {
      {{}, 2},
      {{"frobnicate"}, 2},
      {{"list"}, 2},
      {{"list", "a", "b"}, 2},
      {{"add", "-m", "ZIP", "a.pak", "f"}, 2},
      {{"add", "-k", "twelve", "a.pak", "f"}, 2},
      {{"extract", "-m", "LH5", "a.pak", "e"}, 2},
      {{"extract", "a.pak"}, 2},
      {{"add", "-q", "a.pak", "f"}, 2},
      {{"list", F("missing.pak")}, 1},
      {{"list", F("bad.pak")}, 1},
      {{"add", F("new.pak"), F("missing-file")}, 1},
      {{"add", F("new.pak"), tmp_.path().string()}, 1},  // a folder is no file
      {{"extract", F("bad.pak"), "x"}, 1},
      {{"delete", F("missing.pak"), "x"}, 1},
      {{"pack", F("no-such-folder"), F("p.pak")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), c.want);
    EXPECT_FALSE(err_.str().empty());
  }
  EXPECT_EQ(Run({"list", F("bad.pak")}), 1);
  EXPECT_EQ(err_.str(), "ps5x-pak: Can't recognize compressed file header (archive " + F("bad.pak") + ")\n");
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_EQ(out_.str(), PakToolHelp());
}

TEST_F(PakToolTest, ExtractOfAMissingEntryFails) {
  WriteFile(F("a.txt"), "a");
  ASSERT_EQ(Run({"add", F("x.pak"), F("a.txt")}), 0);
  EXPECT_EQ(Run({"extract", F("x.pak"), "b.txt"}), 1);
  EXPECT_NE(err_.str().find("b.txt"), std::string::npos);
}

TEST_F(PakToolTest, ADamagedArchiveListsItsIntactEntriesAndTheNextAddCutsTheDamage) {
  WriteFile(F("one.txt"), testing::TextBytes(3000, 4));
  WriteFile(F("two.txt"), testing::TextBytes(3000, 5));
  const std::string pak = F("d.pak");
  ASSERT_EQ(Run({"add", pak, F("one.txt"), F("two.txt")}), 0);
  const std::string whole = ReadFile(pak);
  WriteFile(pak, whole.substr(0, whole.size() - 10));  // the second entry cut short

  EXPECT_EQ(Run({"list", pak}), 1);
  EXPECT_EQ(out_.str().substr(0, 12), "one.txt\tLH5\t");
  EXPECT_EQ(out_.str().find("two.txt"), std::string::npos);
  EXPECT_NE(err_.str().find("entry data cut short \"two.txt\""), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("unreadable"), std::string::npos);

  ASSERT_EQ(Run({"extract", pak, "one.txt"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), ReadFile(F("one.txt")));
  EXPECT_EQ(Run({"extract", pak, "two.txt"}), 1);

  ASSERT_EQ(Run({"add", pak, F("two.txt")}), 0) << err_.str();
  EXPECT_NE(err_.str().find("cut off before writing"), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("kept in " + pak + ".damaged-"), std::string::npos) << err_.str();
  ASSERT_EQ(Run({"list", pak}), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  ASSERT_EQ(Run({"extract", pak, "two.txt"}), 0);
  EXPECT_EQ(out_.str(), ReadFile(F("two.txt")));
}

#ifdef PS5X_PAK_BINARY
// Files that are no archives, or no files: refused with exit 1 and a message,
// never waited on (a FIFO), never read whole first (a huge file), never
// overwritten (a text file given as archive).
TEST_F(PakToolTest, NonArchivesAndNonFilesAreRefusedWithoutHanging) {
  const std::string bin = PS5X_PAK_BINARY;
  ASSERT_EQ(::mkfifo(F("fifo").c_str(), 0644), 0);
  WriteFile(F("note.txt"), "hello");
  WriteFile(F("page.html"), "page");
  {  // 300 MiB without data: its size alone must refuse it
    std::ofstream big(F("big.bin"), std::ios::binary);
    big.seekp((300 << 20) - 1);
    big.put('x');
  }
  ASSERT_EQ(Run({"add", F("t.pak"), F("page.html")}), 0);
  const std::string pak_before = ReadFile(F("t.pak"));
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"list fifo", "Not an archive: not a regular file"},
      {"extract fifo x", "Not an archive: not a regular file"},
      {"add fifo page.html", "Not an archive: not a regular file"},
      {"delete fifo x", "Not an archive: not a regular file"},
      {"list /dev/zero", "Not an archive: not a regular file"},
      {"add note.txt page.html", "Can't recognize compressed file header"},
      {"add t.pak fifo", "Not a regular file"},
      {"add t.pak /dev/zero", "Not a regular file"},
      {"add t.pak big.bin", "File larger than 268435456 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string cmd =
        "cd '" + tmp_.path().string() + "' && timeout 20 '" + bin + "' " + c.args + " > out.txt 2> err.txt";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // 124 would be a hang ended by timeout
    EXPECT_NE(ReadFile(F("err.txt")).find(c.message), std::string::npos) << ReadFile(F("err.txt"));
  }
  EXPECT_EQ(ReadFile(F("note.txt")), "hello");
  EXPECT_EQ(ReadFile(F("t.pak")), pak_before);
}

// Several programs at once on one archive, as two shells or a script in a
// loop would run them: each waits its turn, all succeed, nothing is lost.
TEST_F(PakToolTest, ProgramsRunAtOnceOnOneArchiveTakeTurnsAndLoseNothing) {
  const std::string bin = PS5X_PAK_BINARY;
  std::string files;
  for (int i = 0; i < 6; ++i) {
    WriteFile(F("k" + std::to_string(i)), testing::TextBytes(20000, uint32_t(i)));
    files += " k" + std::to_string(i);
  }
  for (int i = 0; i < 4; ++i) WriteFile(F("n" + std::to_string(i)), testing::TextBytes(30000, uint32_t(40 + i)));
  const std::string dir = tmp_.path().string();
  ASSERT_EQ(std::system(("cd '" + dir + "' && '" + bin + "' add s.pak" + files).c_str()), 0);
  // Four deletes and four adds, all started at once.
  std::string script = "cd '" + dir + "' || exit 1; ";
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    script += "('" + bin + "' delete s.pak k" + n + "; echo $? > d" + n + ") & ";
    script += "('" + bin + "' add s.pak n" + n + "; echo $? > a" + n + ") & ";
  }
  script += "wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ReadFile(F("d" + std::to_string(i))), "0\n") << "delete " << i;
    EXPECT_EQ(ReadFile(F("a" + std::to_string(i))), "0\n") << "add " << i;
  }
  TCompress c(kProgramKey);
  std::vector<std::string> names = c.ListNames(F("s.pak"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"k4", "k5", "n0", "n1", "n2", "n3"}));
  for (const std::string& n : names) EXPECT_TRUE(c.ExpandEntry(F("s.pak"), n) == ReadFile(F(n))) << n;
  EXPECT_NO_THROW(c.TestArchive(F("s.pak")));
}

// The built program: exit codes, standard output and standard error.
TEST_F(PakToolTest, TheBuiltProgramExitsAndPrintsAsRunPakToolDoes) {
  const std::string bin = PS5X_PAK_BINARY;
  const std::string dir = tmp_.path().string();
  WriteFile(F("one.txt"), testing::TextBytes(20000, 3));
  auto sh = [&](const std::string& cmd) {
    int status = std::system(("cd '" + dir + "' && " + cmd).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(sh("'" + bin + "' add t.pak one.txt"), 0);
  EXPECT_EQ(sh("'" + bin + "' extract t.pak ONE.TXT > out.txt"), 0);
  EXPECT_EQ(ReadFile(F("out.txt")), ReadFile(F("one.txt")));
  EXPECT_EQ(sh("'" + bin + "' list t.pak > list.txt"), 0);
  EXPECT_EQ(ReadFile(F("list.txt")).substr(0, 18), "one.txt\tLH5\t20000\t");
  EXPECT_EQ(sh("'" + bin + "' extract -k 0 t.pak one.txt > /dev/null 2> err.txt"), 1);
  EXPECT_EQ(ReadFile(F("err.txt")), "ps5x-pak: File locked -- valid key required (archive t.pak)\n");
  EXPECT_EQ(sh("'" + bin + "' nonsense 2> /dev/null"), 2);
  EXPECT_EQ(sh("'" + bin + "' --help > help.txt"), 0);
  EXPECT_EQ(ReadFile(F("help.txt")), PakToolHelp());
}
#endif

}  // namespace
}  // namespace ps5x::archive
