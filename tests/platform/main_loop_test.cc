// The main loop object (synchronised calls that fail loudly outside its
// run, Quit, exceptions of handlers), the single-instance lock, the signal
// pipe and the loopback listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/instance_lock.h"
#include "platform/message_loop.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/terminal_status.h"
#include "support/temp_dir.h"
#include "support/thread_probe.h"

namespace ps5x::platform {
namespace {

using namespace std::chrono_literals;

// What Synchronize did on another thread: "ran", or the error's text.
std::string SyncFromThread() {
  std::string result;
  std::thread t([&] {
    try {
      Synchronize([] {});
      result = "ran";
    } catch (const SynchronizeError& e) {
      result = e.what();
    }
  });
  t.join();
  return result;
}

TEST(MainLoopConcurrency, SynchronizeFailsBeforeTheLoopRunsAndAfterItStopped) {
  MainLoop loop;
  EXPECT_EQ(SyncFromThread(), "synchronised call made before the main loop runs");
  std::thread caller;
  MainQueue().Post([&] {
    // Inside Run: a call from another thread is served.
    caller = std::thread([&] {
      Synchronize([&] { EXPECT_TRUE(IsMainThread()); });
      loop.Quit(7);
    });
  });
  EXPECT_EQ(loop.Run(), 7);
  caller.join();
  loop.BeginClosing();  // still served while the owner shuts down
  std::atomic<bool> served{false};
  std::thread closing([&] {
    Synchronize([] {});
    served = true;
  });
  EXPECT_TRUE(loop.ServeUntil([&] { return served.load(); }, Clock::now() + 5s));
  closing.join();
  loop.Stop();
  EXPECT_EQ(SyncFromThread(), "synchronised call made after the main loop stopped");
}

TEST(MainLoopConcurrency, CallWaitingWhenTheLoopStopsFailsInsteadOfHanging) {
  MainLoop loop;
  MainQueue().Post([&] { loop.Quit(0); });
  loop.Run();
  loop.BeginClosing();
  std::string result;
  // The waiter's call is posted to the main queue (which wakes its waiter)
  // before the loop stops: Stop then finds it waiting.
  std::atomic<bool> posted{false};
  MainQueue().SetWakeHook([&] { posted = true; });
  std::thread waiter([&] {
    try {
      Synchronize([] { ADD_FAILURE() << "must not run after Stop"; });
      result = "ran";
    } catch (const SynchronizeError&) {
      result = "failed";
    }
  });
  const auto deadline = Clock::now() + 10s;
  while (!posted && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(posted) << "the call was never posted";
  loop.Stop();
  waiter.join();
  MainQueue().SetWakeHook({});
  EXPECT_EQ(result, "failed");
  MessageQueue::Current().ProcessMessages();  // the stale post does nothing
}

TEST(MainLoop, HandlerExceptionsGoToTheHandlerAndTheLoopGoesOn) {
  MainLoop loop;
  std::vector<std::string> caught;
  loop.SetExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      caught.push_back(ex.what());
    }
  });
  int ticks = 0;
  Timer t(
      [&] {
        if (++ticks == 1) throw std::runtime_error("first tick");
        loop.Quit(0);
      },
      10);
  t.SetEnabled(true);
  MainQueue().Post([] { throw std::logic_error("posted"); });
  EXPECT_EQ(loop.Run(), 0);
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(caught, (std::vector<std::string>{"posted", "first tick"}));
}

// The lock's folder may sit in the shared temporary folder: it is used only
// when it is this user's own private folder, and the lock file is never
// followed through a link. Each planted form is refused with its reason, and
// nothing is created where a link points.
TEST(InstanceLock, APlantedFolderOrLinkIsRefusedWithItsReason) {
  test::TempDir dir;
  const std::string base = dir.Path() + "/";
  std::filesystem::create_directories(base + "elsewhere");
  ::chmod((base + "elsewhere").c_str(), 0700);
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> plant;
    const char* reason;  // nullptr: acquired
  };
  const uid_t other = ::getuid() == 0 ? 65534 : ::getuid();
  const Case cases[] = {
      {"missing: made 0700", [](const std::string&) {}, nullptr},
      {"folder is a link",
       [&](const std::string& f) { std::filesystem::create_directory_symlink(base + "elsewhere", f); },
       "is not a folder (or is a symbolic link)"},
      {"folder open to others",
       [](const std::string& f) {
         std::filesystem::create_directory(f);
         ::chmod(f.c_str(), 0777);
       },
       "is open to other users"},
      {"lock file is a link",
       [&](const std::string& f) {
         std::filesystem::create_directory(f);
         ::chmod(f.c_str(), 0700);
         std::filesystem::create_symlink(base + "elsewhere/target", f + "/ps5xMain.lock");
       },
       "is a symbolic link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = base + "lock" + std::to_string(++n);
    c.plant(folder);
    InstanceLock lock;
    std::string why;
    const auto result = lock.Acquire(folder + "/ps5xMain.lock", &why);
    if (!c.reason) {
      EXPECT_EQ(result, InstanceLock::Result::kAcquired);
      EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all);
      continue;
    }
    EXPECT_EQ(result, InstanceLock::Result::kUnsafe);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_FALSE(std::filesystem::exists(base + "elsewhere/target")) << "nothing made where a link points";
  }
  if (other != ::getuid()) {  // as root: a folder of another user
    const std::string folder = base + "theirs";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
    InstanceLock lock;
    std::string why;
    EXPECT_EQ(lock.Acquire(folder + "/ps5xMain.lock", &why), InstanceLock::Result::kUnsafe);
    EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
  }
}

// The settings folder is private even when it already existed open.
TEST(PrivateFolders, AnExistingFolderIsMadePrivateItsParentsKeepTheirMode) {
  test::TempDir dir;
  const std::string parent = dir.Path() + "/config", folder = parent + "/pellar-scout";
  std::filesystem::create_directories(folder);
  ::chmod(parent.c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(CreatePrivateFolders(folder));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(parent).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
}

TEST(InstanceLock, HeldByAnotherUntilItsHolderEndsEvenByACrash) {
  const std::string folder = std::filesystem::temp_directory_path() / ("ps5x-lock-" + std::to_string(getpid()));
  const std::string path = folder + "/sub/ps5xMain.lock";
  std::filesystem::create_directories(folder);
  InstanceLock first;
  ASSERT_EQ(first.Acquire(path), InstanceLock::Result::kAcquired);
  InstanceLock second;
  EXPECT_EQ(second.Acquire(path), InstanceLock::Result::kHeldByOther);
  first.Release();
  // A holder that dies without releasing: the kernel drops the lock.
  const pid_t child = fork();
  if (child == 0) {
    InstanceLock held;
    _exit(held.Acquire(path) == InstanceLock::Result::kAcquired ? 0 : 1);  // no destructor runs
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(second.Acquire(path), InstanceLock::Result::kAcquired);
  EXPECT_EQ(std::filesystem::status(folder + "/sub").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::filesystem::remove_all(folder);
}

TEST(InstanceLock, DefaultPathFollowsXdgRuntimeDir) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(InstanceLock::DefaultPath("ps5xMain"), "/run/user/4242/pellar-scout/ps5xMain.lock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(
      InstanceLock::DefaultPath("ps5xMain").ends_with("/pellar-scout-" + std::to_string(getuid()) + "/ps5xMain.lock"));
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(SignalWatcherConcurrency, SignalsReachTheReceiverOnItsThread) {
  std::atomic<int> got{0};
  {
    SignalWatcher watcher({SIGHUP, SIGUSR1}, [&](int s) { got = s; });
    ::raise(SIGUSR1);
    const auto deadline = Clock::now() + 10s;
    while (got == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(got, SIGUSR1);
  }
  EXPECT_EQ(::signal(SIGHUP, SIG_DFL), SIG_DFL);  // the default is back
}

TEST(ListeningSocket, ListensOnLoopbackOnlyWithASystemPort) {
  ListeningSocket l;
  std::string error;
  ASSERT_TRUE(l.Open(0, &error)) << error;
  EXPECT_GT(l.Port(), 0);
  // Every listener of the port is bound to a loopback address.
  std::ifstream tcp("/proc/net/tcp");
  char hexPort[8];
  std::snprintf(hexPort, sizeof hexPort, ":%04X", l.Port());
  int listeners = 0;
  for (std::string line; std::getline(tcp, line);) {
    const size_t at = line.find(hexPort);
    if (at == std::string::npos || at > 20 || line.find(" 0A ") == std::string::npos) continue;
    ++listeners;
    EXPECT_NE(line.find("0100007F:"), std::string::npos) << line;  // 127.0.0.1
  }
  EXPECT_EQ(listeners, 1);
  // Shutdown comes while Accept waits for a client.
  const pid_t acceptor = test::ThisThread();
  std::thread stopper([&] {
    const auto deadline = Clock::now() + 10s;
    while (!test::BlockedInPoll(acceptor) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(test::BlockedInPoll(acceptor));
    l.Shutdown();
  });
  int code = 0;
  EXPECT_EQ(l.Accept(&code), -1);
  stopper.join();
}

// A client that connects and sends nothing is not handed out before one
// that connected after it and sent its request; it comes all the same, a
// while later.
TEST(ListeningSocket, AClientIsAcceptedOnceItHasSentOrAfterAWhileWithout) {
  ListeningSocket l;
  std::string error;
  ASSERT_TRUE(l.Open(0, &error)) << error;
  auto connectTo = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  const int silent = connectTo();
  const int talking = connectTo();
  ASSERT_EQ(::send(talking, "hello", 5, MSG_NOSIGNAL), 5);
  int code = 0;
  const int first = l.Accept(&code);
  ASSERT_GE(first, 0) << code;
  pollfd p{first, POLLIN, 0};
  char buf[16] = {};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(0, ::recv(first, buf, sizeof buf, 0)))), "hello");

  std::atomic<bool> accepted{false};
  std::thread stopper([&] {
    const auto deadline = Clock::now() + 20s;
    while (!accepted && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!accepted) l.Shutdown();
  });
  const int second = l.Accept(&code);
  accepted = true;
  stopper.join();
  EXPECT_GE(second, 0);
  for (int fd : {silent, talking, first, second})
    if (fd >= 0) ::close(fd);
}

TEST(TerminalStatusLine, LogLinesScrollAboveTheStatusLineOnATerminalOnly) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  FILE* terminal = std::fopen(::ptsname(master), "w");
  ASSERT_NE(terminal, nullptr);
  {
    TerminalStatusLine line(terminal);
    EXPECT_TRUE(line.IsTerminal());
    line.SetStatus("Pending: 0");
    line.WriteLine("a log line");
  }  // the destructor erases the status line
  std::fclose(terminal);
  // With the terminal's only other end closed, the master reads what was
  // written and then fails (EIO): read to that end, within a deadline.
  std::string seen;
  char buf[256];
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{master, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, size_t(n));
  }
  ::close(master);
  // The terminal turns LF into CR LF on output.
  EXPECT_EQ(seen, "\r\x1b[KPending: 0\r\x1b[Ka log line\r\nPending: 0\r\x1b[K");

  FILE* file = std::tmpfile();
  TerminalStatusLine plain(file);
  EXPECT_FALSE(plain.IsTerminal());
  plain.SetStatus("Pending: 0");
  plain.WriteLine("only this");
  std::rewind(file);
  ASSERT_NE(std::fgets(buf, sizeof buf, file), nullptr);
  EXPECT_STREQ(buf, "only this\n");
  std::fclose(file);
}

}  // namespace
}  // namespace ps5x::platform
