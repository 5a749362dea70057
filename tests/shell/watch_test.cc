// Watched searches in the real program: ps5x runs a saved search that is
// watched on its timer (an hour of the intervals shortened with
// --watch-hour) against the demo world; a posting added to the world
// between two runs is counted on the History page, marked "new" on the
// search's results page, and announced by a desktop notification, whose
// click opens that page in the browser. The notification service is the
// test's own, on a private session bus (the outer test runs the inner ones
// under dbus-run-session). Without a reachable bus the program shows
// nothing and goes on: the count and the marks are the same.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "server/server_fixture.h"
#include "shell/search_watcher.h"
#include "support/notification_server.h"
#include "support/required_tool.h"
#include "support/temp_dir.h"

namespace ps5x::shell {
namespace {

using namespace std::chrono_literals;
using platform::Process;
using server::testing::Exchange;

// Deadline for each condition (a sanitizer build on a loaded machine starts
// slowly); a passing run never waits for it.
constexpr auto kLimit = 90s;
constexpr char kInnerVariable[] = "PS5X_WATCH_INNER";

bool Inner() { return std::getenv(kInnerVariable) != nullptr; }

bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string FirstLine(Process& p) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
    if (p.ReadStdout(out, 500ms) == platform::ReadStatus::kEndOfFile) break;
  return out.substr(0, out.find('\n'));
}

uint16_t PortOf(const std::string& url) { return uint16_t(std::stoi(url.substr(url.rfind(':') + 1))); }

void RunTool(const std::vector<std::string>& argv) {
  Process p = Process::Start(argv, {});
  ASSERT_TRUE(p.Started()) << argv[0];
  ASSERT_EQ(platform::WaitProcess(p.Pid(), kLimit), 0) << argv[0];
}

// Only a background run's own message becomes news, and its page only when
// it is one of the program's own pages.
TEST(Watch, NewsIsReadOnlyFromTheRunsOwnMessage) {
  struct Case {
    std::string message;
    std::optional<std::string> text;  // WatchNewsText, or no news
  };
  const Case cases[] = {
      {"watch\t3\tclerk\tYork\t/html/results.htm?watch=2", "3 new jobs for clerk in York"},
      {"watch\t1\tbaker\tany place\t/html/results.htm?watch=0", "1 new job for baker in any place"},
      {"watch\t0\tclerk\tYork\t/html/results.htm?watch=2", std::nullopt},
      {"watch\t3\tclerk\tYork\thttp://elsewhere.invalid/", std::nullopt},
      {"watch\t3\tclerk\tYork\t/html//elsewhere.invalid/", std::nullopt},
      {"watch\t3\tclerk\tYork", std::nullopt},
      {"While deadlock broken > WHILE", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto news = ParseWatchNews(c.message);
    ASSERT_EQ(news.has_value(), c.text.has_value());
    if (news) {
      EXPECT_EQ(WatchNewsText(*news), *c.text);
    }
  }
  EXPECT_EQ(WatchCheckMs(kWatchHourSeconds), kWatchCheckMs);
  EXPECT_EQ(WatchCheckMs(2), kWatchMinCheckMs);
}

TEST(Watch, OnAPrivateSessionBus) {
  if (Inner()) GTEST_SKIP() << "the inner run";
  PS5X_NEED_TOOL(!platform::FindExecutable("dbus-run-session").empty(), "dbus-run-session");
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  platform::SpawnOptions o;
  o.pipeStdout = true;
  o.environment = {std::string(kInnerVariable) + "=1", "DBUS_SESSION_BUS_ADDRESS="};
  Process run = Process::Start({"dbus-run-session", "--", self, "--gtest_filter=WatchInner.*"}, o);
  ASSERT_TRUE(run.Started());
  std::optional<std::string> out = run.ReadStdoutToEnd(300s);
  ASSERT_TRUE(out) << "the inner run did not end";
  EXPECT_EQ(platform::WaitProcess(run.Pid(), 30s), 0) << *out;
  EXPECT_NE(out->find("[  PASSED  ] 2 tests"), std::string::npos) << *out;
  EXPECT_EQ(out->find("SKIPPED"), std::string::npos) << *out;
}

// The demo world, the program's folder with the shipped content and a saved
// search for "clerk" in York watched every hour, and the test's
// notification service on the bus of dbus-run-session.
class WatchInner : public ::testing::Test {
 protected:
  test::TempDir root;
  std::string folder = root.Path() + "/prog/";
  std::deque<Process> started;
  std::string demo;
  std::string launch;

  void SetUp() override {
    if (!Inner()) GTEST_SKIP() << "runs under dbus-run-session from Watch.OnAPrivateSessionBus";
    for (const char* d : {"prog", "run", "config", "home", "user"})
      std::filesystem::create_directories(root.Path() + "/" + d);
    ::chmod((root.Path() + "/run").c_str(), 0700);
    for (const char* archive : {"html", "ws", "res", "images"})
      RunTool(
          {PS5X_PAK_BINARY, "pack", std::string(PS5X_SOURCE_DIR) + "/content/" + archive, folder + archive + ".pak"});
    std::ifstream shipped(std::string(PS5X_SOURCE_DIR) + "/content/res/resource");
    std::string sources;
    for (std::string line; std::getline(shipped, line);)
      sources += (line.ends_with(".on=0") ? line.substr(0, line.size() - 1) + "1" : line) + "\r\n";
    test::WriteFile(root.Path() + "/user/sources", sources);
    test::WriteFile(root.Path() + "/user/history",
                    "history[0].what=clerk\r\nhistory[0].where=York\r\nhistory[0].saved=2024-06-30 10:00\r\n"
                    "history[0].watch=1\r\n");
    RunTool({PS5X_PAK_BINARY, "pack", root.Path() + "/user", folder + "user.pak"});
    test::WriteFile(root.Path() + "/browser.sh", "#!/bin/sh\necho \"$1\" >> \"" + root.Path() + "/browser.log\"\n");
    ::chmod((root.Path() + "/browser.sh").c_str(), 0755);

    platform::SpawnOptions o;
    o.pipeStdout = true;
    started.push_back(Process::Start({PS5X_DEMO_BINARY, "--delay", "0", "--control"}, o));
    demo = FirstLine(started.back());
    ASSERT_TRUE(demo.starts_with("http://127.0.0.1:")) << demo;
  }

  void TearDown() override {
    for (auto& p : started)
      if (p.Started()) platform::EndProcess(p.Pid(), 5s);
  }

  // Starts ps5x with the session bus at busAddress; an hour of its
  // intervals lasts two seconds.
  void StartProgram(const std::string& busAddress) {
    platform::SpawnOptions o;
    o.pipeStdout = true;
    o.environment = {"XDG_RUNTIME_DIR=" + root.Path() + "/run",
                     "XDG_CONFIG_HOME=" + root.Path() + "/config",
                     "HOME=" + root.Path() + "/home",
                     "BROWSER=" + root.Path() + "/browser.sh",
                     "DISPLAY=",
                     "DBUS_SESSION_BUS_ADDRESS=" + busAddress};
    started.push_back(Process::Start({PS5X_BINARY, "--folder", folder, "--vendor", demo, "--watch-hour", "2"}, o));
    launch = FirstLine(started.back());
    ASSERT_TRUE(launch.starts_with("http://localhost:")) << launch;
  }

  std::string Get(const std::string& path) {
    const std::string key = launch.substr(launch.find("?key=") + 5);
    return Exchange(PortOf(launch.substr(0, launch.find("/html/"))),
                    {"GET " + path + " HTTP/1.0\r\nHost: localhost\r\nCookie: ps5xkey=" + key + "\r\n\r\n"});
  }
  bool HistoryHas(const std::string& text) { return Get("/html/history.htm").find(text) != std::string::npos; }

  void AddPosting() {
    const std::string body =
        "title=Night+Clerk&company=Harbour+Lights&place=York&category=Office&date=2024-06-30&sources=a,rss";
    const std::string answer = Exchange(PortOf(demo), {"POST /control/postings HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                                       "Content-Length: " +
                                                       std::to_string(body.size()) + "\r\n\r\n" + body});
    ASSERT_NE(answer.find(" 200 "), std::string::npos) << answer;
  }

  // The first run learns what is there; after a posting is added, a later
  // run counts it once (it is on two boards); the results page opened for
  // the search marks its two rows, once.
  void WatchUntilOneNew() {
    ASSERT_TRUE(WaitFor([&] { return HistoryHas("id=\"new-0\">0 new</span>"); })) << Get("/html/history.htm");
    AddPosting();
    ASSERT_TRUE(WaitFor([&] { return HistoryHas("watch=0\">1 new</a>"); })) << Get("/html/history.htm");
  }
  void ResultsMarkTheNewPostingOnce() {
    const std::string page = Get("/html/results.htm?watch=0");
    size_t marked = 0;
    for (size_t at = page.find("<div class=\"job new\""); at != std::string::npos;
         at = page.find("<div class=\"job new\"", at + 1)) {
      ++marked;
      EXPECT_NE(page.substr(at, page.find("</div>", at) - at).find("Night Clerk"), std::string::npos);
    }
    EXPECT_EQ(marked, 2u) << page;
    EXPECT_EQ(Get("/html/results.htm?watch=0").find("job new"), std::string::npos) << "marked after a look";
    EXPECT_TRUE(HistoryHas("id=\"new-0\">0 new</span>"));
  }
  std::string BrowserLog() {
    std::ifstream in(root.Path() + "/browser.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(WatchInner, NewPostingIsCountedMarkedAndNotifiedAndTheClickOpensItsResults) {
  test::NotificationServer service;
  ASSERT_TRUE(service.Ready()) << service.Error();
  StartProgram(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  WatchUntilOneNew();
  ASSERT_TRUE(WaitFor([&] { return !service.Received().empty(); }));
  const auto shown = service.Received();
  ASSERT_EQ(shown.size(), 1u) << "the first run, which only learns, notified too";
  EXPECT_EQ(shown[0].summary, "1 new job for clerk in York");
  EXPECT_EQ(shown[0].app, "Pellar Scout");
  EXPECT_NE(std::find(shown[0].actions.begin(), shown[0].actions.end(), "default"), shown[0].actions.end());
  const std::string before = BrowserLog();
  service.Invoke(shown[0].id, "Show");  // another action: nothing opens
  service.Invoke(shown[0].id, "default");
  ASSERT_TRUE(WaitFor([&] { return BrowserLog().size() > before.size(); }));
  EXPECT_EQ(BrowserLog().substr(before.size()), launch + "&to=/html/results.htm%3Fwatch%3D0\n");
  ResultsMarkTheNewPostingOnce();
}

TEST_F(WatchInner, WithoutABusNothingIsShownAndNothingFails) {
  test::NotificationServer service;  // there, but not where the program looks
  ASSERT_TRUE(service.Ready()) << service.Error();
  StartProgram("unix:path=" + root.Path() + "/no-bus");
  WatchUntilOneNew();
  ResultsMarkTheNewPostingOnce();
  EXPECT_TRUE(service.Received().empty());
}

}  // namespace
}  // namespace ps5x::shell
