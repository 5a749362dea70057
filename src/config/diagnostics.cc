#include "config/diagnostics.h"

#include <unistd.h>

#include <ctime>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "config/browser_detection.h"
#include "config/preferences_model.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "server/http_request.h"
#include "server/request_reader.h"

namespace ps5x::config {

extern const char kBrowserTestSourcesData[];
extern const size_t kBrowserTestSourcesSize;

namespace {

using platform::Copy;
using platform::IntToStr;
using platform::LowerCase;
using platform::Pos;
using platform::UpperCase;

constexpr uint32_t kTimeOutMs = 10000;
constexpr uint32_t kTimer1Ms = 30000;
constexpr uint32_t kTimer2Ms = 30000;
constexpr uint32_t kTimer3Ms = 1000;
// Ports of the range tried before the browser test gives up.
constexpr int kPortAttempts = 20;
// Connections of one browser test: a browser opens a few per page and some
// ahead of its requests; beyond this many, a connection is closed unanswered
// (a flood never becomes a flood of threads).
constexpr size_t kMaxTestConnections = 64;

constexpr std::string_view kRunTestQuestion =
    "To ensure compatability with your system, the software can run a series\r\nof tests. It will be done "
    "automatically and take only a few moments.\r\nYour web browser will be opened, then closed. Do you want to "
    "proceed?";

// The response header of every test page, line breaks exactly as the
// browser test has always sent them.
constexpr std::string_view kTestPageHeader = "HTTP/1.0 200 OK\nContent-Type: text/html\n\r\n";

// The pages in the order the browser walks them. Each page is reported when
// the browser asks for it, which proves the feature of the page before it;
// the failure line is the time-out's, for a page never asked for (test1's
// failure is Timer1's own).
struct BrowserTestStep {
  std::string_view page;
  std::string_view success;
  std::string_view failure;
};
constexpr BrowserTestStep kSteps[] = {
    {"test1.html", "> Connection to local host test succeeded.", ""},
    {"test2.html", "> JavaScript test succeeded", "> JavaScript test failed"},
    {"test3.html", "> Cookie test succeeded", "> Cookie test failed"},
    {"test4.html", "> Form submission by GET method test succeeded", "> Form submission by GET method test failed"},
    {"test5.html", "> Form submission by POST method test succeeded", "> Form submission by POST method test failed"},
    {"test5a.html", "> Frameset test succeeded", "> Frameset test failed."},
    {"test5b.html", "> External frame refresh test succeeded", "> External frame refresh test failed"},
    {"test6.html", "> External frame form submission test succeeded", "> External frame form submission test failed"},
};
constexpr size_t kFirstStep = 0;
constexpr size_t kLastStep = std::size(kSteps) - 1;
static_assert(std::size(kSteps) == kBrowserTestPages);

std::string NowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string MegaBytes(uint64_t kib) { return IntToStr(static_cast<int64_t>(kib / 1024 + 1)); }

bool IsBrowserExe(const KnownBrowser& browser, std::string_view exe) {
  return UpperCase(exe).find(browser.exeMark) != std::string::npos;
}

}  // namespace

std::string_view BrowserTestSources() { return {kBrowserTestSourcesData, kBrowserTestSourcesSize}; }

std::string TestPage(std::string_view sources, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const std::string& line : platform::SplitLines(sources))
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  return "";
}

// The browser test's server: the local server's listening socket (loopback
// only), a thread that accepts, and a short thread per connection that reads
// its request with the local server's reader. The request is then handed to
// the main thread, where ServerSocketClientRead answers it (the original
// non-blocking server socket delivered its client events the same way, as
// window messages). A connection thread never waits for the main thread, so
// closing the server on the main thread can always join them.
struct Diagnostics::Server {
  platform::ListeningSocket listener;
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> connections;                        // guarded by mutex
  std::vector<std::weak_ptr<platform::StreamSocket>> sockets;  // guarded by mutex
  // Cleared when the server closes; a request handed over after that is
  // dropped without touching the (possibly gone) Diagnostics.
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);

  ~Server() {
    open->store(false);
    listener.Shutdown();
    if (acceptor.joinable()) acceptor.join();
    // No connection starts now: cut off the ones still reading, so each
    // thread ends at once.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      for (auto& weak : sockets)
        if (auto socket = weak.lock()) socket->Abort();
      threads.swap(connections);
    }
    for (std::thread& t : threads) t.join();
  }
};

Diagnostics::Diagnostics(Tps5xPreferences& prefs, dialogs::Dialogs& dialogs, VendorAddresses vendor)
    : TimeOut([this] { TimeOutTimer(); }, kTimeOutMs),
      Timer1([this] { Timer1Timer(); }, kTimer1Ms),
      Timer2([this] { Timer2Timer(); }, kTimer2Ms),
      Timer3([this] { Timer3Timer(); }, kTimer3Ms),
      prefs_(prefs),
      dialogs_(dialogs),
      vendor_(std::move(vendor)),
      http_(std::make_unique<platform::HttpClient>()) {
  sources_ = platform::ReplaceAll(BrowserTestSources(), "$TESTURL$", vendor_.testURL);
  MicrosoftBypassSet = [] { return Pos("localhost", LowerCase(ReadExplorerSetting("ProxyOverride", "string"))) > 0; };
  NetscapeBypassSet = [] {
    return Pos("localhost", LowerCase(ReadNetscapePref("network.proxy.no_proxies_on", "string"))) > 0;
  };
  http_->Agent = std::string(kBrowserTestAgent);
}

Diagnostics::~Diagnostics() {
  CloseServer();
  EndTestBrowser();
}

// ---- Status ---------------------------------------------------------------

void Diagnostics::Log(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t br = text.find_first_of("\r\n", start);
    lines.emplace_back(text.substr(start, br == std::string_view::npos ? std::string_view::npos : br - start));
    if (br == std::string_view::npos) break;
    start = br + ((text[br] == '\r' && br + 1 < text.size() && text[br + 1] == '\n') ? 2 : 1);
    if (start >= text.size()) break;  // a break at the very end adds no line
  }
  for (std::string& l : lines) {
    Status.push_back(l);
    if (OnStatusLine) OnStatusLine(Status.back());
  }
}

std::string Diagnostics::StatusText() const {
  std::string text;
  for (size_t i = 0; i < Status.size(); ++i) {
    if (i) text += "\r\n";
    text += Status[i];
  }
  return text;
}

bool Diagnostics::Failed() const { return StatusText().find("!!!") != std::string::npos; }

// ---- Run Test ---------------------------------------------------------------

void Diagnostics::testButClick() {
  if (!dialogs_.Confirm(kRunTestQuestion)) return;
  TestButtonEnabled = false;
  if (prefs_.Settings.useNetscape && prefs_.isWindow(kNetscape.windowMark)) {
    if (!dialogs_.Confirm(kShutDownNetscape)) {
      TestButtonEnabled = true;
      return;
    }
  }
  ClearStatus();
  doTest1();
  doTest2();
  doTest3();
}

// ---- System check -------------------------------------------------------

void Diagnostics::doTest1() {
  const ConnectionSettings& s = prefs_.Settings;
  const platform::SystemFacts facts = ReadFacts();
  Log(">>> Checking system configuration...");
  Log("> Now is " + NowText());
  std::string cpu = facts.processor;
  if (!facts.architecture.empty() && cpu != facts.architecture) cpu += " (" + facts.architecture + ")";
  Log("> " + cpu + " CPU class detected");
  Log("> " + facts.operatingSystem + " class operating system detected");
  Log("> " + MegaBytes(facts.totalRamKiB) + "MB RAM detected");
  Log("> " + MegaBytes(facts.totalSwapKiB) + "MB swap file detected");
  if (facts.networkPresent) Log("> Network access detected");
  for (const std::string& device : ModemPorts) {
    auto port = OpenPort ? OpenPort(device) : nullptr;
    if (port && platform::ProbeModem(*port, ModemTimings)) Log("> Modem is detected on " + device);
  }
  if (facts.ipAddresses.empty())
    Log("!!! Current IP address can't be found");
  else
    Log("> Current IP address is " + facts.ipAddresses.front());
  Log(s.useModem ? "> Modem connection is selected" : "> Network connection (or other) is selected");
  if (s.useProxy) Log("> Proxy is set at " + s.proxyAddress + ", port " + s.proxyPort);
  if (prefs_.NetscapeEnabled) Log("> " + std::string(kNetscape.name) + " is detected");
  if (prefs_.MicrosoftEnabled) Log("> " + std::string(kExplorer.name) + " is detected");
  if (!prefs_.NetscapeEnabled && !prefs_.MicrosoftEnabled) Log("!!! No browser detected");
  if (IsBrowserExe(kNetscape, prefs_.DefaultBrowserExe))
    Log("> System default browser is " + std::string(kNetscape.name));
  else if (IsBrowserExe(kExplorer, prefs_.DefaultBrowserExe))
    Log("> System default browser is " + std::string(kExplorer.name));
  if (s.useNetscape)
    Log("> Selected browser is " + std::string(kNetscape.name));
  else if (s.useMicrosoft)
    Log("> Selected browser is " + std::string(kExplorer.name));
  else if (s.useBrowserAt)
    Log("> Selected browser is at " + s.BrowserAtPath);
  if (s.useNetwork) {
    prefs_.doBypass();
    if (s.useMicrosoft) {
      if (MicrosoftBypassSet && MicrosoftBypassSet())
        Log("> Proxy bypass for local addresses is set in " + std::string(kExplorer.name));
      else
        Log("!  Proxy bypass for local addresses is not set in " + std::string(kExplorer.name));
    }
    if (s.useNetscape) {
      if (NetscapeBypassSet && NetscapeBypassSet())
        Log("> Proxy bypass for local addresses is set in " + std::string(kNetscape.name));
      else
        Log("! Proxy bypass for local addresses is not set in " + std::string(kNetscape.name));
    }
  }
}

// ---- Connection test -----------------------------------------------------

void Diagnostics::doTest2() {
  const ConnectionSettings& s = prefs_.Settings;
  platform::HttpClient& http = *http_;
  http.ResponseBody.clear();
  http.URL = vendor_.testURL;
  Log("\r\n>>> Testing connection settings...");
  if (s.useProxy) {
    http.Proxy = s.proxyAddress;
    http.ProxyPort = s.proxyPort;
    http.ProxyUsername = s.useProxyAuthentification ? s.proxyUsername : "";
    http.ProxyPassword = s.useProxyAuthentification ? s.proxyPassword : "";
  } else {
    http.Proxy.clear();
    http.ProxyPort.clear();
    http.ProxyUsername.clear();
    http.ProxyPassword.clear();
  }
  // libcurl reports the connection and the start of the header together
  // with the header's end, so the three lines come at that moment.
  http.OnHeaderEnd = [this] {
    Log("> Connected");
    Log("> Receiving headers...");
    Log("> Headers received");
  };
  http.OnDocBegin = [this] { Log("> Receiving test document..."); };
  http.OnDocEnd = [this] { Log("> Test document received"); };

  if (!TimeOut.Enabled()) TimeOut.SetEnabled(true);  // a running time-out is not restarted
  Log("> Contacting server...");
  try {
    http.Get();
  } catch (...) {
    http.URL = vendor_.testURL2;
    Log("! First try failed.");
    Log("> Contacting server...");
    // The second try has a time-out of its own: the first may have used up
    // the one timer, and without it a silent second host would wait forever.
    TimeOut.Restart();
    try {
      http.Get();
    } catch (const platform::EHttpError& e) {
      Log("\r\n!!! Error: " + std::string(e.what()));
    }
  }
  if (UpperCase(http.ResponseBody).find("SUCCESS") != std::string::npos)
    Log("> Document authenticated");
  else
    Log("!!! Document failed authentification");
}

void Diagnostics::TimeOutTimer() {
  TimeOut.SetEnabled(false);
  http_->Abort();
}

// ---- Browser test ----------------------------------------------------------

void Diagnostics::doTest3() {
  static std::mt19937 random(static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(::getpid()));
  CloseServer();
  auto server = std::make_unique<Server>();
  // Another program (or a second browser test) may hold the port drawn, so
  // a few draws are tried.
  test_port_ = 0;
  for (int attempt = 0; attempt < kPortAttempts && !server->listener.IsOpen(); ++attempt) {
    const uint16_t port = static_cast<uint16_t>(kBrowserTestBasePort + random() % kBrowserTestPortRange);
    if (server->listener.Open(port, nullptr)) test_port_ = port;
  }
  std::fill(std::begin(flags_), std::end(flags_), false);
  browser_test_running_ = true;
  Log("\r\n>>> Testing browser settings...");
  if (!server->listener.IsOpen()) {
    Log("!!! Error: the browser test's server could not be opened");
    Timer3.SetEnabled(true);
    return;
  }
  Server* raw = server.get();
  platform::MessageQueue* main = &platform::MainQueue();
  // A browser opens connections ahead of its requests (preconnects): each
  // connection waits for its request on a thread of its own, so a silent one
  // holds up no other.
  server->acceptor = std::thread([this, raw, main] {
    for (;;) {
      const int fd = raw->listener.Accept(nullptr);
      if (fd == -1) return;  // closing
      if (fd < 0) continue;
      auto socket = std::make_shared<platform::StreamSocket>(fd);
      std::lock_guard lock(raw->mutex);
      if (raw->connections.size() >= kMaxTestConnections) continue;  // closed unanswered
      raw->sockets.push_back(socket);
      raw->connections.emplace_back([this, socket, open = raw->open, main] {
        const std::string text = server::ReadRequest(*socket);
        if (text.empty()) return;  // closed, or no request in time: no answer
        server::ParsedRequest request = server::ParseRequest(text);
        std::string late;
        if (request.NeedsBody) {
          late = server::ReadLateBody(*socket);
          server::ApplyPostBody(request, late);
        }
        main->Post([this, socket, open, request = std::move(request), late = std::move(late)] {
          if (open->load()) ServerSocketClientRead(*socket, request, late);
        });
      });
    }
  });
  server_ = std::move(server);

  if (prefs_.OpenURL("http://localhost:" + IntToStr(test_port_) + "/test1.html")) {
    browser_pid_ = prefs_.LastOpenedProcess;
    Log("> Launching browser...");
    Timer1.SetEnabled(true);
  } else {
    Log("!!! Unable to launch browser");
    Timer3.SetEnabled(true);
  }
}

void Diagnostics::ServerSocketClientRead(platform::StreamSocket& socket, const server::ParsedRequest& request,
                                         const std::string& lateBody) {
  // Only the header came with the request: the form's fields followed.
  if (request.NeedsBody) Log(">>>\r\n" + lateBody);
  const std::string& path = request.RequestPath;
  const size_t dot = Pos(".html", path);
  const std::string name = dot ? Copy(path, 1, static_cast<int64_t>(dot) - 1) : path;
  if (socket.WriteAll(kTestPageHeader)) socket.WriteAll(TestPage(sources_, name) + "\r\n");
  socket.Close();

  for (size_t step = 0; step < std::size(kSteps); ++step) {
    if (path != kSteps[step].page) continue;
    Log(kSteps[step].success);
    flags_[step] = true;
    if (step == kFirstStep) {
      if (request.UserAgent) Log("> Browser agent is " + *request.UserAgent);
      Timer1.SetEnabled(false);
      Timer2.SetEnabled(true);
    } else if (step == kLastStep) {
      Timer2.SetEnabled(false);
      Timer3.SetEnabled(true);
    }
  }
}

void Diagnostics::Timer1Timer() {
  Timer1.SetEnabled(false);
  if (!prefs_.isWindow("Browser Test")) Log("!!! Browser failed to launch");
  Timer3.SetEnabled(true);
}

void Diagnostics::Timer2Timer() {
  Timer2.SetEnabled(false);
  Log("!!! Browser test timed out");
  for (size_t step = kFirstStep + 1; step < std::size(kSteps); ++step)
    if (!flags_[step]) Log(kSteps[step].failure);
  Timer3.SetEnabled(true);
}

void Diagnostics::Timer3Timer() {
  Timer3.SetEnabled(false);
  prefs_.killWindow("Browser Test");
  // A headless browser has no window to close: the process the test
  // started is ended as well.
  EndTestBrowser();
  if (!Failed()) {
    Log("\r\n>>> All tests completed successfully");
    dialogs_.Message(dialogs::MessageKind::kInformation, "All tests completed successfully.");
  } else {
    Log("\r\n>>> One or more tests failed. It is likely that this software will not work properly under your "
        "current settings. Click on the Help button below for troubleshooting: it will send you directly to " +
        vendor_.helpURL + ".");
    dialogs_.Message(dialogs::MessageKind::kError,
                     DialogVisible ? "One or more tests failed."
                                   : "One or more tests failed. A dialog will appear where you\r\ncan set the "
                                     "software to you current configuration.");
  }
  CloseServer();
  TestButtonEnabled = true;
  browser_test_running_ = false;
  if (OnVerdict) OnVerdict();
}

void Diagnostics::StopTimers() {
  TimeOut.SetEnabled(false);
  Timer1.SetEnabled(false);
  Timer2.SetEnabled(false);
  Timer3.SetEnabled(false);
  if (browser_test_running_) {
    CloseServer();
    EndTestBrowser();
    browser_test_running_ = false;
    TestButtonEnabled = true;
  }
}

void Diagnostics::CloseServer() { server_.reset(); }

void Diagnostics::EndTestBrowser() {
  if (browser_pid_ > 0) platform::EndProcess(browser_pid_);
  browser_pid_ = 0;
}

}  // namespace ps5x::config
