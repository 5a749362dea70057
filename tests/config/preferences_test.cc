#include "config/preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ps5x::config {
namespace {

using test::LogCapture;
using test::ReadFile;

using namespace std::chrono_literals;

class PreferencesTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string folder_ = dir_.Path() + "/pellar-scout";
  SettingsStore store_{folder_ + "/settings.json", desktop::SecretBackend::kFile};
  Tps5xPreferences prefs_{store_};
};

ConnectionSettings Sample() {
  ConnectionSettings s;
  s.useModem = false;
  s.useNetwork = true;
  s.useProxy = true;
  s.proxyAddress = "proxy.corp.invalid";
  s.proxyPort = "80a";  // as typed, never checked
  s.useProxyAuthentification = true;
  s.proxyUsername = "jdoe";
  s.proxyPassword = "S3cr\xE9t-pa$$word";
  s.useNetscape = false;
  s.useMicrosoft = true;
  s.useBrowserAt = false;
  s.BrowserAtPath = "/opt/browser/bin/browser";
  return s;
}

bool Same(const ConnectionSettings& a, const ConnectionSettings& b) {
  return a.useModem == b.useModem && a.useNetwork == b.useNetwork && a.useProxy == b.useProxy &&
         a.proxyAddress == b.proxyAddress && a.proxyPort == b.proxyPort &&
         a.useProxyAuthentification == b.useProxyAuthentification && a.proxyUsername == b.proxyUsername &&
         a.proxyPassword == b.proxyPassword && a.useNetscape == b.useNetscape && a.useMicrosoft == b.useMicrosoft &&
         a.useBrowserAt == b.useBrowserAt && a.BrowserAtPath == b.BrowserAtPath;
}

TEST_F(PreferencesTest, SavedSettingsLoadBackWithThePasswordNeverInTheClear) {
  LogCapture log;
  prefs_.Settings = Sample();
  prefs_.saveSettings();

  SettingsStore again(folder_ + "/settings.json", desktop::SecretBackend::kFile);
  Tps5xPreferences loaded(again);
  loaded.loadSettings();
  EXPECT_TRUE(Same(loaded.Settings, Sample()));

  // Not in the settings file, not in any file of the folder, not in the log.
  const std::string password = Sample().proxyPassword;
  const std::string settings = ReadFile(folder_ + "/settings.json");
  EXPECT_EQ(settings.find("proxyPassword"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(folder_)) {
    const std::string bytes = ReadFile(e.path());
    EXPECT_EQ(bytes.find(password), std::string::npos) << e.path();
    EXPECT_EQ(bytes.find("pa$$word"), std::string::npos) << e.path();
  }
  EXPECT_EQ(store_.Secrets().LastStoredIn(), desktop::SecretStore::Place::kFile);
  EXPECT_EQ(log.All().find("pa$$word"), std::string::npos);

  // The twelve values in the order of the table, eleven of them in the file.
  const std::vector<std::string> order = {
      "useModem",      "useNetwork",  "useProxy",     "proxyAddress", "proxyPort",    "useProxyAuthentification",
      "proxyUsername", "useNetscape", "useMicrosoft", "useBrowserAt", "BrowserAtPath"};
  size_t at = 0;
  for (const std::string& name : order) {
    size_t p = settings.find("\"" + name + "\"");
    ASSERT_NE(p, std::string::npos) << name;
    EXPECT_GT(p, at) << name << " out of order";
    at = p;
  }
}

TEST_F(PreferencesTest, LoadKeepsControlsForMissingValuesAndRadioGroupsEndAsSaved) {
  // Only some values saved: the rest keep the (guessed) state.
  store_.WriteValues(kSettingsKey, {{"useNetwork", true}, {"useBrowserAt", true}, {"proxyPort", std::string("3128")}});
  prefs_.Settings.useModem = true;
  prefs_.Settings.useMicrosoft = true;
  prefs_.Settings.useBrowserAt = false;
  prefs_.Settings.proxyAddress = "guessed";
  prefs_.loadSettings();
  EXPECT_FALSE(prefs_.Settings.useModem) << "checking useNetwork unchecks useModem";
  EXPECT_TRUE(prefs_.Settings.useNetwork);
  EXPECT_FALSE(prefs_.Settings.useMicrosoft) << "checking useBrowserAt unchecks the others";
  EXPECT_TRUE(prefs_.Settings.useBrowserAt);
  EXPECT_EQ(prefs_.Settings.proxyAddress, "guessed");
  EXPECT_EQ(prefs_.Settings.proxyPort, "3128");

  // No file at all: nothing changes.
  Tps5xPreferences fresh(store_);
  SettingsStore none(dir_.Path() + "/nothing/settings.json", desktop::SecretBackend::kFile);
  Tps5xPreferences empty(none);
  empty.Settings = Sample();
  empty.loadSettings();
  EXPECT_TRUE(Same(empty.Settings, Sample()));
}

// A browser stand-in that records its arguments, one per line, in a file.
class OpenUrlTest : public PreferencesTest {
 protected:
  void SetUp() override {
    script_ = dir_.File("browser.sh");
    record_ = dir_.File("args");
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record_ << ".tmp'\n"
                           << "printf '%s\\n' \"$#\" >> '" << record_ << ".tmp'\n"
                           << "mv '" << record_ << ".tmp' '" << record_ << "'\n";
    ::chmod(script_.c_str(), 0755);
  }
  std::string WaitForRecord() {
    for (int i = 0; i < 1000 && ::access(record_.c_str(), F_OK) != 0; ++i) ::usleep(10000);
    return ReadFile(record_);
  }
  std::string script_, record_;
};

TEST_F(OpenUrlTest, UrlArrivesAsOneUnchangedArgument) {
  const std::string marker = dir_.File("injected");
  const std::string url = "http://localhost:64123/html/launch.html?q=a;touch%20x&r=$(touch " + marker + ")&s=`touch " +
                          marker + "`&t='\"quoted\"'";
  prefs_.Settings.useBrowserAt = true;
  prefs_.Settings.BrowserAtPath = script_;
  ASSERT_TRUE(prefs_.OpenURL(url));
  EXPECT_GT(prefs_.LastOpenedProcess, 0);
  EXPECT_EQ(WaitForRecord(), url + "\n1\n");
  EXPECT_EQ(platform::WaitProcess(prefs_.LastOpenedProcess, 10s), 0);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "part of the URL ran as a command";
}

TEST_F(OpenUrlTest, TheCheckedBrowserIsStartedAndAMissingOneAnswersFalse) {
  struct Case {
    const char* name;
    bool netscape, microsoft, browserAt;
    std::string netscapeExe, explorerExe, path;
    bool want;
  } cases[] = {
      {"Chromium row", false, true, false, "", script_, "", true},
      {"Firefox row", true, false, false, script_, "", "", true},
      {"path checked", false, false, true, "", "", script_, true},
      {"path checked but empty", false, false, true, script_, script_, "", false},
      {"Chromium row not installed", false, true, false, script_, "", script_, false},
      {"Firefox row not installed", true, false, false, "", script_, script_, false},
      {"path that does not exist", false, false, true, "", "", dir_.File("nothing-here"), false},
      {"nothing checked", false, false, false, script_, script_, script_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(record_.c_str());
    prefs_.Settings.useNetscape = c.netscape;
    prefs_.Settings.useMicrosoft = c.microsoft;
    prefs_.Settings.useBrowserAt = c.browserAt;
    prefs_.NetscapeExe = c.netscapeExe;
    prefs_.ExplorerExe = c.explorerExe;
    prefs_.Settings.BrowserAtPath = c.path;
    EXPECT_EQ(prefs_.OpenURL("http://localhost/"), c.want);
    if (c.want) {
      EXPECT_EQ(WaitForRecord(), "http://localhost/\n1\n");
      EXPECT_TRUE(platform::WaitProcess(prefs_.LastOpenedProcess, 10s));
    }
  }
}

TEST(VendorAddressesTest, DefaultsOverridesAndVendorForm) {
  test::TempDir dir;
  SettingsStore store(dir.File("settings.json"), desktop::SecretBackend::kFile);
  VendorAddresses d = VendorAddresses::FromSettings(store);
  EXPECT_EQ(d.testURL, VendorAddresses::kDefaultTestURL);
  EXPECT_EQ(d.testURL2, VendorAddresses::kDefaultTestURL2);
  EXPECT_EQ(d.updateURL, "");
  EXPECT_EQ(d.HelpAddress("localhost", "64001"), "http://localhost:64001/html/help.html");
  store.WriteValues(kSettingsKey, {{"testURL", std::string("http://127.0.0.1:9/t")},
                                   {"helpURL", std::string("http://127.0.0.1:9/h")}});
  VendorAddresses s = VendorAddresses::FromSettings(store);
  EXPECT_EQ(s.testURL, "http://127.0.0.1:9/t");
  EXPECT_EQ(s.testURL2, VendorAddresses::kDefaultTestURL2);
  EXPECT_EQ(s.HelpAddress("localhost", "64001"), "http://127.0.0.1:9/h");
  VendorAddresses v = VendorAddresses::FromVendor("http://127.0.0.1:8123/");
  EXPECT_EQ(v.testURL, "http://127.0.0.1:8123/test.txt");
  EXPECT_EQ(v.testURL2, "http://127.0.0.1:8123/test.txt");
  EXPECT_EQ(v.helpURL, "http://127.0.0.1:8123/help");
  EXPECT_EQ(v.updateURL, "http://127.0.0.1:8123/update/");
}

}  // namespace
}  // namespace ps5x::config
