#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/log.h"

extern char** environ;

namespace ps5x::platform {

namespace {

// How long EndProcess waits for a child after SIGKILL before giving up.
constexpr std::chrono::milliseconds kAfterKillWait{5000};
// Exited children kept in the table before the oldest ones are dropped.
constexpr size_t kMaxRememberedChildren = 1024;
// Reported when a child was collected by someone else (its status is lost).
constexpr int kUnknownStatus = -1;

struct Child {
  bool exited = false;
  int status = kUnknownStatus;
  bool ownGroup = false;  // detached: signal the whole process group
};

// Every child started here, by pid. Leaked on purpose: collector threads may
// still run while static objects are destroyed at exit.
struct ChildTable {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_map<pid_t, std::shared_ptr<Child>> children;  // guarded by mutex
};

ChildTable& Table() {
  static ChildTable* table = new ChildTable;
  return *table;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kUnknownStatus;
}

// Runs on a thread of its own for each child: waits until the child has ended
// without collecting it (WNOWAIT), so its pid cannot be reused while the
// table still says "running"; marks it ended and collects it under the lock.
void Collect(pid_t pid, std::shared_ptr<Child> child) {
  siginfo_t info;
  while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ChildTable& t = Table();
  {
    std::lock_guard lock(t.mutex);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    child->status = r == pid ? DecodeStatus(status) : kUnknownStatus;
    child->exited = true;
  }
  t.ended.notify_all();
}

void Register(pid_t pid, bool ownGroup) {
  auto child = std::make_shared<Child>();
  child->ownGroup = ownGroup;
  ChildTable& t = Table();
  {
    std::lock_guard lock(t.mutex);
    if (t.children.size() >= kMaxRememberedChildren) {
      for (auto it = t.children.begin(); it != t.children.end();)
        it = it->second->exited ? t.children.erase(it) : std::next(it);
    }
    // A pid seen before belongs to a child that has been collected.
    t.children[pid] = child;
  }
  try {
    std::thread(Collect, pid, child).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is collected by the next waiter instead.
    Log(">Process: no thread to collect child " + std::to_string(pid));
  }
}

std::shared_ptr<Child> Find(pid_t pid) {
  ChildTable& t = Table();
  std::lock_guard lock(t.mutex);
  auto it = t.children.find(pid);
  return it == t.children.end() ? nullptr : it->second;
}

// Waits until child has ended or timeout passes; lock is held on return.
bool WaitEnded(std::unique_lock<std::mutex>& lock, const Child& child, std::chrono::milliseconds timeout) {
  return Table().ended.wait_for(lock, timeout, [&] { return child.exited; });
}

// A descriptor of at least 3 (so that dup2 onto 0, 1 or 2 in the child is
// never a no-op that keeps close-on-exec), close-on-exec itself.
int AboveStandard(int fd) {
  if (fd >= 3) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = AboveStandard(fds[0]);
  fds[1] = AboveStandard(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return false;
  }
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> BuildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : overrides)
      if (std::string_view(o).substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::~Process() {
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), stdin_fd_(other.stdin_fd_), stdout_fd_(other.stdout_fd_) {
  other.pid_ = 0;
  other.stdin_fd_ = other.stdout_fd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    CloseFd(stdin_fd_);
    CloseFd(stdout_fd_);
    pid_ = other.pid_;
    stdin_fd_ = other.stdin_fd_;
    stdout_fd_ = other.stdout_fd_;
    other.pid_ = 0;
    other.stdin_fd_ = other.stdout_fd_ = -1;
  }
  return *this;
}

Process Process::Start(const std::vector<std::string>& argv, const SpawnOptions& options, std::string* error) {
  Process p;
  auto fail = [&](int err, const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(err);
    return Process();
  };
  if (argv.empty() || argv[0].empty()) return fail(EINVAL, "no program to start");

  const bool pipeIn = options.pipeStdin && !options.detached;
  const bool pipeOut = options.pipeStdout && !options.detached;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if ((pipeIn && !MakePipe(in)) || (pipeOut && !MakePipe(out))) {
    int err = errno;
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) CloseFd(*fd);
    return fail(err, "cannot make a pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeIn)
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  else if (options.detached)
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipeOut)
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  else if (options.detached)
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.quietStderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!options.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
  // Whatever descriptors this process holds (sockets, lock files, pipes of
  // other children), the child gets none of them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args = argv;
  std::vector<char*> argp = Pointers(args);
  std::vector<std::string> env = BuildEnvironment(options.environment);
  std::vector<char*> envp = Pointers(env);

  pid_t pid = 0;
  int rc = argv[0].find('/') != std::string::npos
               ? posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data())
               : posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(in[0]);
  CloseFd(out[1]);
  if (rc != 0) {
    CloseFd(in[1]);
    CloseFd(out[0]);
    return fail(rc, "cannot start the program");
  }
  Register(pid, options.detached);
  p.pid_ = pid;
  p.stdin_fd_ = in[1];
  p.stdout_fd_ = out[0];
  return p;
}

bool Process::WriteStdin(std::string_view data) {
  if (stdin_fd_ < 0) return false;
  // A child that has closed its input would raise SIGPIPE here, which ends
  // the whole program by default: block it for this thread while writing and
  // take away the one the write raised.
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool ok = true;
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      if (errno == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    data.remove_prefix(size_t(n));
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void Process::CloseStdin() { CloseFd(stdin_fd_); }
void Process::CloseStdout() { CloseFd(stdout_fd_); }

ReadStatus Process::ReadStdout(std::string& out, std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return ReadStatus::kError;
  pollfd pfd{stdout_fd_, POLLIN, 0};
  int r;
  while ((r = ::poll(&pfd, 1, int(timeout.count()))) < 0 && errno == EINTR) {
  }
  if (r < 0) return ReadStatus::kError;
  if (r == 0) return ReadStatus::kTimeout;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(stdout_fd_, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n < 0) return ReadStatus::kError;
  if (n == 0) return ReadStatus::kEndOfFile;
  out.append(buf, size_t(n));
  return ReadStatus::kData;
}

std::optional<std::string> Process::ReadStdoutToEnd(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::string out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return std::nullopt;
    switch (ReadStdout(out, left)) {
      case ReadStatus::kData: break;
      case ReadStatus::kEndOfFile: return out;
      case ReadStatus::kTimeout:
      case ReadStatus::kError: return std::nullopt;
    }
  }
}

std::optional<int> WaitProcess(pid_t pid, std::chrono::milliseconds timeout) {
  std::shared_ptr<Child> child = Find(pid);
  if (!child) return std::nullopt;
  std::unique_lock lock(Table().mutex);
  if (!WaitEnded(lock, *child, timeout)) return std::nullopt;
  return child->status;
}

bool ProcessRunning(pid_t pid) {
  std::shared_ptr<Child> child = Find(pid);
  if (!child) return false;
  std::lock_guard lock(Table().mutex);
  return !child->exited;
}

bool EndProcess(pid_t pid, std::chrono::milliseconds grace) {
  std::shared_ptr<Child> child = Find(pid);
  if (!child) return false;
  std::unique_lock lock(Table().mutex);
  if (child->exited) return true;
  // Invariant: a child not marked exited has not been collected, so pid is
  // still ours (a zombie at worst) while the lock is held.
  const pid_t target = child->ownGroup ? -pid : pid;
  ::kill(target, SIGTERM);
  if (WaitEnded(lock, *child, grace)) return true;
  ::kill(target, SIGKILL);
  return WaitEnded(lock, *child, kAfterKillWait);
}

std::string FindExecutable(std::string_view name) {
  auto executable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    return executable(path) ? path : std::string();
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry would mean the current folder; a browser is never
    // looked up there.
    if (!dir.empty()) {
      std::string path(dir);
      if (path.back() != '/') path += '/';
      path += name;
      if (executable(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace ps5x::platform
