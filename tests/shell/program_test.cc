// The real ps5x program in a temporary program folder, talked to on
// 127.0.0.1: start-up, the launch URL, the browser launch, a second start,
// signals, a page's SHUTDOWN, the proxy hand-over, a crashed instance, and
// the executable swap across three processes.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/socket.h"
#include "server/server_fixture.h"
#include "shell/application.h"
#include "signing/signature.h"
#include "support/loopback_http_server.h"
#include "support/tinyproxy.h"

namespace ps5x::shell {
namespace {

using namespace std::chrono_literals;
using server::testing::Connect;
using server::testing::Exchange;
using server::testing::ReadToEnd;
using server::testing::TempFolder;

// The deadline for a start, an answer or an end of the program (the
// sanitizer build of a 50 MB executable starts slowly on a loaded machine);
// a run that passes never waits for it.
constexpr auto kLimit = 60s;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reads from fd until text has arrived, the peer closes or kLimit passes.
std::string ReadUntil(int fd, const std::string& text) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + kLimit;
  char buf[4096];
  while (out.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// True once pid has ended (gone, or a zombie waiting for its reaper).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A program folder with pages, a private runtime, configuration and home
// folder, a "browser" that records the address it is opened on, with the id
// of the process that started it, and a vendor whose test document passes
// the start-up connection check.
class Program : public ::testing::Test {
 protected:
  TempFolder root;  // ends with "/"
  test::LoopbackHttpServer vendor;
  std::string folder = root.path() + "prog/";
  std::vector<std::string> env;
  std::deque<platform::Process> started;  // references stay valid as it grows

  void SetUp() override {
    for (const char* v : {"/v/test.txt", "/swap/test.txt"}) vendor.Route(v, test::Reply(200, "OK", "SUCCESS"));
    for (const char* d : {"prog", "run", "config", "home"}) std::filesystem::create_directories(root.path() + d);
    root.WriteFile("browser.sh", "#!/bin/sh\necho \"$PPID $1\" >> \"" + root.path() + "browser.log\"\n");
    ::chmod((root.path() + "browser.sh").c_str(), 0755);
    env = {"XDG_RUNTIME_DIR=" + root.path() + "run", "XDG_CONFIG_HOME=" + root.path() + "config",
           "HOME=" + root.path() + "home", "BROWSER=" + root.path() + "browser.sh", "DISPLAY="};
    root.AddEntries("prog/html.pak", {{"launch.html", "<title>Pellar Scout</title>"},
                                      {"slow.htm",
                                       "<PELLARSCRIPT>\r\nOutput \"begun\";\r\nSLEEP 1500;\r\nOutput \"ended\";\r\n"
                                       "</PELLARSCRIPT>"},
                                      {"bye.htm", "<PELLARSCRIPT>\r\nOutput \"bye\";\r\nSHUTDOWN;\r\n</PELLARSCRIPT>"},
                                      {"env.htm",
                                       "<PELLARSCRIPT>\r\nOutput ps5xupdate;\r\nOutput Socket.ProxyHost + \"|\" + "
                                       "Socket.ProxyPort + \"|\" + Socket.ProxyUsername + \"|\" + "
                                       "Socket.ProxyPassword;\r\n</PELLARSCRIPT>"}});
  }

  void TearDown() override {
    for (auto& p : started)
      if (p.Started()) platform::EndProcess(p.Pid(), 3s);
  }

  // Starts ps5x (with its standard output piped); args after the folder.
  // Without a --vendor of its own it gets the test vendor, so its start-up
  // connection check passes.
  platform::Process& Start(std::vector<std::string> args = {}, const std::string& binary = PS5X_BINARY) {
    std::vector<std::string> argv{binary, "--folder", folder};
    if (std::find(args.begin(), args.end(), "--vendor") == args.end()) {
      argv.push_back("--vendor");
      argv.push_back(vendor.Url("/v"));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions options;
    options.pipeStdout = true;
    options.environment = env;
    started.push_back(platform::Process::Start(argv, options));
    return started.back();
  }

  // The launch URL line, read from the program's standard output.
  static std::string LaunchLine(platform::Process& p) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
      if (p.ReadStdout(out, 500ms) == platform::ReadStatus::kEndOfFile) break;
    return out.substr(0, out.find('\n'));
  }
  static uint16_t PortOf(const std::string& url) {
    return uint16_t(std::stoi(url.substr(std::string("http://localhost:").size())));
  }
  // A GET of path with the run's key from the launch address url, as the
  // browser sends it once the launch page has set its cookie.
  static std::string Get(const std::string& url, const std::string& path) {
    const std::string key = url.substr(url.find("?key=") + 5);
    return Exchange(PortOf(url),
                    {"GET /" + path + " HTTP/1.0\r\nHost: localhost\r\nCookie: ps5xkey=" + key + "\r\n\r\n"});
  }
  std::vector<std::string> BrowserLog() { return ReadLines(root.path() + "browser.log"); }
};

TEST_F(Program, PrintsTheLaunchUrlOpensTheBrowserAndEndsWithZeroOnSigtermWhilePagesRun) {
  root.WriteFile("prog/running.on", "");
  platform::Process& p = Start();
  const std::string url = LaunchLine(p);
  // The launch address carries the run's key; the launch page, asked for
  // with it, sets the key's cookie; without the key nothing is served.
  ASSERT_TRUE(url.starts_with("http://localhost:") && url.find("/html/launch.html?key=") != std::string::npos) << url;
  EXPECT_EQ(url.size() - url.find("?key=") - 5, 32u) << url;
  const uint16_t port = PortOf(url);
  const std::string launch =
      Exchange(port, {"GET " + url.substr(url.find("/html/")) + " HTTP/1.0\r\nHost: localhost\r\n\r\n"});
  EXPECT_TRUE(launch.ends_with("\n\r\n<title>Pellar Scout</title>\r\n")) << launch;
  EXPECT_NE(launch.find("\nSet-Cookie: ps5xkey=" + url.substr(url.find("?key=") + 5) + "; HttpOnly"),
            std::string::npos);
  EXPECT_TRUE(Exchange(port, {"GET /html/slow.htm HTTP/1.0\r\nHost: localhost\r\n\r\n"})
                  .starts_with("HTTP/1.0 403 Forbidden\n"));
  ASSERT_TRUE(WaitFor([&] { return !BrowserLog().empty(); }));
  EXPECT_EQ(BrowserLog()[0], std::to_string(p.Pid()) + " " + url);

  // Pages running (each has sent its first line), then SIGTERM: the program
  // closes in order, status 0.
  std::vector<int> pages;
  std::vector<std::string> results(3);
  const std::string request =
      "GET /html/slow.htm HTTP/1.0\r\nHost: localhost\r\nCookie: ps5xkey=" + url.substr(url.find("?key=") + 5) +
      "\r\n\r\n";
  for (size_t i = 0; i < results.size(); ++i) {
    pages.push_back(Connect(port));
    ASSERT_GE(pages.back(), 0);
    ::send(pages.back(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    results[i] = ReadUntil(pages[i], "begun\r\n");
    EXPECT_NE(results[i].find("begun\r\n"), std::string::npos) << "page " << i << " did not start: " << results[i];
  }
  ::kill(p.Pid(), SIGTERM);
  const auto status = platform::WaitProcess(p.Pid(), kLimit);
  for (size_t i = 0; i < pages.size(); ++i) {
    results[i] += ReadToEnd(pages[i]);
    ::close(pages[i]);
  }
  ASSERT_TRUE(status.has_value()) << "the program did not end";
  EXPECT_EQ(*status, 0);
  for (const auto& r : results) EXPECT_TRUE(r.starts_with("HTTP/1.0 200 OK\n")) << r;
  EXPECT_FALSE(std::filesystem::exists(folder + "running.on"));
  // The lock went with it: the next start runs.
  platform::Process& next = Start();
  EXPECT_TRUE(LaunchLine(next).starts_with("http://localhost:"));
}

TEST_F(Program, SecondStartAndSighupReopenTheInterfaceOfTheFirst) {
  root.WriteFile("prog/relaunch.on", "");  // left by a crashed run: deleted at start
  platform::Process& first = Start();
  const std::string url = LaunchLine(first);
  ASSERT_FALSE(url.empty());
  // The leftover is gone before the interface opens (the launch line comes
  // after that), so the relaunch timer can never reopen the interface for it.
  EXPECT_FALSE(std::filesystem::exists(folder + "relaunch.on")) << "the leftover relaunch.on was not deleted at start";
  ASSERT_TRUE(WaitFor([&] { return BrowserLog().size() == 1; }));

  platform::Process& second = Start();
  const auto status = platform::WaitProcess(second.Pid(), kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(WaitFor([&] { return BrowserLog().size() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(folder + "relaunch.on"); }));
  EXPECT_EQ(BrowserLog()[1], std::to_string(first.Pid()) + " " + url);

  ::kill(first.Pid(), SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return BrowserLog().size() == 3; }));
  EXPECT_TRUE(platform::ProcessRunning(first.Pid()));
}

// A storm of Restart and Configuration signals: each action is queued once
// and never runs inside itself, so the program keeps serving, reopens its
// interface a bounded number of times (not once per signal) and still ends
// cleanly. Without a terminal or a display, Configuration cannot show its
// dialog and leaves the program running.
TEST_F(Program, AThousandRestartAndConfigurationSignalsLeaveTheProgramServing) {
  platform::Process& p = Start();
  const std::string url = LaunchLine(p);
  ASSERT_FALSE(url.empty());
  ASSERT_TRUE(WaitFor([&] { return BrowserLog().size() == 1; }));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(::kill(p.Pid(), SIGHUP), 0) << i;
    ASSERT_EQ(::kill(p.Pid(), SIGUSR1), 0) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return BrowserLog().size() >= 2; })) << "the restart took effect";
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(folder + "relaunch.on"); }));
  const std::string r = Get(url, "html/launch.html");
  EXPECT_NE(r.find("<title>Pellar Scout</title>"), std::string::npos) << r;
  EXPECT_TRUE(platform::ProcessRunning(p.Pid()));
  EXPECT_LE(BrowserLog().size(), 4u) << "restarts coalesced";
  ::kill(p.Pid(), SIGTERM);
  EXPECT_EQ(platform::WaitProcess(p.Pid(), kLimit), 0);
}

TEST_F(Program, ShutdownFromAPageClosesTheProgram) {
  platform::Process& p = Start();
  EXPECT_NE(Get(LaunchLine(p), "html/bye.htm").find("bye\r\n"), std::string::npos);
  const auto status = platform::WaitProcess(p.Pid(), kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// The saved settings count once a connection test has passed
// ("test2Success"); the start-up check then runs through the saved proxy, so
// the proxy here is a real one.
TEST_F(Program, ProxySettingsAndTheVendorsUpdateSourceReachPageMachines) {
  test::TinyproxyProcess proxy;
  const std::string port = std::to_string(proxy.Port());
  struct Case {
    std::string settings;
    std::string want;
  };
  const Case cases[] = {
      {R"({"Software\\Pellar Labs\\Settings": {"test2Success": 1, "useNetwork": 1, "useModem": 0,
          "useProxy": 1, "proxyAddress": "127.0.0.1", "proxyPort": ")" +
           port + R"(",
          "useProxyAuthentification": 0, "proxyUsername": "ann"}})",
       "127.0.0.1|" + port + "||"},
      {R"({"Software\\Pellar Labs\\Settings": {"test2Success": 1, "useProxy": 0, "proxyAddress": "127.0.0.1",
          "proxyPort": ")" +
           port + R"(", "useProxyAuthentification": 1, "proxyUsername": "ann"}})",
       "|||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    root.WriteFile("config/pellar-scout/settings.json", c.settings);
    platform::Process& p = Start();
    const std::string r = Get(LaunchLine(p), "html/env.htm");
    EXPECT_NE(r.find("\n\r\n" + vendor.Url("/v/update/") + "\r\n" + c.want + "\r\n"), std::string::npos) << r;
    ::kill(p.Pid(), SIGTERM);
    ASSERT_TRUE(platform::WaitProcess(p.Pid(), kLimit).has_value());
  }
}

TEST_F(Program, CrashedInstanceNeverBlocksTheNextStart) {
  platform::Process& p = Start();
  ASSERT_FALSE(LaunchLine(p).empty());
  ::kill(p.Pid(), SIGKILL);
  ASSERT_TRUE(platform::WaitProcess(p.Pid(), kLimit).has_value());
  platform::Process& next = Start();
  EXPECT_TRUE(LaunchLine(next).starts_with("http://localhost:"));
}

TEST_F(Program, CommandLineAnswersWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, 0, "Pellar Scout Version 2.12\n"},
      {{"--help"}, 0, "Usage: ps5x [--folder DIR] [--vendor URL] [-c] [--help] [--version]"},
      {{"--bogus"}, 2, ""},
      {{"--folder"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{PS5X_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    platform::SpawnOptions options;
    options.pipeStdout = true;
    options.quietStderr = true;
    options.environment = env;
    platform::Process p = platform::Process::Start(argv, options);
    const auto out = p.ReadStdoutToEnd(kLimit);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->starts_with(c.out)) << *out;
    if (c.out.empty()) {
      EXPECT_EQ(*out, "");
    }
    EXPECT_EQ(platform::WaitProcess(p.Pid(), kLimit), c.status);
  }
}

TEST_F(Program, ConfigureWithoutADialogEndsWithoutOpeningTheServer) {
  platform::Process& p = Start({"-c"});
  const auto status = platform::WaitProcess(p.Pid(), kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(BrowserLog().empty());
}

// The executable swap: a signed "ps5x.new" beside a copied "ps5x" is
// installed through "ps5xUpdated" by three processes; the arguments (here
// --vendor) hold across it, and the process that ends up running is the new
// file. The new file arrives as a download does, without the execute bit:
// the verified file is made 0755 before it is started and installed.
TEST_F(Program, SwapInstallsTheNewExecutableThroughThreeProcesses) {
  const std::string exe = folder + "ps5x";
  std::filesystem::copy_file(PS5X_BINARY, exe);
  std::filesystem::copy_file(PS5X_BINARY, folder + "ps5x.new");
  {
    std::ofstream mark(folder + "ps5x.new", std::ios::app | std::ios::binary);
    mark << "NEW-BUILD-MARK";  // bytes after the ELF image: still runs
  }
  ::chmod((folder + "ps5x.new").c_str(), 0644);
  const auto newSize = std::filesystem::file_size(folder + "ps5x.new");
  const signing::KeyPair key = signing::GenerateKeyPair();
  {
    std::ifstream in(folder + "ps5x.new", std::ios::binary);
    std::string bytes(newSize, '\0');  // tens of MB: read at once, not byte by byte
    in.read(bytes.data(), std::streamsize(bytes.size()));
    root.WriteFile("prog/ps5x.new.sig", signing::SignManifest(key.seed, {"ps5x", "2.13", signing::Sha256Hex(bytes)}));
  }
  root.WriteFile("config/pellar-scout/settings.json", R"({"Software\\Pellar Labs\\Pellar Scout": {"updateKey": ")" +
                                                          signing::ToHex(key.publicKey.data(), key.publicKey.size()) +
                                                          "\"}}");

  // A: renames and starts "ps5xUpdated", then ends at once.
  platform::Process& a = Start({"--vendor", vendor.Url("/swap")}, exe);
  const auto statusA = platform::WaitProcess(a.Pid(), kLimit);
  ASSERT_TRUE(statusA.has_value());
  EXPECT_EQ(*statusA, 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "ps5x.new"));

  // B waits 5 s, installs and starts "ps5x"; C cleans up and opens the browser.
  ASSERT_TRUE(WaitFor([&] { return !BrowserLog().empty(); }));
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(folder + "ps5xUpdated"); }));
  EXPECT_FALSE(std::filesystem::exists(folder + "updated.on"));
  EXPECT_EQ(std::filesystem::file_size(exe), newSize);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const std::string line = BrowserLog()[0];
  const pid_t c = pid_t(std::stol(line.substr(0, line.find(' '))));
  const std::string url = line.substr(line.find(' ') + 1);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(c) + "/exe").string(), exe);
  const std::string r = Get(url, "html/env.htm");
  EXPECT_NE(r.find(vendor.Url("/swap/update/")), std::string::npos) << r;
  ::kill(c, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return Ended(c); }));
  if (!Ended(c)) ::kill(c, SIGKILL);
}

// A server that cannot be opened (here the port named by --port is taken):
// the program says why on standard error and ends with a failure, without
// printing an address or opening the browser.
TEST_F(Program, ServerThatCannotBeOpenedSaysWhyAndEndsWithAFailure) {
  platform::ListeningSocket taken;
  std::string error;
  ASSERT_TRUE(taken.Open(0, &error)) << error;
  const std::string port = std::to_string(taken.Port());
  // Standard error joins standard output, to be read through its pipe.
  const std::vector<std::string> argv{"/bin/sh", "-c",       "exec \"$0\" \"$@\" 2>&1", PS5X_BINARY, "--folder",
                                      folder,    "--vendor", vendor.Url("/v"),          "--port",    port};
  platform::SpawnOptions options;
  options.pipeStdout = true;
  options.environment = env;
  started.push_back(platform::Process::Start(argv, options));
  platform::Process& p = started.back();
  const auto out = p.ReadStdoutToEnd(30s);
  ASSERT_TRUE(out.has_value()) << "the program ran on without an address";
  EXPECT_NE(out->find("ps5x: the local server could not be opened on port " + port + ": Address already in use\n"),
            std::string::npos)
      << *out;
  EXPECT_EQ(out->find("http://localhost:"), std::string::npos) << *out;
  EXPECT_EQ(platform::WaitProcess(p.Pid(), 10s), kServerFailedStatus);
  EXPECT_TRUE(BrowserLog().empty());
}

}  // namespace
}  // namespace ps5x::shell
