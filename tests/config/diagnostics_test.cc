#include "config/diagnostics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "../platform/fake_modem.h"
#include "platform/process.h"
#include "scripted_dialogs.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "support/tinyproxy.h"

namespace ps5x::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromiumWrapper = PS5X_SOURCE_DIR "/tests/config/fixtures/headless_chromium.sh";

bool Has(const Diagnostics& d, const std::string& line) {
  return std::find(d.Status.begin(), d.Status.end(), line) != d.Status.end();
}
bool HasPrefix(const Diagnostics& d, const std::string& prefix) {
  return std::any_of(d.Status.begin(), d.Status.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A refused port: bound by the test and never listened on.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/test.txt"; }

 private:
  int fd_;
  uint16_t port_;
};

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetMainThread(); }

  VendorAddresses Vendor(std::string first, std::string second) {
    return VendorAddresses{std::move(first), std::move(second), "http://127.0.0.1:9/help", ""};
  }

  test::TempDir dir_;
  SettingsStore store_{dir_.File("settings.json")};
  Tps5xPreferences prefs_{store_};
  test::ScriptedDialogs dialogs_;
};

TEST_F(DiagnosticsTest, ConnectionTestLinesForEachKindOfAnswer) {
  test::LoopbackHttpServer server;
  server.Route("/test.txt", test::Reply(200, "OK", "this is a success"));
  server.Route("/plain.txt", test::Reply(200, "OK", "just a page"));
  server.Route("/missing.txt", test::Reply(404, "Not Found", "nothing"));
  RefusedPort refused;
  struct Case {
    const char* name;
    std::string first, second;
    bool firstFails, failed;
    const char* lastLine;
  };
  const Case cases[] = {
      {"document with SUCCESS", server.Url("/test.txt"), refused.Url(), false, false, "> Document authenticated"},
      {"document without it", server.Url("/plain.txt"), refused.Url(), false, true,
       "!!! Document failed authentification"},
      {"first address fails", refused.Url(), server.Url("/test.txt"), true, false, "> Document authenticated"},
      {"both fail", server.Url("/missing.txt"), refused.Url(), true, true, "!!! Document failed authentification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics d(prefs_, dialogs_, Vendor(c.first, c.second));
    d.doTest2();
    EXPECT_EQ(d.Status.at(0), "");
    EXPECT_EQ(d.Status.at(1), ">>> Testing connection settings...");
    EXPECT_EQ(d.Status.at(2), "> Contacting server...");
    EXPECT_EQ(d.Status.back(), c.lastLine);
    EXPECT_EQ(d.Failed(), c.failed);
    EXPECT_EQ(Has(d, "! First try failed."), c.firstFails);
    if (!c.failed) {
      for (const char* line : {"> Connected", "> Receiving headers...", "> Headers received",
                               "> Receiving test document...", "> Test document received"})
        EXPECT_TRUE(Has(d, line)) << line;
    }
    if (std::string(c.name) == "both fail") {
      EXPECT_TRUE(HasPrefix(d, "!!! Error: "));
    }
  }
}

TEST_F(DiagnosticsTest, ConnectionTestGoesThroughTheProxyWithAuthentication) {
  test::TinyproxyProcess proxy("scout", "pa55");
  test::LoopbackHttpServer server;
  server.Route("/test.txt", test::Reply(200, "OK", "SUCCESS"));
  prefs_.Settings.useProxy = true;
  prefs_.Settings.proxyAddress = proxy.Host();
  prefs_.Settings.proxyPort = std::to_string(proxy.Port());
  prefs_.Settings.useProxyAuthentification = true;
  prefs_.Settings.proxyUsername = "scout";
  prefs_.Settings.proxyPassword = "pa55";
  {
    Diagnostics d(prefs_, dialogs_, Vendor(server.Url("/test.txt"), server.Url("/test.txt")));
    d.doTest2();
    EXPECT_FALSE(d.Failed()) << d.StatusText();
    EXPECT_FALSE(Has(d, "! First try failed."));
    EXPECT_EQ(server.RequestCount(), 1u);
  }
  prefs_.Settings.proxyPassword = "wrong";
  Diagnostics d(prefs_, dialogs_, Vendor(server.Url("/test.txt"), server.Url("/test.txt")));
  d.doTest2();
  EXPECT_TRUE(HasPrefix(d, "!!! Error: ")) << d.StatusText();
  EXPECT_EQ(server.RequestCount(), 1u) << "the proxy refused both tries";
}

TEST_F(DiagnosticsTest, SecondTryHasATimeOutOfItsOwn) {
  test::LoopbackHttpServer server;
  server.Route("/silent.txt", [](test::HttpExchange& x) { x.Pause(20s); });
  Diagnostics d(prefs_, dialogs_, Vendor(server.Url("/silent.txt"), server.Url("/silent.txt")));
  d.TimeOut.SetInterval(300);
  d.doTest2();  // would wait for the server's 20 s without the second time-out
  EXPECT_TRUE(Has(d, "! First try failed."));
  EXPECT_TRUE(HasPrefix(d, "!!! Error: ")) << d.StatusText();
  EXPECT_EQ(d.Status.back(), "!!! Document failed authentification");
  server.Stop();
}

TEST_F(DiagnosticsTest, SystemCheckLinesInOrder) {
  Diagnostics d(prefs_, dialogs_, Vendor("", ""));
  d.ReadFacts = [] {
    platform::SystemFacts f;
    f.processor = "Test CPU 9000";
    f.architecture = "x86_64";
    f.operatingSystem = "Linux 6.1.0";
    f.totalRamKiB = 2048 * 1024 - 1;
    f.totalSwapKiB = 0;
    f.networkPresent = true;
    f.ipAddresses = {"192.0.2.7", "127.0.0.1"};
    return f;
  };
  d.ModemPorts = {"/dev/fake0", "/dev/fake1"};
  d.OpenPort = [](const std::string& dev) -> std::unique_ptr<platform::SerialPort> {
    auto p = std::make_unique<test::FakeModemPort>();
    p->answers = dev == "/dev/fake1";
    return p;
  };
  d.ModemTimings.resetPause = 1ms;
  d.ModemTimings.interByte = 10ms;
  prefs_.Settings.useProxy = true;
  prefs_.Settings.proxyAddress = "proxy.example";
  prefs_.Settings.proxyPort = "3128";
  prefs_.Settings.BrowserAtPath = "/opt/browser";
  prefs_.NetscapeEnabled = true;
  prefs_.DefaultBrowserExe = "/usr/bin/firefox";
  d.doTest1();
  ASSERT_GE(d.Status.size(), 2u);
  EXPECT_EQ(d.Status[1].rfind("> Now is ", 0), 0u);
  d.Status.erase(d.Status.begin() + 1);
  const std::vector<std::string> want = {
      ">>> Checking system configuration...",
      "> Test CPU 9000 (x86_64) CPU class detected",
      "> Linux 6.1.0 class operating system detected",
      "> 2048MB RAM detected",
      "> 1MB swap file detected",
      "> Network access detected",
      "> Modem is detected on /dev/fake1",
      "> Current IP address is 192.0.2.7",
      "> Modem connection is selected",
      "> Proxy is set at proxy.example, port 3128",
      "> Mozilla Firefox is detected",
      "> System default browser is Mozilla Firefox",
      "> Selected browser is at /opt/browser",
  };
  EXPECT_EQ(d.Status, want);
  EXPECT_FALSE(d.Failed());

  d.ClearStatus();
  d.ReadFacts = [] { return platform::SystemFacts{}; };
  d.ModemPorts.clear();
  prefs_.NetscapeEnabled = false;
  d.doTest1();
  EXPECT_TRUE(Has(d, "!!! Current IP address can't be found"));
  EXPECT_TRUE(Has(d, "!!! No browser detected"));

  // A network connection: the bypass is applied, then reported per browser;
  // its absence is a warning ("!"), not a failure.
  struct Case {
    bool microsoft, set;
    const char* line;
  };
  const Case cases[] = {
      {true, true, "> Proxy bypass for local addresses is set in Chromium/Chrome"},
      {true, false, "!  Proxy bypass for local addresses is not set in Chromium/Chrome"},
      {false, true, "> Proxy bypass for local addresses is set in Mozilla Firefox"},
      {false, false, "! Proxy bypass for local addresses is not set in Mozilla Firefox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    prefs_.Settings.useModem = false;
    prefs_.Settings.useNetwork = true;
    prefs_.Settings.useBrowserAt = false;
    prefs_.Settings.useMicrosoft = c.microsoft;
    prefs_.Settings.useNetscape = !c.microsoft;
    d.MicrosoftBypassSet = d.NetscapeBypassSet = [&] { return c.set; };
    d.ClearStatus();
    d.doTest1();
    EXPECT_EQ(d.Status.back(), c.line);
    EXPECT_TRUE(Has(d, "> Network connection (or other) is selected"));
  }
}

TEST_F(DiagnosticsTest, BrowserTestPortsAreRealPortsAbove65000) {
  // No browser: the test ends at once, but its server has opened each time.
  Diagnostics d(prefs_, dialogs_, Vendor("", ""));
  for (int i = 0; i < 40; ++i) {
    d.doTest3();
    ASSERT_GE(d.BrowserTestPort(), 65000);
    ASSERT_LE(d.BrowserTestPort(), 65535);
    d.StopTimers();
  }
  EXPECT_TRUE(Has(d, "!!! Unable to launch browser"));
}

// ---- The browser test ------------------------------------------------------

class BrowserTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    // The fifth page frames the vendor's file and replaces it from the other
    // frame at once. The vendor answers only once the replacing page has
    // been asked for (later than the local pages, as across the Internet);
    // an answer that could come first would race the replacing navigation,
    // which the browser may then drop.
    vendor_.Route("/test.txt", [this](test::HttpExchange& x) {
      for (int i = 0; i < 9000 && !replaced_ && x.Pause(std::chrono::milliseconds(10)); ++i) {
      }
      test::Reply(200, "OK", "SUCCESS")(x);
    });
    prefs_.Settings.useBrowserAt = true;
    prefs_.Settings.BrowserAtPath = kChromiumWrapper;
    setenv("PS5X_CHROMIUM_PROFILE", profile_.Path().c_str(), 1);
  }
  void TearDown() override { unsetenv("PS5X_CHROMIUM_PROFILE"); }

  // Serves the main thread until the verdict (bounded); onTurn, when given,
  // runs after each turn.
  bool RunUntilVerdict(Diagnostics& d, std::chrono::seconds limit, const std::function<void()>& onTurn = {}) {
    bool done = false;
    d.OnVerdict = [&] { done = true; };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      platform::MessageQueue::Current().WaitAndProcess(std::chrono::steady_clock::now() + 100ms);
      if (Has(d, "> External frame refresh test succeeded")) replaced_ = true;
      if (onTurn) onTurn();
    }
    return done;
  }

  std::atomic<bool> replaced_{false};  // the page that replaces the vendor's frame was asked for
  test::LoopbackHttpServer vendor_;
  test::TempDir profile_{"ps5x-chromium-"};
};

TEST_F(BrowserTest, HeadlessChromiumWalksAllSixPagesAndIsEndedAtTheVerdict) {
  Diagnostics d(prefs_, dialogs_, Vendor(vendor_.Url("/test.txt"), vendor_.Url("/test.txt")));
  d.doTest3();
  EXPECT_GE(d.BrowserTestPort(), 65000);
  EXPECT_LE(d.BrowserTestPort(), 65535);
  const pid_t browser = prefs_.LastOpenedProcess;
  ASSERT_TRUE(RunUntilVerdict(d, 90s)) << d.StatusText();
  for (const char* line :
       {"> Launching browser...", "> Connection to local host test succeeded.", "> JavaScript test succeeded",
        "> Cookie test succeeded", "> Form submission by GET method test succeeded",
        "> Form submission by POST method test succeeded", "> Frameset test succeeded",
        "> External frame refresh test succeeded", "> External frame form submission test succeeded",
        ">>> All tests completed successfully"})
    EXPECT_TRUE(Has(d, line)) << line << "\n" << d.StatusText();
  EXPECT_TRUE(HasPrefix(d, "> Browser agent is Mozilla/5.0"));
  EXPECT_FALSE(d.Failed());
  ASSERT_FALSE(dialogs_.messages.empty());
  EXPECT_EQ(dialogs_.messages.back().second, "All tests completed successfully.");
  EXPECT_FALSE(platform::ProcessRunning(browser)) << "the verdict ends the browser the test started";
  EXPECT_TRUE(d.TestButtonEnabled);
}

TEST_F(BrowserTest, BlockedCookiesStopTheWalkAtTest2) {
  // The profile's own setting: cookies blocked for every site.
  ASSERT_EQ(system(("mkdir -p '" + profile_.Path() + "/Default'").c_str()), 0);
  std::ofstream(profile_.Path() + "/Default/Preferences")
      << R"({"profile":{"default_content_setting_values":{"cookies":2}}})";
  Diagnostics d(prefs_, dialogs_, Vendor(vendor_.Url("/test.txt"), vendor_.Url("/test.txt")));
  d.DialogVisible = true;
  d.doTest3();
  // Once the JavaScript test has passed, the walk can go no further without
  // cookies: its time-out is then shortened for the test.
  bool shortened = false;
  ASSERT_TRUE(RunUntilVerdict(d, 90s, [&] {
    if (shortened || !Has(d, "> JavaScript test succeeded")) return;
    d.Timer2.SetInterval(2000);
    shortened = true;
  })) << d.StatusText();
  EXPECT_TRUE(Has(d, "> Connection to local host test succeeded."));
  EXPECT_TRUE(Has(d, "> JavaScript test succeeded"));
  EXPECT_FALSE(Has(d, "> Cookie test succeeded"));
  const auto timedOut = std::find(d.Status.begin(), d.Status.end(), "!!! Browser test timed out");
  ASSERT_NE(timedOut, d.Status.end()) << d.StatusText();
  const std::vector<std::string> failures(timedOut + 1, timedOut + 7);
  const std::vector<std::string> want = {"> Cookie test failed",
                                         "> Form submission by GET method test failed",
                                         "> Form submission by POST method test failed",
                                         "> Frameset test failed.",
                                         "> External frame refresh test failed",
                                         "> External frame form submission test failed"};
  EXPECT_EQ(failures, want);
  EXPECT_TRUE(HasPrefix(d, ">>> One or more tests failed."));
  EXPECT_EQ(dialogs_.messages.back().second, "One or more tests failed.");
}

TEST_F(BrowserTest, ServerAnswersEveryPathWithTheHeaderAndABrowserThatNeverAsksFails) {
  prefs_.Settings.BrowserAtPath = "/bin/true";  // starts, but never asks for a page
  Diagnostics d(prefs_, dialogs_, Vendor(vendor_.Url("/test.txt"), vendor_.Url("/test.txt")));
  d.doTest3();
  // The launch check's time runs out only once the client below has had its
  // answer (then at once), so the verdict cannot close the server under it.
  std::string answer;
  std::atomic<bool> answered{false};
  std::thread client([&] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(d.BrowserTestPort());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string req = "GET /other.html?x=1 HTTP/1.0\r\nUser-Agent: TestAgent/1\r\n\r\n";
      send(fd, req.data(), req.size(), 0);
      char buf[1024];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    answered = true;
  });
  bool shortened = false;
  const bool verdict = RunUntilVerdict(d, 60s, [&] {
    if (shortened || !answered) return;
    d.Timer1.SetInterval(1);
    shortened = true;
  });
  client.join();
  ASSERT_TRUE(verdict);
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/html\n\r\n\r\n");
  EXPECT_TRUE(Has(d, "!!! Browser failed to launch"));
  EXPECT_FALSE(Has(d, "> Connection to local host test succeeded."));
  EXPECT_EQ(dialogs_.messages.back().second,
            "One or more tests failed. A dialog will appear where you\r\ncan set the software to you current "
            "configuration.");

  prefs_.Settings.BrowserAtPath = "";
  dialogs_.messages.clear();
  Diagnostics none(prefs_, dialogs_, Vendor(vendor_.Url("/test.txt"), vendor_.Url("/test.txt")));
  none.doTest3();
  EXPECT_TRUE(Has(none, "!!! Unable to launch browser"));
  ASSERT_TRUE(RunUntilVerdict(none, 10s));
  EXPECT_NE(none.Status.back().find("directly to http://127.0.0.1:9/help."), std::string::npos);
}

TEST(BrowserTestPages, EveryPageIsThereAndTest5PointsAtTheVendorsDocument) {
  const std::string_view src = BrowserTestSources();
  for (const char* name : {"test1", "test2", "test3", "test4", "test5", "test5a", "test5b", "test6"})
    EXPECT_FALSE(TestPage(src, name).empty()) << name;
  EXPECT_NE(TestPage(src, "test1").find("<TITLE>Browser Test 1</TITLE>"), std::string::npos);
  EXPECT_NE(TestPage(src, "test6").find("<TITLE>Browser Test Completed</TITLE>"), std::string::npos);
  EXPECT_NE(TestPage(src, "test5").find("$TESTURL$"), std::string::npos);
  EXPECT_EQ(TestPage(src, "test7"), "");
  EXPECT_EQ(TestPage(src, "test"), "");
}

}  // namespace
}  // namespace ps5x::config
