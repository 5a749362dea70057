#include "shell/program_files.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/atomic_file.h"
#include "platform/environment.h"
#include "platform/paths.h"

namespace ps5x::shell {

const char* const kShippedFolderFromExecutable = PS5X_SHIPPED_FROM_BIN;

std::string NewExecutable(std::string_view name) { return std::string(name) + std::string(kNewSuffix); }

std::string UpdatedExecutable(std::string_view name) { return std::string(name) + std::string(kUpdatedSuffix); }

std::string UpdatedForNew(std::string_view newName) {
  if (newName.ends_with(kNewSuffix)) newName.remove_suffix(kNewSuffix.size());
  return UpdatedExecutable(newName);
}

std::string SwapName(std::string_view executableFileName) {
  if (executableFileName.size() > kUpdatedSuffix.size() && executableFileName.ends_with(kUpdatedSuffix))
    executableFileName.remove_suffix(kUpdatedSuffix.size());
  return std::string(executableFileName);
}

std::vector<std::string> ProtectedFiles(std::string_view executableName) {
  std::vector<std::string> names = {kRelaunchMarker,
                                    kRunningMarker,
                                    kMonitorMarker,
                                    kUpdatedMarker,
                                    std::string(executableName),
                                    UpdatedExecutable(executableName)};
  for (const char* archive : kShippedArchives) names.push_back(std::string(archive) + ".pak");
  return names;
}

std::string RunningExecutableName() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string path = n > 0 ? std::string(buf, size_t(n)) : std::string("ps5x");
  return SwapName(path.substr(path.rfind('/') + 1));
}

std::string ProgramFolder(const std::string& folderOption) {
  const std::string folder = folderOption.empty() ? platform::ExecutableFolder() : folderOption;
  char resolved[PATH_MAX];
  std::string out = ::realpath(folder.c_str(), resolved) ? resolved : folder;
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

ProgramFolders FindProgramFolders(const std::string& folderOption, std::string* error) {
  ProgramFolders folders;
  const std::string executableFolder = ProgramFolder("");
  const std::string shipped = executableFolder + kShippedFolderFromExecutable;
  if (!folderOption.empty() || !platform::FolderExists(shipped)) {
    folders.program = ProgramFolder(folderOption);
    folders.executable = folders.program + RunningExecutableName();
    return folders;
  }
  folders.executable = executableFolder + RunningExecutableName();
  folders.shipped = ProgramFolder(shipped);
  folders.program = platform::DataHome() + "/" + kUserFolderName + "/";
  if (!platform::CreatePrivateFolders(folders.program) && error)
    *error = "the folder " + folders.program + " could not be made";
  return folders;
}

}  // namespace ps5x::shell
