// The program's folder and the files the program looks for or writes there.
//
// The folder holds the executable, its archives ("html.pak", ...) and the
// marker files through which instances, restarts and the activity monitor
// talk to each other; only a marker's existence counts (an empty file is made
// to set one). Every name below is relative to the folder. The names the
// repository keeps for itself ("cache.off", "<folder>.pak", "<folder>.pak.new")
// belong to the engine and are not repeated here.
//
// The executable swap names its files after the running executable's own
// file name N ("ps5x"): "N.new" is a new executable the update left, "NUpdated"
// the same file on its first run, which then copies itself to "N".
//
// Threading: pure functions, except ProgramFolder, FindProgramFolders and
// RunningExecutableName, which ask the file system; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ps5x::shell {

// ---- Marker files ------------------------------------------------------------
// A second start, or the menu's Restart: the running instance opens its
// interface again.
inline constexpr const char* kRelaunchMarker = "relaunch.on";
// Deleted at shutdown; nothing of this program writes it.
inline constexpr const char* kRunningMarker = "running.on";
// Placed by hand: the activity monitor opens at start, errors show a dialog.
inline constexpr const char* kMonitorMarker = "monitor.on";
// Swap step B is done: the next start of "N" finishes the swap.
inline constexpr const char* kUpdatedMarker = "updated.on";

// ---- Content ------------------------------------------------------------------
// Its absence means the installation is not complete: the first run.
inline constexpr const char* kInstalledArchive = "html.pak";
// The update phase's script.
inline constexpr const char* kUpdateScript = "ws\\update.ws";
// The script of a watched search's background run (shell/search_watcher.h).
inline constexpr const char* kWatchScript = "ws\\watch.ws";
// The global variables loaded before the server opens, in this order.
inline constexpr const char* kGlobalVariableFiles[] = {"res\\mastertype", "res\\resource"};

// ---- The executable swap ---------------------------------------------------------
inline constexpr std::string_view kNewSuffix = ".new";
inline constexpr std::string_view kUpdatedSuffix = "Updated";

// "N.new", "NUpdated" for the executable's name N (or a path ending in it).
std::string NewExecutable(std::string_view name);
std::string UpdatedExecutable(std::string_view name);
// "NUpdated" for "N.new": where a waiting executable goes at swap step A.
// A name without ".new" gets "Updated" added.
std::string UpdatedForNew(std::string_view newName);
// The name the swap acts on for a running executable's file name: without a
// trailing "Updated", so that the process started from "ps5xUpdated" in the
// middle of a swap acts on the same files ("ps5x.new", "ps5xUpdated",
// "ps5x") as any other. A name that is only "Updated" stays as it is.
std::string SwapName(std::string_view executableFileName);

// The archives the program ships and updates (each "<name>.pak").
inline constexpr const char* kShippedArchives[] = {"html", "ws", "res", "images"};

// What no script may write (see TMachineRepository::SetProtectedFiles): the
// shipped archives, the marker files, and the executable swap's files of the
// executable's name N except "N.new" (the update's download, installed only
// once its signature checks out).
std::vector<std::string> ProtectedFiles(std::string_view executableName);

// The running executable's swap name (from /proc/self/exe; "ps5x" when that
// cannot be read).
std::string RunningExecutableName();

// The program's folder as an absolute path with a trailing "/": the given
// one (--folder), else the executable's. Restarted processes and scripts
// (ps5xpath) must find it from any working folder.
std::string ProgramFolder(const std::string& folderOption);

// ---- Installed: two folders ------------------------------------------------------
// An installed program ("cmake --install", the Debian package) cannot write
// beside its executable (/usr/bin), so it keeps two folders:
//   - the shipped folder, kShippedFolderFromExecutable from the executable's
//     folder ($prefix/share/pellar-scout): the archives installed with the
//     program, only ever read;
//   - the program's folder, $XDG_DATA_HOME/pellar-scout (made 0700 when
//     missing): everything the program and its scripts write (user.pak, the
//     markers, downloaded archives and the archives a store changed), and the
//     archives read first (the repository falls back to the shipped folder).
// It is installed when no --folder is given and the shipped folder exists.
// Otherwise (the build tree, --folder DIR) there is one folder, read and
// written, as the tests and the demo use it.
struct ProgramFolders {
  std::string program;     // read and written; absolute, trailing "/"
  std::string shipped;     // installed: the shipped archives; "" otherwise
  std::string executable;  // the program's own executable (for the tray's -c)
  bool Installed() const { return !shipped.empty(); }
};

// The shipped folder's place relative to the installed executable's folder
// ("../share/pellar-scout"; the build derives it from its install folders).
extern const char* const kShippedFolderFromExecutable;
// The program's folder below $XDG_DATA_HOME when installed.
inline constexpr const char* kUserFolderName = "pellar-scout";

// The folders of this run (see above). *error tells why the user's folder
// could not be made (the result then still names it; writes there fail).
ProgramFolders FindProgramFolders(const std::string& folderOption, std::string* error);

}  // namespace ps5x::shell
