// ps5x: the program (logic in src/shell).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "platform/http_client.h"
#include "shell/application.h"
#include "shell/command_line.h"
#include "shell/diagnose.h"
#include "shell/dialog_front_end.h"
#include "shell/program_desktop.h"
#include "shell/program_files.h"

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
  // Every search needs libcurl; without it the program could only fail later.
  if (const std::string problem = ps5x::platform::HttpLibraryProblem(); !problem.empty()) {
    std::fprintf(stderr, "ps5x: %s (install the package libcurl4)\n", problem.c_str());
    return 1;
  }
  std::string folderError;
  const ProgramFolders folders = FindProgramFolders(commandLine->folder, &folderError);
  if (!folderError.empty()) std::fprintf(stderr, "ps5x: %s\n", folderError.c_str());
  const std::string& folder = folders.program;
  ProgramDesktop desktop(commandLine->vendor);
  if (commandLine->diagnose)
    return RunDiagnose(desktop.Preferences(), desktop.Vendor(), commandLine->browserTest, std::cout);
  if (commandLine->about) {
    ShowAbout(*ps5x::dialogs::MakeDialogs(kProductName));
    return 0;
  }
  const std::string updateKey = UpdateKey(desktop.Store());
  auto frontEnd = std::make_unique<DialogFrontEnd>(
      desktop.Preferences(), desktop.Vendor(), ps5x::dialogs::MakeDialogs(kProductName), folders.executable, updateKey);
  Application app(*commandLine, folder, RunningExecutableName(), desktop, std::move(frontEnd));
  app.SetShippedFolder(folders.shipped);
  return app.Run();
}
