// ps5x-pak: the commands through RunPakTool, and the built binary end to end.
#include "archive/pak_tool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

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

TEST_F(PakToolTest, AddListExtractDelete) {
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

TEST_F(PakToolTest, KeyOption) {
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
  EXPECT_EQ(TCompress(kProgramKey).ListNames(pak),
            (std::vector<std::string>{"Z.gif", "a.html", "b.html"}));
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
  EXPECT_EQ(err_.str(),
            "ps5x-pak: Can't recognize compressed file header (archive " + F("bad.pak") + ")\n");
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_EQ(out_.str(), PakToolHelp());
}

TEST_F(PakToolTest, ExtractOfAMissingEntryFails) {
  WriteFile(F("a.txt"), "a");
  ASSERT_EQ(Run({"add", F("x.pak"), F("a.txt")}), 0);
  EXPECT_EQ(Run({"extract", F("x.pak"), "b.txt"}), 1);
  EXPECT_NE(err_.str().find("b.txt"), std::string::npos);
}

#ifdef PS5X_PAK_BINARY
// The built program: exit codes, standard output and standard error.
TEST_F(PakToolTest, BinaryEndToEnd) {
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
