#include "config/firefox_prefs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/browser_detection.h"
#include "support/temp_dir.h"

namespace ps5x::config {
namespace {

using test::ReadFile;
using test::WriteFile;

const char kPrefs[] =
    "// Mozilla User Preferences\n"
    "\n"
    "user_pref(\"browser.startup.homepage\", \"about:home\");\n"
    "user_pref(\"network.proxy.http\", \"proxy.corp.invalid\");\n"
    "user_pref(\"network.proxy.http_port\", 3128);\n"
    "user_pref(\"network.proxy.type\", 1);\n"
    "user_pref(\"network.proxy.typeX\", 9);\n";

TEST(FirefoxPrefs, ReadsTheFirstMatchingLineByTheCharacterCounts) {
  struct Case {
    const char* name;
    std::string text;
    std::string pref;
    std::string want;
  } cases[] = {
      {"string", kPrefs, "network.proxy.http", "proxy.corp.invalid"},
      {"integer", kPrefs, "network.proxy.http_port", "3128"},
      {"a longer name is another preference", kPrefs, "network.proxy.type", "1"},
      {"missing", kPrefs, "network.proxy.no_proxies_on", ""},
      {"prefix of a name", kPrefs, "network.proxy", ""},
      {"first of two", "user_pref(\"a\", 1);\nuser_pref(\"a\", 2);\n", "a", "1"},
      {"only at the line start", "  user_pref(\"a\", 1);\n", "a", ""},
      {"CR LF lines", "user_pref(\"a\", \"x\");\r\nuser_pref(\"b\", 2);\r\n", "a", "x"},
      {"last line without an end", "user_pref(\"a\", 5);", "a", "5"},
      {"empty string", "user_pref(\"a\", \"\");\n", "a", ""},
      // The counts, not a parser: no space after the comma eats the
      // value's first character; a trailing comment is cut by two only.
      {"no space after the comma", "user_pref(\"a\",123);\n", "a", "23"},
      {"inner quotes stay", "user_pref(\"a\", \"say \\\"hi\\\"\");\n", "a", "say \\\"hi\\"},
      {"short line", "user_pref(\"a\",\n", "a", ""},
      {"empty file", "", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindPrefValue(c.text, c.pref), c.want);
  }
}

TEST(FirefoxPrefs, WritesReplaceOrAppendKeepingEveryOtherByte) {
  struct Case {
    const char* name;
    std::string text;
    std::string pref, value, type;
    std::string want;
  } cases[] = {
      {"replace a string", kPrefs, "network.proxy.http", "other.invalid", "string",
       std::string(kPrefs).replace(std::string(kPrefs).find("\"proxy.corp.invalid\");"), 22, "\"other.invalid\");")},
      {"replace an integer", "user_pref(\"a\", 1);\nuser_pref(\"b\", 2);\n", "b", "7", "integer",
       "user_pref(\"a\", 1);\nuser_pref(\"b\", 7);\n"},
      {"type compared without case", "user_pref(\"a\", 1);\n", "a", "x", "STRING", "user_pref(\"a\", \"x\");\n"},
      {"only the first of two", "user_pref(\"a\", 1);\nuser_pref(\"a\", 2);\n", "a", "3", "integer",
       "user_pref(\"a\", 3);\nuser_pref(\"a\", 2);\n"},
      {"append a string", "// c\n", "n", "localhost,", "string", "// c\nuser_pref(\"n\", \"localhost,\");\n"},
      {"append an integer", "// c\n", "n", "1", "integer", "// c\nuser_pref(\"n\", 1);\n"},
      {"append after a last line without an end", "// c", "n", "1", "boolean", "// c\nuser_pref(\"n\", 1);\n"},
      {"append keeps CR LF files CR LF", "// c\r\nuser_pref(\"a\", 1);\r\n", "n", "v", "string",
       "// c\r\nuser_pref(\"a\", 1);\r\nuser_pref(\"n\", \"v\");\r\n"},
      {"append to an empty file", "", "n", "v", "string", "user_pref(\"n\", \"v\");\n"},
      {"other line ends untouched", "x\r\ny\rz\nuser_pref(\"a\", 1);\r\n", "a", "2", "integer",
       "x\r\ny\rz\nuser_pref(\"a\", 2);\r\n"},
      {"the kept prefix is counted, not parsed", "user_pref(\"a\",\"old\");\n", "a", "new", "string",
       "user_pref(\"a\",\"\"new\");\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetPrefValue(c.text, c.pref, c.value, c.type), c.want);
  }
  // What is written reads back.
  std::string text = SetPrefValue(kPrefs, "network.proxy.no_proxies_on", "localhost,", "string");
  EXPECT_EQ(FindPrefValue(text, "network.proxy.no_proxies_on"), "localhost,");
}

TEST(FirefoxPrefs, ProfilesIniNamesTheDefaultProfile) {
  const std::string root = "/home/u/.mozilla/firefox";
  struct Case {
    const char* name;
    std::string ini;
    std::string want;
  } cases[] = {
      {"install section first",
       "[Profile1]\nName=other\nIsRelative=1\nPath=b.other\nDefault=1\n\n"
       "[Profile0]\nName=default-esr\nIsRelative=1\nPath=a.default-esr\n\n"
       "[Install3B6073811A6ABF12]\nDefault=a.default-esr\nLocked=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n",
       root + "/a.default-esr"},
      {"only the first install section counts", "[InstallAAAA]\nDefault=/abs/first\n[InstallBBBB]\nDefault=second\n",
       "/abs/first"},
      {"install section naming an absolute profile",
       "[Profile0]\nName=x\nIsRelative=0\nPath=/data/ff/x\n[InstallAAAA]\nDefault=/data/ff/x\n", "/data/ff/x"},
      {"no install section: Default=1",
       "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=a\nIsRelative=1\nPath=a.a\n\n"
       "[Profile1]\nName=b\nIsRelative=1\nPath=Profiles/b.b\nDefault=1\n",
       root + "/Profiles/b.b"},
      {"absolute Default=1", "[Profile0]\nName=a\nIsRelative=0\nPath=/srv/p\nDefault=1\n", "/srv/p"},
      {"install section without a default falls back",
       "[InstallAAAA]\nLocked=1\n[Profile0]\nIsRelative=1\nPath=p\nDefault=1\n", root + "/p"},
      {"CR LF and blanks around =", "[Profile0]\r\nIsRelative = 1\r\nPath = p q\r\nDefault = 1\r\n", root + "/p q"},
      {"no default profile", "[Profile0]\nName=a\nIsRelative=1\nPath=a\n", ""},
      {"not a profile section", "[ProfileX]\nPath=a\nDefault=1\n[BackgroundTasksProfiles]\nPath=b\nDefault=1\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefaultProfileFolder(c.ini, root), c.want);
  }
}

// The same algorithms on a real profile tree under a temporary HOME.
class NetscapePrefFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    saved_home_ = home ? home : "";
    ::setenv("HOME", home_.Path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }
  std::string Firefox() const { return home_.Path() + "/.mozilla/firefox"; }

  test::TempDir home_;
  std::string saved_home_;
};

TEST_F(NetscapePrefFiles, ReadAndWriteThroughTheDefaultProfile) {
  WriteFile(Firefox() + "/profiles.ini",
            "[Profile0]\nName=default\nIsRelative=1\nPath=abcd.default\nDefault=1\n\n[General]\nVersion=2\n");
  const std::string prefs = Firefox() + "/abcd.default/prefs.js";
  WriteFile(prefs, kPrefs);
  ::chmod(prefs.c_str(), 0640);
  EXPECT_EQ(FirefoxPrefsPath(), prefs);
  EXPECT_EQ(ReadNetscapePref("network.proxy.type", "integer"), "1");
  EXPECT_EQ(ReadNetscapePref("network.proxy.http", "string"), "proxy.corp.invalid");

  WriteNetscapePref("network.proxy.http_port", "8080", "integer");
  WriteNetscapePref("network.proxy.no_proxies_on", "localhost,", "string");
  std::string want = std::string(kPrefs);
  want.replace(want.find("3128"), 4, "8080");
  want += "user_pref(\"network.proxy.no_proxies_on\", \"localhost,\");\n";
  EXPECT_EQ(ReadFile(prefs), want);
  struct stat st {};
  ::stat(prefs.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file's mode is kept";
  // A value that would split the line is not written.
  WriteNetscapePref("network.proxy.http", "a\nuser_pref(\"evil\", 1);", "string");
  EXPECT_EQ(ReadFile(prefs), want);
}

TEST_F(NetscapePrefFiles, MissingProfileOrFileReadsEmptyAndWritesNothing) {
  struct Case {
    const char* name;
    const char* ini;  // nullptr: no profiles.ini
  } cases[] = {
      {"no profiles.ini", nullptr},
      {"no default profile", "[Profile0]\nIsRelative=1\nPath=p\n"},
      {"profile without prefs.js", "[Profile0]\nIsRelative=1\nPath=p\nDefault=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.Path() + "/.mozilla");
    if (c.ini) WriteFile(Firefox() + "/profiles.ini", c.ini);
    std::filesystem::create_directories(Firefox() + "/p");
    EXPECT_EQ(ReadNetscapePref("network.proxy.type", "integer"), "");
    WriteNetscapePref("network.proxy.type", "1", "integer");
    EXPECT_FALSE(std::filesystem::exists(Firefox() + "/p/prefs.js"));
  }
}

}  // namespace
}  // namespace ps5x::config
