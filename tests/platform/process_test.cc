#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ps5x::platform {
namespace {

using test::ReadFile;

using namespace std::chrono_literals;

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// Waits until path exists (a detached child writes it when it has run).
bool WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

// Processes of a process group that are still running (not zombies waiting
// for whoever inherited them).
int LiveMembersOfGroup(pid_t group) {
  int live = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z" && state != "X") ++live;
  }
  return live;
}

// Waits until no process of the group runs (a killed process takes a moment
// to end); false when one still runs after the timeout.
bool GroupEnds(pid_t group, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (LiveMembersOfGroup(group) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10000);
  }
  return true;
}

TEST(Process, ArgumentsArriveUnchangedWithoutAShell) {
  test::TempDir dir;
  const std::string marker = dir.File("shell-ran");
  const std::vector<std::string> args = {
      "http://example.invalid/?a=1;touch " + marker,
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "it's \"quoted\" & piped | here",
      "",
      "two words\nand a line",
  };
  std::vector<std::string> argv = {"printf", "%s\\0"};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions o;
  o.pipeStdout = true;
  Process p = Process::Start(argv, o);
  ASSERT_TRUE(p.Started());
  std::optional<std::string> out = p.ReadStdoutToEnd(10s);
  ASSERT_TRUE(out);
  std::vector<std::string> got;
  for (size_t start = 0; start < out->size();) {
    size_t nul = out->find('\0', start);
    got.push_back(out->substr(start, nul - start));
    start = nul + 1;
  }
  EXPECT_EQ(got, args);
  EXPECT_EQ(WaitProcess(p.Pid(), 10s), 0);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "an argument ran as a command";
}

TEST(Process, ChildInheritsNoDescriptorOfOurs) {
  // A descriptor opened without close-on-exec, as a careless library would.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 77), 77);
  SpawnOptions o;
  o.pipeStdout = true;
  Process p = Process::Start({"ls", "/proc/self/fd"}, o);
  ASSERT_TRUE(p.Started());
  std::optional<std::string> out = p.ReadStdoutToEnd(10s);
  ::close(77);
  ::close(fd);
  ASSERT_TRUE(out);
  // ls itself holds one more for the folder it lists.
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(std::stoi(line), 3) << "descriptor " << line << " was inherited";
}

TEST(Process, DetachedChildHasItsOwnSessionAndNullStdio) {
  test::TempDir dir;
  const std::string out = dir.File("out");
  const std::string script = dir.File("probe.sh");
  WriteScript(script,
              "in=$(readlink /proc/$$/fd/0)\n"
              "out=$(readlink /proc/$$/fd/1)\n"
              "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
              "printf '%s\\n%s\\n%s\\n%s\\n' \"$in\" \"$out\" \"$sid\" $$ > \"$1.tmp\"\n"
              "mv \"$1.tmp\" \"$1\"\n");
  SpawnOptions o;
  o.detached = true;
  Process p = Process::Start({script, out}, o);
  ASSERT_TRUE(p.Started());
  ASSERT_TRUE(WaitForFile(out, 10s));
  std::istringstream lines(ReadFile(out));
  std::string in, stdoutPath, session, pid;
  std::getline(lines, in);
  std::getline(lines, stdoutPath);
  std::getline(lines, session);
  std::getline(lines, pid);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(stdoutPath, "/dev/null");
  EXPECT_EQ(session, pid) << "the child leads a session of its own";
  EXPECT_NE(session, std::to_string(::getsid(0)));
  // Collected in the background: its status is there and no zombie stays.
  EXPECT_EQ(WaitProcess(p.Pid(), 10s), 0);
  EXPECT_NE(::access(("/proc/" + std::to_string(p.Pid())).c_str(), F_OK), 0) << "a zombie stayed";
}

TEST(Process, PipesCarryInputAndOutputAndADeadReaderRaisesNoSignal) {
  SpawnOptions o;
  o.pipeStdin = o.pipeStdout = true;
  Process cat = Process::Start({"cat"}, o);
  ASSERT_TRUE(cat.Started());
  ASSERT_TRUE(cat.WriteStdin("one\ntwo\n"));
  std::string got;
  while (got.size() < 8 && cat.ReadStdout(got, 10s) == ReadStatus::kData) {
  }
  EXPECT_EQ(got, "one\ntwo\n");
  cat.CloseStdin();
  EXPECT_EQ(cat.ReadStdout(got, 10s), ReadStatus::kEndOfFile);
  EXPECT_EQ(WaitProcess(cat.Pid(), 10s), 0);

  Process quitter = Process::Start({"true"}, o);
  ASSERT_TRUE(quitter.Started());
  ASSERT_TRUE(WaitProcess(quitter.Pid(), 10s));
  // The reader is gone: a failed write, not SIGPIPE ending the test.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(quitter.WriteStdin(big));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, WaitTimesOutAndEndProcessUsesTermThenKill) {
  Process sleeper = Process::Start({"sleep", "30"});
  ASSERT_TRUE(sleeper.Started());
  EXPECT_FALSE(WaitProcess(sleeper.Pid(), 100ms));
  EXPECT_TRUE(ProcessRunning(sleeper.Pid()));
  EXPECT_TRUE(EndProcess(sleeper.Pid(), 5s));
  EXPECT_EQ(WaitProcess(sleeper.Pid(), 0ms), 128 + SIGTERM);
  EXPECT_FALSE(ProcessRunning(sleeper.Pid()));

  // One that ignores SIGTERM is killed after the grace, with the helpers of
  // its group: its helper (which inherits the ignored SIGTERM) would outlive
  // the wait below by far if the group were not killed.
  test::TempDir dir;
  const std::string ready = dir.File("trapped");
  SpawnOptions detached;
  detached.detached = true;
  Process stubborn = Process::Start({"sh", "-c", "trap '' TERM; sleep 300 & : > \"$0\"; wait", ready}, detached);
  ASSERT_TRUE(stubborn.Started());
  ASSERT_TRUE(WaitForFile(ready, 10s));  // the trap and the helper are in place
  EXPECT_EQ(LiveMembersOfGroup(stubborn.Pid()), 2);
  EXPECT_TRUE(EndProcess(stubborn.Pid(), 300ms));
  EXPECT_EQ(WaitProcess(stubborn.Pid(), 0ms), 128 + SIGKILL);
  EXPECT_TRUE(GroupEnds(stubborn.Pid(), 10s)) << "a process of the group survived";
}

TEST(Process, ChildGetsDefaultSignalsWhateverWeBlock) {
  // The program blocks signals on threads that wait for them; a browser it
  // starts must still end on SIGTERM.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &previous);
  Process sleeper = Process::Start({"sleep", "30"});
  sigaction(SIGTERM, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(sleeper.Started());
  EXPECT_TRUE(EndProcess(sleeper.Pid(), 5s));
  EXPECT_EQ(WaitProcess(sleeper.Pid(), 0ms), 128 + SIGTERM);
}

TEST(Process, StartFailuresAreReportedAndUnknownPidsLeftAlone) {
  test::TempDir dir;
  const std::string plain = dir.File("not-executable");
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
  } cases[] = {{{}}, {{""}}, {{dir.File("missing")}}, {{plain}}, {{"no-such-program-here-at-all"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv[0]);
    std::string error;
    Process p = Process::Start(c.argv, {}, &error);
    EXPECT_FALSE(p.Started());
    EXPECT_FALSE(error.empty());
  }
  EXPECT_FALSE(EndProcess(::getpid()));
  EXPECT_FALSE(WaitProcess(1, 0ms));
}

TEST(Process, FindExecutableLooksOnPathOnlyForBareNames) {
  test::TempDir dir;
  WriteScript(dir.File("tool"), "exit 0\n");
  std::ofstream(dir.File("data")) << "x";
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", ("/nonexistent::" + dir.Path()).c_str(), 1);
  EXPECT_EQ(FindExecutable("tool"), dir.File("tool"));
  EXPECT_EQ(FindExecutable("data"), "");
  EXPECT_EQ(FindExecutable("missing"), "");
  EXPECT_EQ(FindExecutable(dir.File("tool")), dir.File("tool"));
  EXPECT_EQ(FindExecutable(dir.File("data")), "");
  EXPECT_EQ(FindExecutable(""), "");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace ps5x::platform

namespace ps5x::platform {
namespace {

// The table of children is shared: threads that start, wait for and end
// children at once each get their own child's status.
TEST(Process, ManyThreadsStartWaitAndEndAtOnce) {
  constexpr int kThreads = 6, kRounds = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int r = 0; r < kRounds; ++r) {
        const int code = (t * kRounds + r) % 100;
        Process quick = Process::Start({"sh", "-c", "exit " + std::to_string(code)});
        Process slow = Process::Start({"sleep", "30"});
        if (!quick.Started() || !slow.Started()) {
          ++failures;
          continue;
        }
        if (WaitProcess(quick.Pid(), std::chrono::seconds(30)) != code) ++failures;
        if (!EndProcess(slow.Pid(), std::chrono::seconds(5))) ++failures;
        if (ProcessRunning(slow.Pid())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ps5x::platform
