#include "shell/dialog_front_end.h"

#include <unistd.h>

#include "platform/log.h"
#include "shell/command_line.h"
#include "shell/menu.h"
#include "shell/update_phase.h"
#include "signing/signature.h"

namespace ps5x::shell {

// The public half of the vendor's signing key pair. Its secret half is kept
// by whoever publishes updates, never in this repository; a release that
// uses another key changes this line (or the setting "updateKey").
const char kDefaultUpdateKey[] = "7f5720ad19938a4b9aafc0a4c3e6484a30842268facd1c493a2ff6e94ee07581";

std::string UpdateKey(const config::SettingsStore& store) {
  if (auto key = store.ReadString(config::kProgramKey, kUpdateKeyName); key && signing::ParsePublicKey(*key))
    return *key;
  return kDefaultUpdateKey;
}

DialogFrontEnd::DialogFrontEnd(config::Tps5xPreferences& prefs, config::VendorAddresses vendor,
                               std::unique_ptr<dialogs::Dialogs> dialogs, std::string executable,
                               std::string updateKeyHex)
    : prefs_(prefs),
      dialogs_(std::move(dialogs)),
      diagnostics_(prefs, *dialogs_, vendor),
      preferences_(prefs, diagnostics_, *dialogs_, vendor.helpURL),
      executable_(std::move(executable)),
      update_key_(std::move(updateKeyHex)) {}

DialogFrontEnd::~DialogFrontEnd() = default;

void DialogFrontEnd::ShowMessage(const std::string& text) {
  dialogs_->Message(dialogs::MessageKind::kInformation, text);
}

bool DialogFrontEnd::AskYesNo(const std::string& text) { return dialogs_->Confirm(text); }

void DialogFrontEnd::checkSettings(ProgramControl& program) {
  preferences_.RequestTerminate = [&program] { program.FormClose(); };
  config::checkSettings(prefs_, diagnostics_, *dialogs_, [this] { return preferences_.ShowModal(); });
}

bool DialogFrontEnd::ShowConfiguration(ProgramControl& program) {
  // Without a terminal or a display the dialog would take its Cancel at
  // once, and Cancel ends the program: a Configuration request (SIGUSR1)
  // would then close a program that nobody asked to close.
  if (dialogs_->Kind() == dialogs::Dialogs::FrontEnd::kNone) {
    platform::Log("Configuration: no dialog can be shown without a terminal or a display; the settings stay");
    return false;
  }
  preferences_.RequestTerminate = [&program] { program.FormClose(); };
  if (preferences_.Visible()) return false;
  return preferences_.ShowModal() == config::ModalResult::kOk;
}

std::unique_ptr<dialogs::ProgressDisplay> DialogFrontEnd::UpdateDisplay() { return dialogs_->Progress(kUpdateCaption); }

void DialogFrontEnd::AddTrayIcon() { tray_ = desktop::TrayIcon::Show(TrayMenu(executable_, ::getpid()), kProductName); }

void DialogFrontEnd::RemoveTrayIcon() { tray_.reset(); }

void DialogFrontEnd::ShowShutdownNotice(const std::string& text) { platform::Log(text); }

bool DialogFrontEnd::VerifyUpdateFile(SwapStage stage, const std::string& file) {
  return VerifySwapFile(stage, file, update_key_, kProgramVersion);
}

void DialogFrontEnd::RepositoryCreated(engine::TMachineRepository& repository) {
  repository.SetReplacementCheck(ArchiveSignatureCheck(update_key_));
}

}  // namespace ps5x::shell
