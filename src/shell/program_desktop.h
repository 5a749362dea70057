// ProgramDesktop: the Desktop of the real program, wired to the settings
// store ("REF", the vendor's addresses), the live connection settings of
// Tps5xPreferences, its browser control, and the platform's process helper
// for the swap's restarts.
//
// The live settings are the dialog's initial state until the start-up check
// fills them, in one call (config::startupSettings, made by checkSettings, or
// by `ps5x --diagnose`): guessed from the desktop, the bypass applied, and the
// saved ones only once a connection test has ever passed. Nothing here loads
// them before, so saved proxy values never take the place of guessed ones
// before a test has passed with them.
//
// Threading: main thread only.
#pragma once

#include <string>

#include "config/preferences.h"
#include "config/settings_store.h"
#include "shell/seams.h"

namespace ps5x::shell {

class ProgramDesktop : public Desktop {
 public:
  // vendor: the --vendor address for this run, or empty for the settings'.
  explicit ProgramDesktop(std::string vendor, std::string settingsPath = config::SettingsStore::DefaultPath());

  std::string ReadRefId() override;
  config::ConnectionSettings Settings() override { return preferences_.Settings; }
  std::string UpdateURL() override;
  bool OpenURL(const std::string& url) override { return preferences_.OpenURL(url); }
  void killWindow(std::string_view text, std::string_view second) override { preferences_.killWindow(text, second); }
  bool StartProgram(const std::string& program, const std::vector<std::string>& arguments) override;

  // For the Preferences dialogs and the connection check.
  config::Tps5xPreferences& Preferences() { return preferences_; }
  config::SettingsStore& Store() { return store_; }
  config::VendorAddresses Vendor() const;

 private:
  std::string vendor_;
  config::SettingsStore store_;
  config::Tps5xPreferences preferences_;
};

}  // namespace ps5x::shell
