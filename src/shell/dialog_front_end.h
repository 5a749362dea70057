// The program's front end (seams.h) on the dialog layer: messages and
// questions through Dialogs, the start-up connection check and the
// Configuration dialog through the Preferences models, the update phase's
// display, the tray icon, and the signature check of every file the
// executable swap installs or starts.
//
// Threading: main thread only, like every FrontEnd call.
#pragma once

#include <memory>
#include <string>

#include "config/check_settings.h"
#include "config/diagnostics.h"
#include "config/preferences.h"
#include "desktop/tray.h"
#include "dialogs/dialogs.h"
#include "shell/seams.h"
#include "shell/update_signatures.h"

namespace ps5x::shell {

// The vendor's update key: 64 hexadecimal digits of an Ed25519 public key,
// the setting "updateKey" of the program's key, with this default built in.
inline constexpr std::string_view kUpdateKeyName = "updateKey";
extern const char kDefaultUpdateKey[];

// The update key in force: the setting when it is a valid key, else the
// built-in default (a broken setting never switches the check off).
std::string UpdateKey(const config::SettingsStore& store);

class DialogFrontEnd : public FrontEnd {
 public:
  DialogFrontEnd(config::Tps5xPreferences& prefs, config::VendorAddresses vendor,
                 std::unique_ptr<dialogs::Dialogs> dialogs, std::string executable, std::string updateKeyHex);
  ~DialogFrontEnd() override;

  void ShowMessage(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  void checkSettings(ProgramControl& program) override;
  bool ShowConfiguration(ProgramControl& program) override;
  std::unique_ptr<dialogs::ProgressDisplay> UpdateDisplay() override;
  void AddTrayIcon() override;
  void RemoveTrayIcon() override;
  void ShowShutdownNotice(const std::string& text) override;
  bool VerifyUpdateFile(SwapStage stage, const std::string& file) override;
  // Downloaded archives replace the old ones only with the vendor's signature.
  void RepositoryCreated(engine::TMachineRepository& repository) override;

  dialogs::Dialogs& Dialogs() { return *dialogs_; }
  config::Diagnostics& Diagnostics() { return diagnostics_; }

 private:
  config::Tps5xPreferences& prefs_;
  std::unique_ptr<dialogs::Dialogs> dialogs_;
  config::Diagnostics diagnostics_;
  config::PreferencesDialog preferences_;
  std::string executable_;
  std::string update_key_;
  std::unique_ptr<desktop::TrayIcon> tray_;
};

}  // namespace ps5x::shell
