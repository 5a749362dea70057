#include "shell/dialog_front_end.h"

#include <unistd.h>

#include <cstdio>

#include "platform/log.h"
#include "platform/signature.h"
#include "shell/application.h"

namespace ps5x::shell {

// The public half of the vendor's signing key pair. Its secret half is kept
// by whoever publishes updates, never in this repository; a release that
// uses another key changes this line (or the setting "updateKey").
const char kDefaultUpdateKey[] = "7f5720ad19938a4b9aafc0a4c3e6484a30842268facd1c493a2ff6e94ee07581";

std::string UpdateKey(const config::SettingsStore& store) {
  if (auto key = store.ReadString(config::kProgramKey, kUpdateKeyName); key && platform::ParsePublicKey(*key))
    return *key;
  return kDefaultUpdateKey;
}

std::function<bool(const std::string&)> ArchiveSignatureCheck(std::string keyHex) {
  return [key = std::move(keyHex)](const std::string& waitingFile) {
    return platform::AcceptSignedFile(waitingFile, key, "archive");
  };
}

namespace {

std::string_view StageName(SwapStage stage) {
  switch (stage) {
    case SwapStage::kRenameNew: return "swap step A, rename";
    case SwapStage::kStartUpdated: return "swap step A, start";
    case SwapStage::kInstallUpdated: return "swap step B, install";
    case SwapStage::kStartInstalled: return "swap step B, start";
  }
  return "swap";
}

// "<folder>/<name>Updated" for any file of the swap.
std::string UpdatedFileFor(SwapStage stage, const std::string& file) {
  switch (stage) {
    case SwapStage::kRenameNew: return file.substr(0, file.size() - 4) + "Updated";  // "X.new" -> "XUpdated"
    case SwapStage::kStartInstalled: return file + "Updated";                        // "X" -> "XUpdated"
    default: return file;
  }
}

}  // namespace

bool VerifySwapFile(SwapStage stage, const std::string& file, const std::string& keyHex) {
  const std::string sig(platform::kSignatureSuffix);
  const std::string what(StageName(stage));
  const std::string updated = UpdatedFileFor(stage, file);
  switch (stage) {
    case SwapStage::kRenameNew: {
      if (!platform::AcceptSignedFile(file, keyHex, what)) return false;
      // The signature goes with the executable to its next name.
      std::remove((updated + sig).c_str());
      if (std::rename((file + sig).c_str(), (updated + sig).c_str()) != 0) return false;
      return true;
    }
    case SwapStage::kStartUpdated:
    case SwapStage::kInstallUpdated:
      return platform::AcceptSignedFile(file, keyHex, what);
    case SwapStage::kStartInstalled: {
      // The copy must match the signature the update brought; when it does
      // not, the copy is not started and the waiting file goes.
      const auto key = platform::ParsePublicKey(keyHex);
      std::FILE* f = std::fopen(file.c_str(), "rb");
      std::FILE* s = std::fopen((updated + sig).c_str(), "rb");
      std::string data, signature;
      char buf[65536];
      size_t n;
      if (f) {
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        std::fclose(f);
      }
      if (s) {
        while ((n = std::fread(buf, 1, sizeof buf, s)) > 0) signature.append(buf, n);
        std::fclose(s);
      }
      if (f && s && key && platform::Verify(*key, data, signature)) return true;
      const std::string line = "Update rejected (" + what + "): " + file + ": signature missing or invalid";
      std::fprintf(stderr, "%s\n", line.c_str());
      platform::Log(line);
      std::remove(updated.c_str());
      std::remove((updated + sig).c_str());
      return false;
    }
  }
  return false;
}

DialogFrontEnd::DialogFrontEnd(config::Tps5xPreferences& prefs, config::VendorAddresses vendor,
                               std::unique_ptr<platform::Dialogs> dialogs, std::string executable,
                               std::string updateKeyHex)
    : prefs_(prefs),
      dialogs_(std::move(dialogs)),
      diagnostics_(prefs, *dialogs_, vendor),
      preferences_(prefs, diagnostics_, *dialogs_, vendor.helpURL),
      executable_(std::move(executable)),
      update_key_(std::move(updateKeyHex)) {}

DialogFrontEnd::~DialogFrontEnd() = default;

void DialogFrontEnd::ShowMessage(Application&, const std::string& text) {
  dialogs_->Message(platform::MessageKind::kInformation, text);
}

bool DialogFrontEnd::AskYesNo(Application&, const std::string& text) { return dialogs_->Confirm(text); }

void DialogFrontEnd::checkSettings(Application& app) {
  app_ = &app;
  preferences_.RequestTerminate = [&app] { app.Terminate(); };
  config::checkSettings(prefs_, diagnostics_, *dialogs_, [this] { return preferences_.ShowModal(); });
}

bool DialogFrontEnd::ShowConfiguration(Application& app) {
  preferences_.RequestTerminate = [&app] { app.Terminate(); };
  if (preferences_.Visible()) return false;
  return preferences_.ShowModal() == config::ModalResult::kOk;
}

void DialogFrontEnd::StartUpdate(Application& app) {
  update_ = std::make_unique<UpdatePhase>(
      app.PellarMachine(), app.EventTimer(), *dialogs_, app.ProgramFolder(),
      [&app](std::string_view line) { app.Log(line); }, [&app] { app.EnableStartTimer(); });
  update_->Start([&app](engine::TMachineItem& item) { app.applyProxySettings(item); }, app.Desk().UpdateURL());
}

void DialogFrontEnd::AddTrayIcon(Application&) { tray_ = platform::TrayIcon::Show(executable_, ::getpid()); }

void DialogFrontEnd::RemoveTrayIcon(Application&) { tray_.reset(); }

void DialogFrontEnd::ShowShutdownNotice(Application& app, const std::string& text) { app.Log(text); }

bool DialogFrontEnd::VerifyUpdateFile(SwapStage stage, const std::string& file) {
  return VerifySwapFile(stage, file, update_key_);
}

}  // namespace ps5x::shell
