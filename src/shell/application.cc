#include "shell/application.h"

#include <cstdio>

#include "engine/machine_thread.h"
#include "platform/charset.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "shell/executable_swap.h"
#include "shell/menu.h"
#include "shell/program_files.h"
#include "shell/update_phase.h"

namespace ps5x::shell {

namespace {

constexpr const char* kFirstRunMessage =
    "As this is your first time using Pellar Scout, it will complete it's\r\n"
    "installation by downloading a few files it needs to operate. This will\r\n"
    "happen only once and should take only a few minutes.";
constexpr const char* kUpdateQuestion =
    "This software is frequently updated to offer new features and ensure\r\n"
    "compatability with all the sites it interacts with. Updates are\r\n"
    "performed without any effort on your side and usually take only a\r\n"
    "few moments. Do you want to check for and apply updates now?";

void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

void CreateEmptyFile(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) std::fclose(f);
}

}  // namespace

Application::Application(CommandLine commandLine, std::string programFolder, std::string exeName, Desktop& desktop,
                         std::unique_ptr<FrontEnd> frontEnd)
    : command_line_(std::move(commandLine)),
      program_folder_(std::move(programFolder)),
      exe_name_(std::move(exeName)),
      desktop_(desktop),
      front_end_(frontEnd ? std::move(frontEnd) : std::make_unique<FrontEnd>()) {}

Application::~Application() {
  // Run() normally leaves nothing; this covers a run that never happened.
  platform::SetLogSink({});
}

int Application::Run() {
  if (!FormCreate()) return exit_status_;

  monitor_ = std::make_unique<Monitor>(program_folder_);
  platform::SetLogSink([m = monitor_.get()](std::string_view line) { m->Log(line); },
                       [m = monitor_.get()](std::string_view line) { m->Report(line); });
  machine_ = std::make_unique<engine::TPellarMachine>(program_folder_);
  machine_->Repository().SetShippedFolder(shipped_folder_);
  front_end_->RepositoryCreated(machine_->Repository());
  server_ = std::make_unique<server::Server>(*machine_, program_folder_);
  server_->Hooks.applyProxySettings = [this](engine::TMachineItem& item) { applyProxySettings(item); };
  server_->Hooks.closeLauncherWindows = [this] {
    for (const auto& w : kLauncherWindows) desktop_.killWindow(w.Browser, w.Title);
  };
  // The update runs only in the update phase (first run, or the user said
  // yes), never because a request asked for its script.
  server_->ScriptsNotRun = {kUpdateScript};
  inbox_ = std::make_unique<server::EventInbox>(*machine_);
  // A click on a notification arrives on the notifier's thread.
  notifier_ = std::make_unique<desktop::Notifier>(
      [this](const std::string& path) { platform::MainQueue().Post([this, path] { OpenOwnPage(path); }); });
  watcher_ = std::make_unique<SearchWatcher>(
      *machine_, program_folder_, command_line_.watchHour ? command_line_.watchHour : kWatchHourSeconds,
      [this](engine::TMachineItem& item) { applyProxySettings(item); },
      [this](const WatchNews& news) { ShowWatchNews(news); });
  // EventTimer gets its handler from StartTimerTimer (or the update phase).
  event_timer_ = std::make_unique<platform::Timer>(std::function<void()>{}, kEventTimerMs);
  relaunch_timer_ = std::make_unique<platform::Timer>([this] { RelaunchTimerTimer(); }, kRelaunchTimerMs);
  relaunch_timer_->SetEnabled(true);
  start_timer_ = std::make_unique<platform::Timer>([this] { StartTimerTimer(); }, kStartTimerMs);
  loop_.SetExceptionHandler([this](std::exception_ptr e) { MyExceptionHandler(e); });

  // Signals become the menu's actions on the main loop (shell/menu.h).
  // A storm of signals queues each action at most once.
  platform::SignalWatcher signals(WatchedSignals(), [this](int signo) {
    const MenuAction action = ActionOfSignal(signo).value_or(MenuAction::kClose);
    std::atomic<bool>& posted = signal_posted_[size_t(action)];
    if (posted.exchange(true)) return;
    platform::MainQueue().Post([this, action, &posted] {
      posted = false;
      switch (action) {
        case MenuAction::kConfiguration: aConfigClick(); break;
        case MenuAction::kRestart: aRestartClick(); break;
        case MenuAction::kClose: FormClose(); break;
      }
    });
  });

  platform::MainQueue().Post([this] { FormShow(); });
  return Shutdown(loop_.Run());
}

// ---- Start-up --------------------------------------------------------------------

ExecutableSwap Application::MakeSwap() {
  ExecutableSwap swap(program_folder_, exe_name_, command_line_.arguments);
  swap.Installed = !shipped_folder_.empty();
  swap.VerifyUpdateFile = [this](SwapStage stage, const std::string& file) {
    return front_end_->VerifyUpdateFile(stage, file);
  };
  swap.StartProgram = [this](const std::string& program, const std::vector<std::string>& arguments) {
    return desktop_.StartProgram(program, arguments);
  };
  return swap;
}

bool Application::FormCreate() {
  ExecutableSwap swap = MakeSwap();
  swap.Wait = [](uint32_t ms) { platform::Delay(ms); };
  if (swap.RunAtStart()) return false;  // the next process has started

  const std::string relaunch = program_folder_ + kRelaunchMarker;
  if (platform::FileExists(relaunch)) RemoveFile(relaunch);
  if (DoIExist(swap.CompletedSwap())) {
    // the running instance reopens its interface
    if (exit_status_ != kUnsafeLockStatus) CreateEmptyFile(relaunch);
    return false;
  }
  return true;
}

bool Application::DoIExist(bool waitForLock) {
  const std::string path = platform::InstanceLock::DefaultPath("ps5xMain");
  const auto until = platform::Clock::now() + std::chrono::milliseconds(waitForLock ? kSwapLockWaitMs : 0);
  for (;;) {
    std::string why;
    switch (instance_lock_.Acquire(path, &why)) {
      case platform::InstanceLock::Result::kAcquired: return false;
      case platform::InstanceLock::Result::kUnsafe:
        // Neither alone nor a second start: say why and end with a failure.
        platform::LogAndEcho("ps5x: the single-instance lock cannot be used: " + why +
                             "; remove it or set XDG_RUNTIME_DIR to a private folder");
        exit_status_ = kUnsafeLockStatus;
        return true;
      case platform::InstanceLock::Result::kFailed: return false;  // runs as if it were the only one
      case platform::InstanceLock::Result::kHeldByOther:
        if (platform::Clock::now() >= until) return true;
        platform::Delay(100);
    }
  }
}

void Application::FormShow() {
  const std::string ref = desktop_.ReadRefId();
  ref_id_ = ref.empty() ? server::kDefaultRefId : ref;
  server_->RefId = ref_id_;
  if (platform::FileExists(program_folder_ + kMonitorMarker)) monitor_->Open();
  machine_->Repository().SetBasePath(program_folder_);
  machine_->Repository().SetProtectedFiles(ProtectedFiles(RunningExecutableName()));
  // The update script finds its source here.
  machine_->Repository().SetVariable(-1, -1, kUpdateSourceVariable, desktop_.UpdateURL());
  front_end_->AddTrayIcon();
  front_end_->checkSettings(*this);
  if (closing_) return;

  if (command_line_.configure) {
    if (front_end_->ShowConfiguration(*this)) LaunchPS5X();
    FormClose();
    return;
  }
  if (!machine_->Repository().ProgramFileExists(program_folder_ + kInstalledArchive)) {
    front_end_->ShowMessage(kFirstRunMessage);
    StartUpdate();
  } else if (front_end_->AskYesNo(kUpdateQuestion)) {
    StartUpdate();
  } else {
    EnableStartTimer();
  }
}

void Application::aConfigClick() { configure_.Request(); }

void Application::ConfigureOnce() {
  if (closing_) return;
  if (front_end_->ShowConfiguration(*this) && !closing_) LaunchPS5X();
}

void Application::StartUpdate() {
  auto display = front_end_->UpdateDisplay();
  if (!display) {
    Log("Automatic update: not available in this build; the start-up goes on.");
    EnableStartTimer();
    return;
  }
  update_ = std::make_unique<UpdatePhase>(
      *machine_, *event_timer_, std::move(display), program_folder_, [this](std::string_view line) { Log(line); },
      [this] { EnableStartTimer(); });
  update_->Start([this](engine::TMachineItem& item) { applyProxySettings(item); }, desktop_.UpdateURL());
}

void Application::EnableStartTimer() {
  if (!closing_) start_timer_->SetEnabled(true);
}

void Application::StartTimerTimer() {
  start_timer_->SetEnabled(false);
  ExecutableSwap swap = MakeSwap();
  if (platform::FileExists(swap.NewFile()) && swap.StepA()) {
    shutdown_text_ = "Restarting. Please wait...";
    FormClose();
    return;
  }

  event_timer_->SetHandler([this] { EventTimerTimer(); });
  for (const char* file : kGlobalVariableFiles) machine_->Repository().LoadVariables(-1, program_folder_ + file);
  std::string error;
  const uint16_t port = command_line_.port;
  if (!(port ? server_->OpenOnPort(port, &error) : server_->Open(&error))) {
    // Without an address the program is of no use to anyone: say why, on
    // standard error as well (the monitor may be closed), and end with a
    // failure instead of running on unseen.
    std::string where = port ? " on port " + std::to_string(port) : std::string();
    monitor_->Report("ps5x: the local server could not be opened" + where + ": " + error);
    exit_status_ = kServerFailedStatus;
    FormClose();
    return;
  }
  // The one line a user or a script needs to reach the interface.
  std::printf("%s\n", LaunchURL().c_str());
  std::fflush(stdout);
  LaunchPS5X();
  if (!closing_) watcher_->SetEnabled(true);
}

// ---- Normal operation ------------------------------------------------------------

void Application::RelaunchTimerTimer() {
  const std::string relaunch = program_folder_ + kRelaunchMarker;
  if (!platform::FileExists(relaunch)) return;
  RemoveFile(relaunch);
  if (!closing_ && server_->Active()) LaunchPS5X();
}

void Application::aRestartClick() { CreateEmptyFile(program_folder_ + kRelaunchMarker); }

void Application::UpdateStatus() {
  inbox_->Pull();
  StatusCounts counts;
  counts.Pending = machine_->PendingCount;
  counts.Running = machine_->RunningCount;
  counts.Sessions = server_->SessionCount();
  counts.Events = inbox_->Size();
  monitor_->UpdateStatus(counts);
  platform::MessageQueue::Current().ProcessMessages();
}

void Application::EventTimerTimer() {
  UpdateStatus();
  event_timer_->SetEnabled(false);
  bool shutdown = false;
  std::exception_ptr error;
  try {
    std::deque<engine::TMachineEventItem> events = inbox_->TakeAll();
    watcher_->TakeEvents(events);
    shutdown = server_->RouteEvents(std::move(events));
  } catch (...) {
    error = std::current_exception();
  }
  if (shutdown)
    FormClose();
  else if (!closing_)
    event_timer_->SetEnabled(true);
  UpdateStatus();
  if (error) std::rethrow_exception(error);
}

void Application::ShowWatchNews(const WatchNews& news) {
  notifier_->Show(platform::Cp1252ToUtf8(WatchNewsText(news)), "Click to see them.", news.path);
}

void Application::OpenOwnPage(const std::string& path) {
  std::string url = LaunchURL();
  if (closing_ || url.empty()) return;
  static const char* const kHex = "0123456789ABCDEF";
  url += "&to=";
  for (const unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '-' || c == '_';
    if (plain) {
      url += char(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  desktop_.OpenURL(url);  // a browser that cannot start is not reported
}

std::string Application::LaunchURL() { return server_ ? server_->LaunchURL() : std::string(); }

void Application::LaunchPS5X() { launch_.Request(); }

void Application::LaunchOnce() {
  event_timer_->SetEnabled(false);
  KillInterface();
  platform::Delay(kLaunchDelayMs);
  const std::string url = LaunchURL();
  if (!url.empty()) desktop_.OpenURL(url);  // a browser that cannot start is not reported
  if (!closing_) event_timer_->SetEnabled(true);
}

void Application::KillInterface() {
  for (const auto& w : kInterfaceWindows) desktop_.killWindow(w.Browser, w.Title);
}

void Application::applyProxySettings(engine::TMachineItem& item) {
  const config::ConnectionSettings s = desktop_.Settings();
  auto set = [&](const char* name, const std::string& value) {
    machine_->Repository().SetVariable(item.Id, -1, name, value);
  };
  const bool proxy = s.useProxy;
  const bool auth = proxy && s.useProxyAuthentification;
  set("Socket.ProxyHost", proxy ? s.proxyAddress : std::string());
  set("Socket.ProxyPort", proxy ? s.proxyPort : std::string());
  set("Socket.ProxyUsername", auth ? s.proxyUsername : std::string());
  set("Socket.ProxyPassword", auth ? s.proxyPassword : std::string());
}

void Application::MyExceptionHandler(std::exception_ptr error) {
  monitor_->MyExceptionHandler(error, machine_ ? machine_->LastStatement : std::string());
}

// ---- Shutdown --------------------------------------------------------------------

void Application::FormClose() {
  if (closing_) return;
  closing_ = true;
  loop_.BeginClosing();
  event_timer_->SetEnabled(false);
  start_timer_->SetEnabled(false);
  watcher_->SetEnabled(false);
  KillInterface();
  front_end_->RemoveTrayIcon();
  front_end_->ShowShutdownNotice(shutdown_text_);
  platform::MessageQueue::Current().ProcessMessages();
  server_->Close();
  machine_->AbortAll();
  try {
    server_->FreeSessions();
    machine_->Repository().Reset();
  } catch (...) {
    platform::Beep("shutdown");
  }
  KillInterface();
  const std::string running = program_folder_ + kRunningMarker;
  if (platform::FileExists(running)) RemoveFile(running);
  loop_.Quit(exit_status_);
}

int Application::Shutdown(int status) {
  if (!closing_) FormClose();
  // The machines were asked to abort. Until every machine thread and every
  // connection thread has ended they may still call into the main loop, the
  // scheduler and the server: keep serving them. Queued machines (children
  // an aborted machine asked for, which it waits for) are started and
  // aborted at once, one per pass.
  const bool ended = loop_.ServeUntil(
      [&] {
        machine_->Schedule();
        machine_->AbortAll();
        return engine::TMachineThread::RunningThreads() == 0 && server_->Socket().ConnectionThreads() == 0;
      },
      platform::Clock::now() + std::chrono::milliseconds(kShutdownDeadlineMs), 20);
  if (!ended) {
    // Destroying the scheduler now would free what those threads still use.
    monitor_->Log("Shutdown: threads did not end in time; the process ends without them");
    std::fflush(nullptr);
    std::_Exit(status);
  }
  loop_.Stop();
  update_.reset();
  start_timer_.reset();
  relaunch_timer_.reset();
  event_timer_.reset();
  watcher_.reset();
  notifier_.reset();
  server_.reset();
  inbox_.reset();
  machine_.reset();
  platform::SetLogSink({});
  monitor_.reset();
  instance_lock_.Release();
  return status;
}

}  // namespace ps5x::shell
