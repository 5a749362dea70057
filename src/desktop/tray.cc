#include "desktop/tray.h"

#include "platform/environment.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ps5x::desktop {

using platform::EndProcess;
using platform::FindExecutable;
using platform::Log;
using platform::Process;
using platform::ReplaceAll;
using platform::SpawnOptions;

namespace {

bool PlainWord(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!platform::IsLetter(c) && !platform::IsDigit(c) &&
        std::string_view("-_./,:=+@%").find(c) == std::string_view::npos)
      return false;
  return true;
}

// yad splits a command into words like a shell would, without running one:
// a word in single quotes is taken as it is (a single quote inside is
// written '\'' ).
std::string Quoted(const std::string& word) {
  return PlainWord(word) ? word : "'" + ReplaceAll(word, "'", "'\\''") + "'";
}

// "|" ends an item and "!" a label in yad's menu text, quoted or not.
bool FitsTheMenu(const TrayMenuItem& item) {
  if (item.label.find_first_of("|!") != std::string::npos || item.command.empty()) return false;
  for (const std::string& word : item.command)
    if (word.find_first_of("|!") != std::string::npos) return false;
  return true;
}

}  // namespace

std::vector<std::string> YadNotificationArgs(const std::vector<TrayMenuItem>& menu, std::string_view tip,
                                             const std::string& icon) {
  std::string items;
  for (const TrayMenuItem& item : menu) {
    if (!FitsTheMenu(item)) continue;
    if (!items.empty()) items += '|';
    items += item.label + "!";
    for (size_t i = 0; i < item.command.size(); ++i) items += (i ? " " : "") + Quoted(item.command[i]);
  }
  return {"--notification", "--text=" + std::string(tip), "--menu=" + items, "--command=true",
          "--image=" + (icon.empty() ? std::string("system-search") : icon)};
}

std::unique_ptr<TrayIcon> TrayIcon::Show(const std::vector<TrayMenuItem>& menu, std::string_view tip,
                                         const std::string& icon, std::string yadPath) {
  if (!platform::DisplayPresent()) return nullptr;
  if (yadPath.empty()) yadPath = FindExecutable("yad");
  if (yadPath.empty()) return nullptr;
  std::vector<std::string> argv = {yadPath};
  const auto args = YadNotificationArgs(menu, tip, icon);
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
