#include "config/settings_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ps5x::config {
namespace {

using test::LogCapture;
using test::ReadFile;
using test::WriteFile;

class SettingsStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string path_ = dir_.Path() + "/config/pellar-scout/settings.json";
  SettingsStore store_{path_, desktop::SecretBackend::kFile};
};

TEST_F(SettingsStoreTest, ValuesRoundTripUnderTheKeyPathsAsWritten) {
  EXPECT_TRUE(store_.WriteBool(kSettingsKey, "useProxy", true));
  EXPECT_TRUE(store_.WriteBool(kSettingsKey, "useModem", false));
  EXPECT_TRUE(store_.WriteString(kSettingsKey, "proxyAddress", "proxy.example.invalid"));
  EXPECT_TRUE(store_.WriteString(kProgramKey, "REF", "2000"));
  // Windows-1252 bytes, including the ones the code page leaves undefined.
  const std::string bytes = "caf\xE9 \x80 \x81\x8D\x8F\x90\x9D \xFF";
  EXPECT_TRUE(store_.WriteString(kSettingsKey, "BrowserAtPath", bytes));

  SettingsStore other(path_, desktop::SecretBackend::kFile);
  EXPECT_EQ(other.ReadBool(kSettingsKey, "useProxy"), true);
  EXPECT_EQ(other.ReadBool(kSettingsKey, "useModem"), false);
  EXPECT_EQ(other.ReadString(kSettingsKey, "proxyAddress"), "proxy.example.invalid");
  EXPECT_EQ(other.ReadString(kProgramKey, "REF"), "2000");
  EXPECT_EQ(other.ReadString(kSettingsKey, "BrowserAtPath"), bytes);
  EXPECT_EQ(other.ReadString(kSettingsKey, "missing"), std::nullopt);
  EXPECT_EQ(other.ReadBool(kProgramKey, "useProxy"), std::nullopt);
  // A text is not a boolean and the other way round.
  EXPECT_EQ(other.ReadBool(kSettingsKey, "proxyAddress"), std::nullopt);
  EXPECT_EQ(other.ReadString(kSettingsKey, "useProxy"), std::nullopt);

  // The file: one member per key path with single backslashes in the name,
  // booleans as 1 and 0, texts as UTF-8 strings.
  nlohmann::json doc = nlohmann::json::parse(ReadFile(path_));
  ASSERT_TRUE(doc.contains("Software\\Pellar Labs\\Settings"));
  ASSERT_TRUE(doc.contains("Software\\Pellar Labs\\Pellar Scout"));
  EXPECT_EQ(doc["Software\\Pellar Labs\\Settings"]["useProxy"], 1);
  EXPECT_EQ(doc["Software\\Pellar Labs\\Settings"]["useModem"], 0);
  EXPECT_EQ(doc["Software\\Pellar Labs\\Settings"]["BrowserAtPath"].get<std::string>().substr(0, 5), "caf\xC3\xA9");
  EXPECT_NE(ReadFile(path_).find("\"Software\\\\Pellar Labs\\\\Settings\""), std::string::npos);
}

TEST_F(SettingsStoreTest, HandEditedBooleansReadAsTheRegistryWould) {
  struct Case {
    const char* json;
    std::optional<bool> want;
  } cases[] = {
      {"1", true},           {"0", false},           {"7", true},      {"-1", true},
      {"4294967296", true},  {"true", true},         {"false", false}, {"\"1\"", std::nullopt},
      {"1.5", std::nullopt}, {"null", std::nullopt},
  };
  ::mkdir((dir_.Path() + "/config").c_str(), 0700);
  ::mkdir((dir_.Path() + "/config/pellar-scout").c_str(), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    WriteFile(path_, std::string(R"({"Software\\Pellar Labs\\Settings": {"useProxy": )") + c.json + "}}");
    EXPECT_EQ(store_.ReadBool(kSettingsKey, "useProxy"), c.want);
  }
}

TEST_F(SettingsStoreTest, DamagedFileReadsNothingAndIsKeptAsideBeforeTheNextWrite) {
  LogCapture log;
  ASSERT_TRUE(store_.WriteString(kSettingsKey, "proxyAddress", "before"));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"torn JSON", R"({"Software\\Pellar Labs\\Settings": {"proxyAddress": "bef)"},
      {"not an object", "[1, 2, 3]"},
      {"a key that is not an object", R"({"Software\\Pellar Labs\\Settings": 5})"},
      {"invalid UTF-8", "{\"Software\\\\Pellar Labs\\\\Settings\": {\"proxyAddress\": \"\xFF\"}}"},
      {"empty", ""},
      {"a number out of range", R"({"Software\\Pellar Labs\\Settings": {"useProxy": 1E999}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.bytes);
    ::unlink((path_ + ".bad").c_str());
    EXPECT_EQ(store_.ReadString(kSettingsKey, "proxyAddress"), std::nullopt);
    EXPECT_EQ(store_.ReadBool(kSettingsKey, "useProxy"), std::nullopt);
    ASSERT_TRUE(store_.WriteString(kSettingsKey, "proxyPort", "8080"));
    EXPECT_EQ(ReadFile(path_ + ".bad"), c.bytes) << "the user's file was not kept";
    EXPECT_EQ(store_.ReadString(kSettingsKey, "proxyPort"), "8080");
    EXPECT_EQ(store_.ReadString(kSettingsKey, "proxyAddress"), std::nullopt);
  }
  EXPECT_NE(log.All().find("damaged"), std::string::npos);
  EXPECT_NE(log.All().find(".bad"), std::string::npos);
}

TEST_F(SettingsStoreTest, AFileThatCannotBeReadIsNeverOverwritten) {
  ASSERT_TRUE(store_.WriteString(kSettingsKey, "proxyPort", "1"));
  ::unlink(path_.c_str());
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);  // in the file's place: cannot be read as one
  EXPECT_EQ(store_.ReadString(kSettingsKey, "proxyPort"), std::nullopt);
  EXPECT_FALSE(store_.WriteString(kSettingsKey, "proxyPort", "2"));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SettingsStoreTest, FolderIsPrivateAndFileIsOwnerOnlyWhateverTheUmask) {
  mode_t old = ::umask(0);
  ASSERT_TRUE(store_.WriteBool(kSettingsKey, "useProxy", true));
  ::umask(old);
  EXPECT_EQ(test::FileMode(dir_.Path() + "/config"), 0700u);
  EXPECT_EQ(test::FileMode(dir_.Path() + "/config/pellar-scout"), 0700u);
  EXPECT_EQ(test::FileMode(path_), 0600u);
  // A file another tool left readable is replaced by a private one.
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(store_.WriteBool(kSettingsKey, "useProxy", false));
  EXPECT_EQ(test::FileMode(path_), 0600u);
}

// A writer killed at random moments leaves the old file or the new one,
// whole, every time.
TEST_F(SettingsStoreTest, WriterKilledMidWriteLeavesAWholeFile) {
  ASSERT_TRUE(store_.WriteString(kSettingsKey, "proxyAddress", "initial"));
  const std::string big(200000, 'x');
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SettingsStore writer(path_, desktop::SecretBackend::kFile);
      for (int i = 0;; ++i)
        writer.WriteString(kSettingsKey, "proxyAddress", (i % 2 ? big : "short") + std::to_string(i));
    }
    ::usleep(2000 + round * 1500);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::optional<std::string> v = store_.ReadString(kSettingsKey, "proxyAddress");
    ASSERT_TRUE(v) << "torn file: " << ReadFile(path_).substr(0, 80);
    EXPECT_TRUE(*v == "initial" || v->rfind("short", 0) == 0 || v->rfind(big, 0) == 0);
  }
  // The temporary files of killed writers are cleared by the next write.
  ASSERT_TRUE(store_.WriteString(kSettingsKey, "proxyAddress", "after"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path() + "/config/pellar-scout"))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"settings.json"});
}

TEST(SettingsStorePath, FollowsTheBaseFolderRules) {
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  const std::string savedConfig = oldConfig ? oldConfig : "", savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  EXPECT_EQ(SettingsStore::DefaultPath(), "/elsewhere/config/pellar-scout/settings.json");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(SettingsStore::DefaultPath(), "/home/someone/.config/pellar-scout/settings.json");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(SettingsStore::DefaultPath(), "/home/someone/.config/pellar-scout/settings.json");
  if (oldConfig) ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
  if (oldHome)
    ::setenv("HOME", savedHome.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace ps5x::config
