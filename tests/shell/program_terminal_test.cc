// The program as a user meets it in a terminal: `ps5x -c` driven through a
// pseudo-terminal, and `ps5x --diagnose`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "config/preferences.h"
#include "shell/diagnose.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace ps5x::shell {
namespace {

using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vendor_.Route("/good/test.txt", test::Reply(200, "OK", "SUCCESS"));
    vendor_.Route("/bad/test.txt", test::Reply(200, "OK", "a captive portal"));
    ASSERT_EQ(system(("mkdir -p " + home_.Path() + "/cfg " + home_.Path() + "/run " + home_.Path() + "/prog").c_str()),
              0);
  }
  // The environment of a user with a terminal and no desktop.
  std::vector<std::string> Environment() const {
    return {"HOME=" + home_.Path(), "XDG_CONFIG_HOME=" + home_.Path() + "/cfg",
            "XDG_RUNTIME_DIR=" + home_.Path() + "/run", "PATH=/usr/bin:/bin", "TERM=dumb"};
  }
  std::string Settings() const {
    std::ifstream in(home_.Path() + "/cfg/pellar-scout/settings.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  test::LoopbackHttpServer vendor_;
  test::TempDir home_;
};

// Runs ps5x on a pseudo-terminal: types each input once its prompt text has
// appeared, answers the screen and the exit status.
struct TerminalRun {
  std::string screen;
  int status = -1;
};
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::vector<std::pair<std::string, std::string>>& dialogue) {
  TerminalRun run;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  size_t next = 0, searchedTo = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // the program has gone
      run.screen.append(buf, static_cast<size_t>(n));
    }
    if (next < dialogue.size()) {
      const size_t at = run.screen.find(dialogue[next].first, searchedTo);
      if (at != std::string::npos) {
        searchedTo = at + dialogue[next].first.size();
        const std::string& input = dialogue[next].second;
        (void)!write(master, input.data(), input.size());
        ++next;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST_F(ProgramTest, ConfigurationInATerminalEditsAndSavesTheSettings) {
  const TerminalRun run = RunOnTerminal(
      {PS5X_BINARY, "--folder", home_.Path() + "/prog", "--vendor", vendor_.Url("/good"), "-c"}, Environment(),
      {{"== Preferences ==", "2\n"},  // a corporate network
       {"> ", "3\n"},                 // use a proxy server
       {"[x] Use a proxy server", "4=proxy.example\n"},
       {"Address: proxy.example", "o\n"}});
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find("(*) A corporate network or other means"), std::string::npos) << run.screen;
  const std::string settings = Settings();
  EXPECT_NE(settings.find("\"proxyAddress\": \"proxy.example\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"useProxy\": 1"), std::string::npos);
  EXPECT_NE(settings.find("\"test2Success\": 1"), std::string::npos) << "the start-up check passed first";
}

TEST_F(ProgramTest, FailingConnectionCheckInATerminalAsksUntilCancelled) {
  const TerminalRun run = RunOnTerminal(
      {PS5X_BINARY, "--folder", home_.Path() + "/prog", "--vendor", vendor_.Url("/bad")}, Environment(),
      {{"== Preferences ==", "o\n"}, {"Connection test failed again.", ""}, {"== Preferences ==", "c\n"}});
  EXPECT_EQ(run.status, 0) << run.screen;
  EXPECT_NE(run.screen.find("Error: Connection test failed. A dialog will appear"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("Connection test failed again."), std::string::npos);
  EXPECT_EQ(run.screen.find("/html/launch.html"), std::string::npos) << "the program ended without opening";
  EXPECT_EQ(Settings().find("test2Success"), std::string::npos);
}

// Saved proxy values count only once a connection test has passed with
// them: until then a start, and --diagnose, keep the guessed settings (here
// no proxy). The saved proxy refuses every connection, so using it fails the
// test.
TEST_F(ProgramTest, SavedProxyCountsOnlyAfterAConnectionTestHasPassed) {
  const int refused = socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(refused, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(refused, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  struct Case {
    const char* name;
    int test2Success;
    bool proxyUsed;
  };
  const Case cases[] = {{"no test passed yet", 0, false}, {"a test passed before", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(system(("mkdir -p " + home_.Path() + "/cfg/pellar-scout").c_str()), 0);
    std::ofstream(home_.Path() + "/cfg/pellar-scout/settings.json")
        << R"({"Software\\Pellar Labs\\Settings": {"useModem": 0, "useNetwork": 1, "useProxy": 1,)"
        << R"( "proxyAddress": "127.0.0.1", "proxyPort": ")" << port << R"(", "test2Success": )" << c.test2Success
        << "}}\n";
    const TerminalRun run =
        RunOnTerminal({PS5X_BINARY, "--vendor", vendor_.Url("/good"), "--diagnose"}, Environment(), {});
    const bool proxyShown = run.screen.find("> Proxy is set at 127.0.0.1, port " + port) != std::string::npos;
    EXPECT_EQ(proxyShown, c.proxyUsed) << run.screen;
    EXPECT_EQ(run.status, c.proxyUsed ? 1 : 0) << run.screen;
    EXPECT_EQ(run.screen.find("> Document authenticated") != std::string::npos, !c.proxyUsed);
  }
  close(refused);
}

TEST_F(ProgramTest, DiagnosePrintsEveryLineAndExitsByTheVerdict) {
  struct Case {
    const char* vendor;
    int status;
    const char* lastLine;
  };
  const Case cases[] = {{"/good", 0, "> Document authenticated"}, {"/bad", 1, "!!! Document failed authentification"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor);
    const TerminalRun run =
        RunOnTerminal({PS5X_BINARY, "--vendor", vendor_.Url(c.vendor), "--diagnose"}, Environment(), {});
    EXPECT_EQ(run.status, c.status) << run.screen;
    EXPECT_NE(run.screen.find(">>> Checking system configuration..."), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find(">>> Testing connection settings..."), std::string::npos);
    EXPECT_NE(run.screen.find(std::string(c.lastLine) + "\r\n"), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find("== Preferences =="), std::string::npos) << "no dialog";
  }
}

}  // namespace
}  // namespace ps5x::shell
