// The executable swap: a new executable left by the update ("<name>.new",
// where <name> is the running executable's own file name, "ps5x") is put in
// place across three processes, all in the program's folder:
//
//   A  "ps5x.new" becomes "ps5xUpdated", which is started; this process ends.
//   B  "ps5xUpdated" (no "updated.on" yet), after kStepBWaitMs for the old
//      process to go: copies itself to "ps5x" (temporary file and rename, the
//      execute bit kept), writes "updated.on", starts "ps5x" and ends.
//   C  "ps5x" finds both: deletes "ps5xUpdated" and "updated.on", goes on.
//
// Every started process gets the command-line arguments of the one before.
// The results of deleting, renaming and copying are not reported; a step
// that fails leaves the files for the next start.
//
// VerifyUpdateFile is the call point, before a step installs or starts a
// file, where that file's signature is checked. Deny by default: a swap
// whose VerifyUpdateFile is not set refuses every file (and says so on
// standard error and the log), so that nothing unchecked is ever installed
// or started. A refused file is not installed or started, and the start-up
// goes on with the executable that runs.
//
// The swap replaces the executable only where the user may: a program run
// from its own folder that the user can write. An installed program (its
// executable in /usr/bin, the program's folder the user's own) belongs to the
// package manager, and so does an executable in a folder the user cannot
// write: there a waiting "ps5x.new" is removed, with its signature, and the
// log says that the program itself is updated by the package manager.
// Archive updates are not touched by this; they go to the program's folder.
//
// Threading: main thread (start-up and StartTimerTimer).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shell/program_files.h"

namespace ps5x::shell {

// What a step is about to do with a file.
enum class SwapStage {
  kRenameNew,       // A: "ps5x.new" is about to become "ps5xUpdated"
  kStartUpdated,    // A: "ps5xUpdated" is about to be started
  kInstallUpdated,  // B: "ps5xUpdated" is about to be copied to "ps5x"
  kStartInstalled,  // B: "ps5x" is about to be started
};

class ExecutableSwap {
 public:
  static constexpr uint32_t kStepBWaitMs = 5000;
  // The permission bits of a verified executable before it is started or
  // installed (the download that brought it made it 0644 or less).
  static constexpr mode_t kExecutableMode = 0755;

  // folder: the program's folder with a trailing "/"; name: the running
  // executable's file name; arguments: this process's arguments.
  ExecutableSwap(std::string folder, std::string name, std::vector<std::string> arguments);

  std::string NewFile() const { return NewExecutable(folder_ + name_); }
  std::string UpdatedFile() const { return UpdatedExecutable(folder_ + name_); }
  std::string ExecutableFile() const { return folder_ + name_; }
  std::string UpdatedMarker() const { return folder_ + kUpdatedMarker; }

  // The program is installed (two folders): its executable is never swapped.
  bool Installed = false;
  // True when the swap may replace the executable (see above).
  bool MayReplaceExecutable() const;

  // The signature check's call point (see above); unset: every file refused.
  std::function<bool(SwapStage stage, const std::string& file)> VerifyUpdateFile;
  // Starts a program with arguments (no shell, no inherited descriptors);
  // true when it started.
  std::function<bool(const std::string& program, const std::vector<std::string>& arguments)> StartProgram;
  // Waits while the main thread's messages are processed (Delay).
  std::function<void(uint32_t ms)> Wait;

  // The start's steps A, B and C (in that order of checks). True when this
  // process must end at once: it has started the next one.
  bool RunAtStart();
  // True when RunAtStart finished a swap (step C): the old process may still
  // be closing.
  bool CompletedSwap() const { return completed_swap_; }

  // Step A alone (also after an update): true when "ps5xUpdated" started.
  bool StepA();

  // Copies from to to by a temporary file in to's folder and a rename,
  // keeping from's permission bits. False when it could not.
  static bool CopyByRename(const std::string& from, const std::string& to);

 private:
  bool StepB();
  void StepC();
  bool Verify(SwapStage stage, const std::string& file) const;
  bool Start(const std::string& program) const;

  std::string folder_;
  std::string name_;
  std::vector<std::string> arguments_;
  bool completed_swap_ = false;
};

}  // namespace ps5x::shell
