// The update phase: the update script "ws\update.ws" runs as an ordinary
// machine, and its progress is shown in the "Automatic Update" display until
// the first machine ends; then the display closes and the start-up goes on
// (StartTimer, one second later).
//
// The display is a ProgressDisplay of the dialog layer: a zenity progress
// window on the desktop, one line redrawn in place on a terminal, log lines
// otherwise.
//
// What the program relies on from the update script: its downloads raise
// "HttpGET" and "HttpData" (every HTTP GET of a machine does); a new
// executable is stored as "ps5x.new" and a new archive as "<folder>.pak.new"
// in the program's folder, each with its signature downloaded beside it
// ("ps5x.new.sig", "<folder>.pak.new.sig"; see signing/signature.h), or it
// is never installed; the script ends with "Done" or "Aborted".
//
// Threading: main thread only. UpdateEventTimerTimer is EventTimer's handler
// during the phase; it disables the timer for its own run (its two-second
// pause processes messages) and enables it again at its end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dialogs/dialogs.h"
#include "engine/pellar_machine.h"
#include "platform/message_loop.h"

namespace ps5x::shell {

inline constexpr std::string_view kUpdateCaption = "Automatic Update";
// The global variable that tells the update script where to fetch from.
inline constexpr std::string_view kUpdateSourceVariable = "ps5xupdate";
inline constexpr uint32_t kUpdateEndPauseMs = 2000;

class UpdatePhase {
 public:
  // display: the "Automatic Update" window (kUpdateCaption) of the front
  // end; log: the activity monitor's Log; onClose: TUpdateForm's close
  // handler's second half, enabling StartTimer.
  UpdatePhase(engine::TPellarMachine& machine, platform::Timer& eventTimer,
              std::unique_ptr<dialogs::ProgressDisplay> display, std::string programFolder,
              std::function<void(std::string_view)> log, std::function<void()> onClose);

  // Starts the update: UpdateEventTimerTimer becomes EventTimer's handler,
  // and the update machine (the script, the proxy variables of
  // applyProxySettings) is queued. updateSource goes to the global variable
  // ps5xupdate.
  void Start(const std::function<void(engine::TMachineItem&)>& applyProxySettings, const std::string& updateSource);

  void UpdateEventTimerTimer();
  // TUpdateForm's close handler: EventTimer off, StartTimer on.
  void FormClose();

  std::string UpdateFileName;
  bool UpdateFailed = false;
  // The pause after the last text (shorter in tests).
  uint32_t EndPauseMs = kUpdateEndPauseMs;

  dialogs::ProgressDisplay& Display() { return *display_; }
  bool Closed() const { return closed_; }

 private:
  void Handle(const engine::TMachineEventItem& e);
  void SetLabel(std::string_view text);
  void SetPercent(std::string_view pc, int bar);

  engine::TPellarMachine& machine_;
  platform::Timer& event_timer_;
  std::string program_folder_;
  std::function<void(std::string_view)> log_;
  std::function<void()> on_close_;
  std::unique_ptr<dialogs::ProgressDisplay> display_;
  bool closed_ = false;
};

// The percentage of an "HttpData" message: the text after its first "("
// (all of it without one), cut before its first "%" (nothing without one),
// as a whole number; 0 when it is not one.
int UpdatePercent(std::string_view httpDataMessage);

}  // namespace ps5x::shell
