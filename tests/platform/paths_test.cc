// The path helpers that keep script-given names inside the program's folder
// and find files whose names differ in letter case.
#include "platform/paths.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/net_address.h"
#include "support/temp_dir.h"

namespace ps5x::platform {
namespace {

// Every way a name can climb out of its folder is refused; names that only
// look like it ("..." or "a..b") are not.
TEST(Paths, ParentStepsInEveryFormAreRefused) {
  struct Case {
    const char* path;
    bool parentStep;
    bool staysInside;
  } cases[] = {
      {"..", true, false},
      {"../etc/passwd", true, false},
      {"..\\etc\\passwd", true, false},
      {"a/../../b", true, false},
      {"a\\..\\..\\b", true, false},
      {"a/..", true, false},
      {"a\\..", true, false},
      {"a/b/../c", true, false},
      {"a\\b/..\\c", true, false},    // the two separators mixed
      {"/etc/passwd", false, false},  // absolute
      {"\\etc\\passwd", false, false},
      {"", false, true},
      {"a", false, true},
      {"a/b\\c.txt", false, true},
      {"...", false, true},
      {"a..b", false, true},
      {"..a/b..", false, true},
      {".", false, true},
      {"./a", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HasParentStep(c.path), c.parentStep);
    EXPECT_EQ(StaysInsideBase(c.path), c.staysInside);
  }
}

// A name written in another letter case, or with "\" between folders, finds
// the file that exists; a name that exists in no case stays as written.
TEST(Paths, NativePathMendsLetterCaseFolderByFolder) {
  test::TempDir dir;
  const std::string base = dir.Path() + "/";
  std::filesystem::create_directories(base + "Data/Sub");
  std::ofstream(base + "Data/Sub/File.TXT") << "x";
  std::ofstream(base + "Data/exact.txt") << "y";
  struct Case {
    std::string given;
    std::string want;
  } cases[] = {
      {base + "Data/Sub/File.TXT", base + "Data/Sub/File.TXT"},
      {base + "data/sub/file.txt", base + "Data/Sub/File.TXT"},
      {base + "DATA\\SUB\\FILE.txt", base + "Data/Sub/File.TXT"},
      {base + "data/Exact.TXT", base + "Data/exact.txt"},
      {base + "data/sub/missing.txt", base + "Data/Sub/missing.txt"},  // found folders mended
      {base + "nowhere/file.txt", base + "nowhere/file.txt"},
      {base + "data/../Data/exact.txt", base + "Data/../Data/exact.txt"},  // ".." is never looked up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(NativePath(c.given), c.want);
  }
  EXPECT_TRUE(FolderExists(base + "Data"));
  EXPECT_FALSE(FolderExists(base + "Data/exact.txt"));
  EXPECT_FALSE(FolderExists(base + "nowhere"));
  EXPECT_TRUE(FileModifiedSeconds(base + "Data/exact.txt").has_value());
  EXPECT_FALSE(FileModifiedSeconds(base + "Data").has_value());  // a folder has no file date
  EXPECT_FALSE(FileModifiedSeconds(base + "nowhere").has_value());
}

TEST(Paths, CreateFoldersMakesEveryMissingFolderOfAFilePath) {
  test::TempDir dir;
  const std::string file = dir.File("a/b/c/file.txt");
  ASSERT_TRUE(CreateFolders(file));
  EXPECT_TRUE(FolderExists(dir.File("a/b/c")));
  ASSERT_TRUE(ReplaceFile(file, "one"));
  ASSERT_TRUE(ReplaceFile(file, "two"));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
  // A folder cannot be made where a file is.
  EXPECT_FALSE(CreateFolders(file + "/below/x.txt"));
}

}  // namespace
}  // namespace ps5x::platform

namespace ps5x::platform {
namespace {

TEST(AddressReach, HostsAndUrlsAreClassifiedAsTheResolverWouldReadThem) {
  struct Case {
    const char* host;
    AddressReach reach;
  } cases[] = {
      {"127.0.0.1", AddressReach::kLoopback},        {"127.1", AddressReach::kLoopback},
      {"2130706433", AddressReach::kLoopback},       {"0x7f.0.0.1", AddressReach::kLoopback},
      {"0.0.0.0", AddressReach::kLoopback},          {"[::1]", AddressReach::kLoopback},
      {"::ffff:127.0.0.2", AddressReach::kLoopback}, {"LOCALHOST.", AddressReach::kLoopback},
      {"a.localhost", AddressReach::kLoopback},      {"10.1.2.3", AddressReach::kLocal},
      {"172.16.0.1", AddressReach::kLocal},          {"172.32.0.1", AddressReach::kOutside},
      {"192.168.1.1", AddressReach::kLocal},         {"169.254.169.254", AddressReach::kLocal},
      {"100.64.0.1", AddressReach::kLocal},          {"[fd00::1]", AddressReach::kLocal},
      {"[fe80::1%eth0]", AddressReach::kLocal},      {"8.8.8.8", AddressReach::kOutside},
      {"[2001:db8::1]", AddressReach::kOutside},     {"jobs.example", AddressReach::kOutside},
      {"notlocalhost", AddressReach::kOutside},      {"", AddressReach::kOutside},
  };
  for (const auto& c : cases) EXPECT_EQ(HostReach(c.host), c.reach) << c.host;

  struct UrlCase {
    const char* url;
    const char* host;
    int port;
  } urls[] = {
      {"http://h:8080/x", "h", 8080},    {"https://h/x", "h", 443},
      {"http://u:p@h:81?q", "h", 81},    {"http://[::1]:64000/", "::1", 64000},
      {"127.0.0.1:9/x", "127.0.0.1", 9}, {"http://h:99999/", "h", 0},
      {"http://h:1x/", "h", 0},          {"http://h\\x", "h", 80},
  };
  for (const auto& u : urls) {
    const UrlHost got = UrlHostOf(u.url);
    EXPECT_EQ(got.host, u.host) << u.url;
    EXPECT_EQ(got.port, u.port) << u.url;
  }
}

}  // namespace
}  // namespace ps5x::platform
