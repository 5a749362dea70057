#include "desktop/tray.h"

#include <cstdlib>

#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ps5x::desktop {

using platform::EndProcess;
using platform::FindExecutable;
using platform::IntToStr;
using platform::Log;
using platform::Process;
using platform::ReplaceAll;
using platform::SpawnOptions;

namespace {

// yad splits a command into words like a shell would, without running one:
// a word in single quotes is taken as it is (a single quote inside is
// written '\'' ).
std::string Quoted(const std::string& word) { return "'" + ReplaceAll(word, "'", "'\\''") + "'"; }

}  // namespace

std::vector<std::string> YadNotificationArgs(const std::string& executable, pid_t pid, const std::string& icon) {
  const std::string exe = Quoted(executable);
  const std::string id = IntToStr(pid);
  // Items are separated by "|" and each label from its command by "!";
  // the program's path is quoted, so a "!" or "|" in it would still break
  // the menu: such a path gets a menu without the two program items.
  const bool pathFits = executable.find_first_of("|!") == std::string::npos;
  std::string menu;
  if (pathFits) menu += "About Pellar Scout...!" + exe + " --about|";
  menu += "Configuration...!kill -USR1 " + id + "|Restart Pellar Scout!kill -HUP " + id +
          "|Close Pellar Scout!kill -TERM " + id;
  std::vector<std::string> args = {"--notification", "--text=" + std::string(kTrayTip), "--menu=" + menu,
                                   "--command=true"};
  args.push_back("--image=" + (icon.empty() ? std::string("system-search") : icon));
  return args;
}

std::unique_ptr<TrayIcon> TrayIcon::Show(const std::string& executable, pid_t pid, const std::string& icon,
                                         std::string yadPath) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(display && *display) && !(wayland && *wayland)) return nullptr;
  if (yadPath.empty()) yadPath = FindExecutable("yad");
  if (yadPath.empty()) return nullptr;
  std::vector<std::string> argv = {yadPath};
  const auto args = YadNotificationArgs(executable, pid, icon);
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  options.quietStderr = true;
  std::string error;
  Process p = Process::Start(argv, options, &error);
  if (!p.Started()) {
    Log("The tray icon could not be shown: " + error);
    return nullptr;
  }
  return std::unique_ptr<TrayIcon>(new TrayIcon(p.Pid()));
}

TrayIcon::~TrayIcon() { EndProcess(pid_, std::chrono::milliseconds(1000)); }

}  // namespace ps5x::desktop
