#include "config/check_settings.h"

#include <gtest/gtest.h>

#include "scripted_dialogs.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace ps5x::config {
namespace {

class CheckSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMainThread();
    server_.Route("/good.txt", test::Reply(200, "OK", "Success"));
    server_.Route("/bad.txt", test::Reply(200, "OK", "captive portal"));
  }
  VendorAddresses Vendor(const char* path) {
    return VendorAddresses{server_.Url(path), server_.Url(path), "http://127.0.0.1:9/help", ""};
  }

  test::LoopbackHttpServer server_;
  test::TempDir dir_;
  SettingsStore store_{dir_.File("settings.json")};
  Tps5xPreferences prefs_{store_};
  test::ScriptedDialogs dialogs_;
};

TEST_F(CheckSettingsTest, PassingTestShowsNoDialogAndRemembersTheSuccess) {
  Diagnostics d(prefs_, dialogs_, Vendor("/good.txt"));
  int shown = 0;
  EXPECT_TRUE(checkSettings(prefs_, d, dialogs_, [&] {
    ++shown;
    return ModalResult::kOk;
  }));
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(dialogs_.messages.empty());
  EXPECT_EQ(store_.ReadBool(kSettingsKey, kTest2Success), true);
}

TEST_F(CheckSettingsTest, FailingTestThenCancelSavesTheSettingsAndEndsTheProgram) {
  Diagnostics d(prefs_, dialogs_, Vendor("/bad.txt"));
  PreferencesDialog dialog(prefs_, d, dialogs_, "http://127.0.0.1:9/help");
  bool terminate = false;
  dialog.RequestTerminate = [&] { terminate = true; };
  EXPECT_FALSE(checkSettings(prefs_, d, dialogs_, [&] { return dialog.ShowModal(); }));
  EXPECT_TRUE(terminate);
  EXPECT_EQ(dialogs_.forms, 1);
  ASSERT_EQ(dialogs_.messages.size(), 1u);
  EXPECT_EQ(dialogs_.messages[0].second, kConnectionFailedFirst);
  EXPECT_TRUE(store_.ReadBool(kSettingsKey, "useModem").has_value()) << "Cancel saves the dialog's state too";
  EXPECT_FALSE(store_.ReadBool(kSettingsKey, kTest2Success).has_value());
}

TEST_F(CheckSettingsTest, SecondFailureHasItsOwnMessageAndAFixInTheDialogEndsTheLoop) {
  Diagnostics d(prefs_, dialogs_, Vendor("/bad.txt"));
  PreferencesDialog dialog(prefs_, d, dialogs_, "http://127.0.0.1:9/help");
  int round = 0;
  Diagnostics* diag = &d;
  // First OK changes nothing; the second time the user picks a network
  // connection and, as it happens, the vendor's document is fixed.
  dialogs_.onForm = [&](const dialogs::Form& form) {
    dialogs::FormAnswer a;
    a.fields = form.fields;
    a.button = std::string(dialogs::FormAnswer::kOk);
    if (++round == 2) {
      for (auto& f : a.fields) {
        if (f.id == "useNetwork") f.checked = true;
        if (f.id == "useModem") f.checked = false;
      }
      server_.Route("/bad.txt", test::Reply(200, "OK", "SUCCESS"));
    }
    return a;
  };
  (void)diag;
  EXPECT_TRUE(checkSettings(prefs_, d, dialogs_, [&] { return dialog.ShowModal(); }));
  ASSERT_EQ(dialogs_.messages.size(), 2u);
  EXPECT_EQ(dialogs_.messages[0].second, kConnectionFailedFirst);
  EXPECT_EQ(dialogs_.messages[1].second, std::string(kConnectionFailedAgain) + "http://127.0.0.1:9/help.");
  EXPECT_EQ(store_.ReadBool(kSettingsKey, kTest2Success), true);
  EXPECT_EQ(store_.ReadBool(kSettingsKey, "useNetwork"), true) << "saved when the dialog closed";
}

TEST_F(CheckSettingsTest, SavedSettingsReplaceTheGuessedOnesOnlyAfterASuccess) {
  store_.WriteString(kSettingsKey, "BrowserAtPath", "/saved/browser");
  store_.WriteBool(kSettingsKey, "useBrowserAt", true);
  store_.WriteBool(kSettingsKey, "useNetscape", false);
  store_.WriteBool(kSettingsKey, "useMicrosoft", false);
  startupSettings(prefs_);
  EXPECT_NE(prefs_.Settings.BrowserAtPath, "/saved/browser");
  store_.WriteBool(kSettingsKey, kTest2Success, true);
  startupSettings(prefs_);
  EXPECT_EQ(prefs_.Settings.BrowserAtPath, "/saved/browser");
}

}  // namespace
}  // namespace ps5x::config
