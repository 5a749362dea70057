// The main Preferences dialog's controller and the start-up connection check.
//
// PreferencesDialog runs the dialog modally through the dialog layer: it
// builds the form from the live settings and the enabled states of
// updateState, takes each change back, recomputes the states, and runs the
// buttons' actions, until OK or Cancel. Whatever closed it, its close handler
// saves the settings and stops the diagnostics' timers. Cancel also asks the
// program to end (RequestTerminate).
//
// checkSettings guesses the settings, applies the bypass, loads the saved
// settings once a connection test has ever passed ("test2Success"), and runs
// the connection test, showing the dialog until the test passes or the user
// cancels.
//
// Threading: main thread only.
#pragma once

#include <functional>
#include <string>

#include "config/diagnostics.h"
#include "config/preferences.h"
#include "config/preferences_model.h"
#include "dialogs/dialogs.h"

namespace ps5x::config {

enum class ModalResult { kOk, kCancel };

inline constexpr std::string_view kTest2Success = "test2Success";

inline constexpr std::string_view kConnectionFailedFirst =
    "Connection test failed. A dialog will appear to let you set this\r\nsoftware settings to your current system "
    "configuration.";
inline constexpr std::string_view kConnectionFailedAgain =
    "Connection test failed again. Set the software settings to your current\r\nsystem configuration. Click on the "
    "Help button in the next window for\r\ntroubleshooting: it will send you directly to ";

class PreferencesDialog {
 public:
  PreferencesDialog(Tps5xPreferences& prefs, Diagnostics& diagnostics, dialogs::Dialogs& dialogs, std::string helpURL);

  // Shows the dialog until OK or Cancel.
  ModalResult ShowModal();
  bool Visible() const { return visible_; }

  // Asked by Cancel; the program's shutdown.
  std::function<void()> RequestTerminate;

  // Handlers.
  void FormShow();
  void FormClose();
  void CancelBtnClick();
  void HelpBtnClick();
  void proxyAdvancedButClick();
  void BrowseButClick();
  void applyBypassClick();
  void CopyButClick();
  void updateState() { Controls = config::updateState(prefs_.Settings); }

  PreferencesControls Controls;
  bool ApplyBypassEnabled() const { return Controls.applyBypass && apply_bypass_idle_; }

 private:
  Tps5xPreferences& prefs_;
  Diagnostics& diagnostics_;
  dialogs::Dialogs& dialogs_;
  std::string help_url_;
  bool visible_ = false;
  bool apply_bypass_idle_ = true;
};

// The start-up check. showDialog shows the Preferences dialog modally (the
// PreferencesDialog's ShowModal in the program). Answers true when the
// connection test passed ("test2Success" written), false when the user
// cancelled (the dialog has already asked the program to end).
bool checkSettings(Tps5xPreferences& prefs, Diagnostics& diagnostics, dialogs::Dialogs& dialogs,
                   const std::function<ModalResult()>& showDialog);

// The settings as a start has them, the one place that fills them at start
// (the first steps of checkSettings, and `ps5x --diagnose`): guessed from the
// desktop, the bypass applied whatever the connection type, then the saved
// ones, only when "test2Success" reads true. Until a connection test has
// passed once, saved values never replace the guessed ones.
void startupSettings(Tps5xPreferences& prefs);

}  // namespace ps5x::config
