// The two interfaces through which the shell reaches what other parts build:
//
// Desktop: the connection settings and the desktop (the settings store's
// "REF", the live proxy settings, the vendor's addresses, starting the
// browser, closing windows, starting programs). The program's own
// implementation wires these to config::Tps5xPreferences and the platform's
// process helper; tests give small real ones.
//
// FrontEnd: the dialog layer, the start-up connection check, the update
// phase's display, the Configuration dialog, the tray and the swap's
// signature check. Its defaults are the behaviour without a terminal or a
// desktop: every question takes its closing answer (the update question No,
// a dialog Cancel), every message goes to the log, no tray, and every file of
// the swap is refused (there is no signature check to pass). A front end sees
// the program only through ProgramControl: what it may ask of the running
// program, nothing more.
//
// Threading: every call comes from the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/preferences.h"
#include "dialogs/dialogs.h"
#include "engine/machine_repository.h"
#include "shell/executable_swap.h"

namespace ps5x::shell {

// What a front end may ask of the running program.
class ProgramControl {
 public:
  virtual ~ProgramControl() = default;
  // The shutdown sequence: the Preferences dialog's Cancel ends the program.
  virtual void FormClose() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // "REF" of the program's key; empty when missing.
  virtual std::string ReadRefId() = 0;
  // The live connection settings (as the Preferences dialogs hold them).
  virtual config::ConnectionSettings Settings() = 0;
  // Where the update script fetches from (the settings' or --vendor's).
  virtual std::string UpdateURL() = 0;
  // Starts the chosen browser on url; false when it could not.
  virtual bool OpenURL(const std::string& url) = 0;
  // Closes every top-level window whose caption holds text (and second,
  // when that is not empty).
  virtual void killWindow(std::string_view text, std::string_view second) = 0;
  // Starts a program with arguments, detached (own session, no inherited
  // descriptors, reaped); false when it could not.
  virtual bool StartProgram(const std::string& program, const std::vector<std::string>& arguments) = 0;
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // An information message with an OK button. Default: the log.
  virtual void ShowMessage(const std::string& text);
  // A Yes/No question. Default: No (the question goes to the log).
  virtual bool AskYesNo(const std::string& text);

  // The start-up connection check (Tps5xPreferences.checkSettings): returns
  // when the connection test passes or the user cancels (the dialog's Cancel
  // has then asked the program to close). Default: returns.
  virtual void checkSettings(ProgramControl& program);
  // The Configuration dialog ("-c" and the menu): true when closed with OK.
  // Default: Cancel.
  virtual bool ShowConfiguration(ProgramControl& program);

  // The "Automatic Update" display of the update phase, which the program
  // runs (always without "html.pak", otherwise when AskYesNo agreed).
  // Default: nullptr, there is no update phase in this build and the
  // start-up goes on at once.
  virtual std::unique_ptr<dialogs::ProgressDisplay> UpdateDisplay();

  // The tray icon and its menu. Default: none.
  virtual void AddTrayIcon();
  virtual void RemoveTrayIcon();

  // The notice shown while the program shuts down or restarts. Default: log.
  virtual void ShowShutdownNotice(const std::string& text);

  // The call point of the executable swap (see ExecutableSwap): the
  // signature check of file before stage. Default: refuse (deny by default:
  // a front end without a signature check installs nothing).
  virtual bool VerifyUpdateFile(SwapStage stage, const std::string& file);

  // The repository has been made, before any resource is read: the place
  // for its replacement check of downloaded archives. Default: none.
  virtual void RepositoryCreated(engine::TMachineRepository& repository);
};

}  // namespace ps5x::shell
