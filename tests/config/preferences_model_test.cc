#include "config/preferences_model.h"

#include <gtest/gtest.h>

#include "scripted_dialogs.h"

namespace ps5x::config {
namespace {

TEST(PreferencesModel, UpdateStateTable) {
  struct Case {
    const char* name;
    bool network, proxy, netscape, microsoft, browserAt;
    PreferencesControls want;
  };
  // proxyLabels, useProxy, proxyEdits, proxyAdvancedBut, bypassLabels, applyBypass, BrowserAtPath, BrowseBut
  const Case cases[] = {
      {"modem with proxy checked: all proxy controls off",
       false,
       true,
       false,
       true,
       false,
       {false, false, false, false, false, false, false, false}},
      {"modem, browser path", false, false, false, false, true, {false, false, false, false, false, false, true, true}},
      {"network without proxy",
       true,
       false,
       false,
       true,
       false,
       {true, true, false, false, false, false, false, false}},
      {"network, proxy, Chromium", true, true, false, true, false, {true, true, true, true, true, true, false, false}},
      {"network, proxy, Firefox", true, true, true, false, false, {true, true, true, true, true, true, false, false}},
      {"network, proxy, browser path: no bypass",
       true,
       true,
       false,
       false,
       true,
       {true, true, true, true, true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSettings s;
    s.useModem = !c.network;
    s.useNetwork = c.network;
    s.useProxy = c.proxy;
    s.useNetscape = c.netscape;
    s.useMicrosoft = c.microsoft;
    s.useBrowserAt = c.browserAt;
    EXPECT_EQ(updateState(s), c.want);
  }
}

TEST(PreferencesModel, FormTakesOnlyEnabledFieldsBackAndKeepsRadioGroupsExclusive) {
  SettingsStore store("/nonexistent/settings.json");
  Tps5xPreferences prefs(store);
  prefs.Settings.useProxy = true;  // checked, but disabled with a modem
  prefs.Settings.proxyAddress = "kept";
  dialogs::Form form = PreferencesForm(prefs, updateState(prefs.Settings));
  dialogs::FormAnswer a;
  a.fields = form.fields;
  for (auto& f : a.fields) {
    if (f.id == "proxyAddress") f.text = "typed while disabled";
    if (f.id == "useProxy") f.checked = false;
    if (f.id == "useModem") f.checked = false;
    if (f.id == "useNetwork") f.checked = true;
    if (f.id == "useMicrosoft") f.checked = true;  // not installed: disabled
  }
  ApplyPreferencesForm(a, prefs.Settings);
  EXPECT_TRUE(prefs.Settings.useNetwork);
  EXPECT_FALSE(prefs.Settings.useModem);
  EXPECT_TRUE(prefs.Settings.useProxy) << "a disabled check box keeps its state";
  EXPECT_EQ(prefs.Settings.proxyAddress, "kept");
  EXPECT_FALSE(prefs.Settings.useMicrosoft);

  const PreferencesControls now = updateState(prefs.Settings);
  EXPECT_TRUE(now.proxyEdits) << "network and proxy: the edits open up";
  const dialogs::Form adv = AdvancedForm(prefs.Settings);
  EXPECT_FALSE(adv.hasCancel);
  for (const auto& f : adv.fields)
    if (f.id == "proxyUsername" || f.id == "proxyPassword") {
      EXPECT_FALSE(f.enabled);
    }
  prefs.Settings.useProxyAuthentification = true;
  for (const auto& f : AdvancedForm(prefs.Settings).fields)
    if (f.id == "proxyPassword") {
      EXPECT_TRUE(f.enabled && f.kind == dialogs::FormField::Kind::kPassword);
    }
}

TEST(PreferencesModel, ApplyBypassAsksAboutARunningFirefoxAndNoLeavesEverythingAsItWas) {
  struct Case {
    const char* name;
    bool netscape, running, answerYes, bypassWorks;
    bool asked, ran;
    dialogs::MessageKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"Firefox running, No", true, true, false, true, true, false, dialogs::MessageKind::kInformation, ""},
      {"Firefox running, Yes", true, true, true, true, true, true, dialogs::MessageKind::kInformation, kBypassApplied},
      {"Chromium", false, true, false, true, false, true, dialogs::MessageKind::kInformation, kBypassApplied},
      {"no browser selected", false, false, false, false, false, true, dialogs::MessageKind::kError, kBypassFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedDialogs d;
    if (c.answerYes) d.answers.push_back(true);
    ConnectionSettings s;
    s.useNetscape = c.netscape;
    bool ran = false, enabledDuring = true;
    bool enabled = true;
    BypassActions actions;
    actions.netscapeRunning = [&] {
      enabledDuring = enabled;
      return c.running;
    };
    actions.doBypass = [&] {
      ran = true;
      return c.bypassWorks;
    };
    applyBypassClick(s, d, actions, enabled);
    EXPECT_EQ(!d.questions.empty(), c.asked);
    if (c.asked) {
      EXPECT_EQ(d.questions[0], kShutDownNetscape);
      EXPECT_FALSE(enabledDuring) << "the button is disabled while it works";
    }
    EXPECT_EQ(ran, c.ran);
    EXPECT_TRUE(enabled) << "the button is enabled again in every case";
    if (c.message.empty()) {
      EXPECT_TRUE(d.messages.empty());
    } else {
      ASSERT_EQ(d.messages.size(), 1u);
      EXPECT_EQ(d.messages[0].first, c.kind);
      EXPECT_EQ(d.messages[0].second, c.message);
    }
  }
}

}  // namespace
}  // namespace ps5x::config
