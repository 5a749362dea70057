// Starting and ending other programs: the browser, the dialog front end's
// zenity and yad windows, the program itself after an executable swap, and the
// helpers tests run (Xvfb, scripts).
//
// Contract:
// - A program is always started through posix_spawn with an argument vector,
//   never through a shell, so no argument (a URL, a path typed by a user) can
//   become a command. argv[0] with a "/" is the path of the program; without
//   one it is looked up on PATH.
// - The child inherits none of our descriptors except the standard ones it is
//   given: every descriptor from 3 up is closed in the child, whatever flags
//   the code that opened it used. Its signal mask is empty and the common
//   signals have their default action, whatever this process blocks or
//   ignores.
// - Every child started here is collected (waited for) in the background as
//   soon as it ends, so none stays a zombie; its exit status is kept for
//   WaitProcess. No other code of the program may wait for children
//   (waitpid(-1), SIGCHLD set to SIG_IGN), or it would steal these statuses.
// - EndProcess and WaitProcess act only on children started here that have
//   not yet been collected, so a process id reused by the system after our
//   child ended is never signalled.
//
// Threading: every function may be called from any thread. A Process object
// (the pipes of one child) is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::platform {

struct SpawnOptions {
  // A program that runs on its own, like a browser: a session of its own
  // (it is not hit by signals meant for our terminal's process group), and
  // standard input and output on /dev/null. The pipes below are then ignored.
  bool detached = false;
  // A pipe to the child's standard input (Process::WriteStdin) and one from
  // its standard output (Process::ReadStdout*). Without a pipe (and not
  // detached) the child shares our standard input or output.
  bool pipeStdin = false;
  bool pipeStdout = false;
  // Standard error on /dev/null instead of ours.
  bool quietStderr = false;
  // "NAME=value" entries set in the child's environment (others inherited).
  std::vector<std::string> environment;
  // The child's working folder; empty keeps ours.
  std::string workingFolder;
};

// Result of a read from a child's standard output.
enum class ReadStatus { kData, kEndOfFile, kTimeout, kError };

// One started child and our ends of its pipes. Destroying the object closes
// the pipes; it neither waits for nor ends the child (see EndProcess).
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] with the arguments argv. On failure the object is empty
  // (Started() false) and *error, when given, says why (errno text; the
  // arguments are never put in it, they may hold a secret or a URL).
  static Process Start(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                       std::string* error = nullptr);

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Writes all of data to the child's standard input. False when there is no
  // such pipe or the child has closed its end (no SIGPIPE is raised).
  bool WriteStdin(std::string_view data);
  void CloseStdin();

  // Waits up to timeout for output and appends what is there to out.
  ReadStatus ReadStdout(std::string& out, std::chrono::milliseconds timeout);
  // Reads the child's output until it closes it (end of file); nullopt when
  // timeout passes first or a read fails.
  std::optional<std::string> ReadStdoutToEnd(std::chrono::milliseconds timeout);
  void CloseStdout();

 private:
  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

// Exit status of a collected child: its exit code (0..255), or 128 plus the
// number of the signal that ended it, as shells report it.
// Waits up to timeout for the child to end; nullopt when it is still running
// after timeout, or when pid is not a child started here.
std::optional<int> WaitProcess(pid_t pid, std::chrono::milliseconds timeout);

// True while a child started here has not ended.
bool ProcessRunning(pid_t pid);

// Ends a child started here: SIGTERM, then SIGKILL when it has not ended
// after grace, and waits (bounded) until it is collected. A detached child is
// signalled with its whole process group (a browser's helper processes go
// with it). True when the child has ended; false for a pid that is not a
// running child of ours (nothing is signalled then).
bool EndProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

// The path of an executable program: name itself when it holds a "/" and is
// an executable file, else the first executable file of that name in the
// folders of PATH (the C library's default folders when PATH is unset).
// Empty when none is found.
std::string FindExecutable(std::string_view name);

}  // namespace ps5x::platform
