#include "config/check_settings.h"

#include "config/browser_detection.h"

namespace ps5x::config {

PreferencesDialog::PreferencesDialog(Tps5xPreferences& prefs, Diagnostics& diagnostics, dialogs::Dialogs& dialogs,
                                     std::string helpURL)
    : prefs_(prefs), diagnostics_(diagnostics), dialogs_(dialogs), help_url_(std::move(helpURL)) {
  updateState();
}

void PreferencesDialog::FormShow() {
  diagnostics_.ClearStatus();
  updateState();
}

void PreferencesDialog::FormClose() {
  prefs_.saveSettings();
  diagnostics_.StopTimers();
}

void PreferencesDialog::CancelBtnClick() {
  if (RequestTerminate) RequestTerminate();
}

void PreferencesDialog::HelpBtnClick() { prefs_.OpenURL(help_url_); }

void PreferencesDialog::proxyAdvancedButClick() {
  // The advanced dialog has OK only; each change re-enables its edits.
  for (;;) {
    const dialogs::FormAnswer a = dialogs_.ShowForm(AdvancedForm(prefs_.Settings));
    ApplyAdvancedForm(a, prefs_.Settings);
    if (!a.button.empty()) return;
  }
}

void PreferencesDialog::BrowseButClick() {
  if (auto path = dialogs_.ChooseFile("Executable files")) prefs_.Settings.BrowserAtPath = *path;
}

void PreferencesDialog::applyBypassClick() {
  BypassActions actions;
  actions.netscapeRunning = [this] { return prefs_.isWindow(kNetscape.windowMark); };
  actions.doBypass = [this] { return prefs_.doBypass(); };
  config::applyBypassClick(prefs_.Settings, dialogs_, actions, apply_bypass_idle_);
}

void PreferencesDialog::CopyButClick() {
  // The text is shown whole, selectable, for the user to copy.
  dialogs_.ShowText("Test results", diagnostics_.StatusText());
}

ModalResult PreferencesDialog::ShowModal() {
  FormShow();
  visible_ = true;
  diagnostics_.DialogVisible = true;
  ModalResult result = ModalResult::kCancel;
  for (;;) {
    dialogs::Form form = PreferencesForm(prefs_, Controls);
    for (dialogs::FormButton& b : form.buttons) {
      if (b.id == buttons::kApplyBypass) b.enabled = ApplyBypassEnabled();
      if (b.id == buttons::kTest) b.enabled = diagnostics_.TestButtonEnabled;
    }
    dialogs::FormField tab;
    tab.caption = " Test ";
    form.fields.push_back(tab);
    for (const std::string& line : diagnostics_.Status) {
      dialogs::FormField f;
      f.caption = line;
      form.fields.push_back(f);
    }
    const dialogs::FormAnswer a = dialogs_.ShowForm(form);
    ApplyPreferencesForm(a, prefs_.Settings);
    updateState();
    if (a.button.empty()) continue;
    if (a.button == dialogs::FormAnswer::kOk) {
      result = ModalResult::kOk;
      break;
    }
    if (a.button == dialogs::FormAnswer::kCancel) {
      CancelBtnClick();
      result = ModalResult::kCancel;
      break;
    }
    if (a.button == buttons::kHelp)
      HelpBtnClick();
    else if (a.button == buttons::kAdvanced)
      proxyAdvancedButClick();
    else if (a.button == buttons::kBrowse)
      BrowseButClick();
    else if (a.button == buttons::kApplyBypass)
      applyBypassClick();
    else if (a.button == buttons::kCopy)
      CopyButClick();
    else if (a.button == buttons::kTest)
      diagnostics_.testButClick();
    updateState();
  }
  visible_ = false;
  diagnostics_.DialogVisible = false;
  FormClose();
  return result;
}

void startupSettings(Tps5xPreferences& prefs) {
  prefs.guessSettings();
  prefs.doBypass();  // whatever the connection type
  if (prefs.Store().ReadBool(kSettingsKey, kTest2Success).value_or(false)) prefs.loadSettings();
}

bool checkSettings(Tps5xPreferences& prefs, Diagnostics& diagnostics, dialogs::Dialogs& dialogs,
                   const std::function<ModalResult()>& showDialog) {
  startupSettings(prefs);
  diagnostics.ClearStatus();
  diagnostics.doTest2();
  bool failed = diagnostics.Failed();
  bool first = true;
  while (failed) {
    dialogs.Message(dialogs::MessageKind::kError,
                    first ? std::string(kConnectionFailedFirst)
                          : std::string(kConnectionFailedAgain) + diagnostics.Vendor().helpURL + ".");
    first = false;
    if (showDialog() == ModalResult::kCancel) return false;
    diagnostics.ClearStatus();
    diagnostics.doTest2();
    failed = diagnostics.Failed();
  }
  prefs.Store().WriteBool(kSettingsKey, kTest2Success, true);
  return true;
}

}  // namespace ps5x::config
