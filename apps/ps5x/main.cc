// ps5x: the program (logic in src/shell).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "shell/application.h"
#include "shell/command_line.h"
#include "shell/diagnose.h"
#include "shell/dialog_front_end.h"
#include "shell/program_desktop.h"

namespace {

// The folder as an absolute path with a trailing "/": restarted processes
// and scripts (ps5xpath) must find it from any working folder.
std::string AbsoluteFolder(const std::string& folder) {
  char resolved[PATH_MAX];
  std::string out = ::realpath(folder.c_str(), resolved) ? resolved : folder;
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

// The running executable's name without a trailing "Updated": the process
// started from "ps5xUpdated" in the middle of a swap acts on the same files
// ("ps5x.new", "ps5xUpdated", "ps5x") as any other.
std::string ExecutableName() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path = n > 0 ? std::string(buf, size_t(n)) : std::string("ps5x");
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.size() > 7 && name.ends_with("Updated")) name.resize(name.size() - 7);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ps5x::shell;
  std::string error;
  const auto commandLine = ParseCommandLine(argc, argv, &error);
  if (!commandLine) {
    std::fprintf(stderr, "ps5x: %s\n%s", error.c_str(), UsageText().c_str());
    return 2;
  }
  if (commandLine->help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (commandLine->version) {
    std::printf("%s %s\n", kProductName, kVersionText);
    return 0;
  }
  const std::string folder =
      AbsoluteFolder(commandLine->folder.empty() ? ps5x::platform::ExecutableFolder() : commandLine->folder);
  ProgramDesktop desktop(commandLine->vendor);
  if (commandLine->diagnose)
    return RunDiagnose(desktop.Preferences(), desktop.Vendor(), commandLine->browserTest, std::cout);
  if (commandLine->about) {
    ShowAbout(*ps5x::dialogs::MakeDialogs(kProductName));
    return 0;
  }
  const std::string updateKey = UpdateKey(desktop.Store());
  auto frontEnd = std::make_unique<DialogFrontEnd>(desktop.Preferences(), desktop.Vendor(),
                                                   ps5x::dialogs::MakeDialogs(kProductName),
                                                   folder + ExecutableName(), updateKey);
  Application app(*commandLine, folder, ExecutableName(), desktop, std::move(frontEnd));
  return app.Run();
}
