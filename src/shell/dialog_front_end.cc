#include "shell/dialog_front_end.h"

#include <unistd.h>

#include "platform/log.h"
#include "signing/signature.h"
#include "shell/application.h"
#include "shell/menu.h"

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

void DialogFrontEnd::ShowMessage(Application&, const std::string& text) {
  dialogs_->Message(dialogs::MessageKind::kInformation, text);
}

bool DialogFrontEnd::AskYesNo(Application&, const std::string& text) { return dialogs_->Confirm(text); }

void DialogFrontEnd::checkSettings(Application& app) {
  preferences_.RequestTerminate = [&app] { app.FormClose(); };
  config::checkSettings(prefs_, diagnostics_, *dialogs_, [this] { return preferences_.ShowModal(); });
}

bool DialogFrontEnd::ShowConfiguration(Application& app) {
  preferences_.RequestTerminate = [&app] { app.FormClose(); };
  if (preferences_.Visible()) return false;
  return preferences_.ShowModal() == config::ModalResult::kOk;
}

void DialogFrontEnd::StartUpdate(Application& app) {
  update_ = std::make_unique<UpdatePhase>(
      app.PellarMachine(), app.EventTimer(), *dialogs_, app.ProgramFolder(),
      [&app](std::string_view line) { app.Log(line); }, [&app] { app.EnableStartTimer(); });
  update_->Start([&app](engine::TMachineItem& item) { app.applyProxySettings(item); }, app.Desk().UpdateURL());
}

void DialogFrontEnd::AddTrayIcon(Application&) {
  tray_ = desktop::TrayIcon::Show(TrayMenu(executable_, ::getpid()), kProductName);
}

void DialogFrontEnd::RemoveTrayIcon(Application&) { tray_.reset(); }

void DialogFrontEnd::ShowShutdownNotice(Application& app, const std::string& text) { app.Log(text); }

bool DialogFrontEnd::VerifyUpdateFile(SwapStage stage, const std::string& file) {
  return VerifySwapFile(stage, file, update_key_);
}

void DialogFrontEnd::RepositoryCreated(engine::TMachineRepository& repository) {
  repository.SetReplacementCheck(ArchiveSignatureCheck(update_key_));
}

}  // namespace ps5x::shell
