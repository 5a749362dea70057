// Application: the program ps5x as one object, in place of the hidden main
// form. It owns, in this order of construction (destroyed in reverse): the
// main loop, the front end (seams.h), the activity monitor, the scheduler
// with its repository, the server and the event inbox; plus the timers
// EventTimer (200 ms), RelaunchTimer (2 s) and StartTimer (1 s), and the
// update phase while it runs. The front end sees it only as ProgramControl.
//
// Phases of a run (Run):
//   FormCreate   the executable swap and the single-instance test; a second
//                start writes "relaunch.on" and ends with status 0
//   FormShow     "REF", the monitor, the program's folder, the exception
//                handler, the tray, the connection check, "-c", then the
//                update phase or StartTimer
//   StartTimerTimer  an update's swap restart, or: global variables, the
//                server opened, the launch URL printed, LaunchPS5X. A server
//                that cannot be opened (on --port, or on any port) is
//                reported on standard error and the log, and the program
//                shuts down with kServerFailedStatus
//   normal operation  EventTimerTimer, RelaunchTimerTimer, signals, the
//                watched searches (SearchWatcher) and their notifications
//   FormClose    the shutdown sequence (a signal, a page's "Shutdown")
//   Shutdown     after the loop: abort machines, serve the loop until every
//                machine and connection thread has ended or kShutdownDeadlineMs
//                passed, then stop the loop and destroy the server and the
//                scheduler. Threads still alive at the deadline would use
//                freed objects: the process then ends at once instead.
//
// Threading: everything runs on the main thread; signals arrive through a
// watcher thread that only posts to the main loop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "config/browser_detection.h"
#include "desktop/notifications.h"
#include "engine/pellar_machine.h"
#include "platform/instance_lock.h"
#include "platform/message_loop.h"
#include "server/page_server.h"
#include "shell/command_line.h"
#include "shell/executable_swap.h"
#include "shell/menu.h"
#include "shell/monitor.h"
#include "shell/seams.h"
#include "shell/search_watcher.h"
#include "shell/update_phase.h"

namespace ps5x::shell {

// Timers of the main form and the shutdown's bound.
inline constexpr uint32_t kEventTimerMs = 200;
inline constexpr uint32_t kRelaunchTimerMs = 2000;
inline constexpr uint32_t kStartTimerMs = 1000;
inline constexpr uint32_t kLaunchDelayMs = 500;
inline constexpr int kShutdownDeadlineMs = 10'000;
// After a swap the old process may still be closing: how long the new one
// waits for the single-instance lock before it counts as a second start.
inline constexpr int kSwapLockWaitMs = 20'000;

// The exit status of a run whose local server could not be opened.
inline constexpr int kServerFailedStatus = 1;
// The exit status of a start whose single-instance lock is not this user's
// own (platform/instance_lock.h): the program said why on standard error.
inline constexpr int kUnsafeLockStatus = 3;

// Window texts of KillInterface: the browser's mark in its windows' titles
// (config/browser_detection.h) and the page titles of the interface.
struct InterfaceWindow {
  std::string_view Browser;
  std::string_view Title;
};
inline constexpr InterfaceWindow kInterfaceWindows[] = {
    {config::kNetscape.windowMark, "Pellar Scout"},
    {config::kExplorer.windowMark, "Pellar Scout"},
    {config::kExplorer.windowMark, "Advertising"},
};
// The launcher page's windows, closed when a page asks for WELCOME.JPG.
inline constexpr InterfaceWindow kLauncherWindows[] = {
    {config::kExplorer.windowMark, "Pellar Scout Launcher"},
};

class Application : public ProgramControl {
 public:
  // exeName: the running executable's file name (for the swap files);
  // programFolder: with a trailing "/".
  Application(CommandLine commandLine, std::string programFolder, std::string exeName, Desktop& desktop,
              std::unique_ptr<FrontEnd> frontEnd = nullptr);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Installed (shell/program_files.h): the folder of the shipped archives,
  // which the repository reads when the program's folder lacks an archive;
  // the executable then belongs to the package manager and is never swapped.
  // Set before Run; "" (the default) for one folder.
  void SetShippedFolder(std::string folder) { shipped_folder_ = std::move(folder); }

  // The whole life of the process; answers its exit status.
  int Run();

  // ---- The main form's operations (main thread) --------------------------
  // LaunchPS5X and aConfigClick never run inside themselves (their runs
  // process messages): a request during a run is remembered once and runs
  // after it (CoalescedAction, shell/menu.h).
  void LaunchPS5X();
  void KillInterface();
  void applyProxySettings(engine::TMachineItem& item);
  // aRestartClick: "relaunch.on"; RelaunchTimerTimer reopens the interface.
  void aRestartClick();
  // aConfigClick: the Preferences dialog; with OK the interface opens again.
  void aConfigClick();
  // The shutdown sequence (aCloseClick, SIGINT/SIGTERM, a page's SHUTDOWN,
  // the Preferences dialog's Cancel, a server that could not be opened). The
  // run ends with exit_status_.
  void FormClose() override;
  // The end of the update phase: StartTimer fires one second later.
  void EnableStartTimer();
  void UpdateStatus();
  void Log(std::string_view line) { monitor_->Log(line); }

  // The launch page's address with the run's key ("" before the server is
  // open): every place that opens the program's pages opens this one.
  std::string LaunchURL();

  bool Closing() const { return closing_; }
  const std::string& RefId() const { return ref_id_; }
  const std::string& ProgramFolder() const { return program_folder_; }
  const CommandLine& Arguments() const { return command_line_; }

 private:
  // Answers false when this process must end now (status in exit_status_).
  bool FormCreate();
  void FormShow();
  // The executable swap of this program, wired to the front end's signature
  // check and the desktop's program start.
  ExecutableSwap MakeSwap();
  // The update phase with the front end's display (no display: none, and
  // StartTimer at once).
  void StartUpdate();
  void StartTimerTimer();
  void RelaunchTimerTimer();
  void EventTimerTimer();
  // A watched search found new postings: the desktop notification, whose
  // click opens the search's results page (OpenOwnPage).
  void ShowWatchNews(const WatchNews& news);
  // Opens the browser on a page of the program ("/html/..."), through the
  // launch address so that a browser without the run's cookie gets it.
  void OpenOwnPage(const std::string& path);
  void MyExceptionHandler(std::exception_ptr error);
  int Shutdown(int status);
  bool DoIExist(bool waitForLock);
  void LaunchOnce();
  void ConfigureOnce();

  CommandLine command_line_;
  const std::string program_folder_;
  std::string shipped_folder_;
  const std::string exe_name_;
  Desktop& desktop_;

  platform::MainLoop loop_;
  std::unique_ptr<FrontEnd> front_end_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<engine::TPellarMachine> machine_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<server::EventInbox> inbox_;
  std::unique_ptr<platform::Timer> event_timer_;
  std::unique_ptr<platform::Timer> relaunch_timer_;
  std::unique_ptr<platform::Timer> start_timer_;
  std::unique_ptr<SearchWatcher> watcher_;
  std::unique_ptr<desktop::Notifier> notifier_;
  std::unique_ptr<UpdatePhase> update_;
  platform::InstanceLock instance_lock_;

  CoalescedAction launch_{[this] { LaunchOnce(); }};
  CoalescedAction configure_{[this] { ConfigureOnce(); }};
  // Per menu action: a signal's call is waiting on the main loop (set by the
  // signal watcher's thread, cleared by the call).
  std::array<std::atomic<bool>, kMenuActionCount> signal_posted_{};

  bool closing_ = false;
  std::string ref_id_ = server::kDefaultRefId;
  std::string shutdown_text_ = "Shutting down. Please wait...";
  int exit_status_ = 0;
};

}  // namespace ps5x::shell
