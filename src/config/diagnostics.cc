#include "config/diagnostics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <ctime>
#include <random>
#include <thread>

#include "config/browser_detection.h"
#include "config/preferences_model.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace ps5x::config {

extern const char kBrowserTestSourcesData[];
extern const size_t kBrowserTestSourcesSize;

namespace {

using platform::Copy;
using platform::CopyFrom;
using platform::IntToStr;
using platform::LowerCase;
using platform::Pos;
using platform::UpperCase;

constexpr uint32_t kTimeOutMs = 10000;
constexpr uint32_t kTimer1Ms = 30000;
constexpr uint32_t kTimer2Ms = 30000;
constexpr uint32_t kTimer3Ms = 1000;
// The browser's request is read after this pause, so it has arrived whole.
constexpr uint32_t kRequestSettleMs = 250;
// Ports of the range tried before the browser test gives up.
constexpr int kPortAttempts = 20;

constexpr std::string_view kRunTestQuestion =
    "To ensure compatability with your system, the software can run a series\r\nof tests. It will be done "
    "automatically and take only a few moments.\r\nYour web browser will be opened, then closed. Do you want to "
    "proceed?";

// The response header of every test page, line breaks exactly as the
// browser test has always sent them.
constexpr std::string_view kTestPageHeader = "HTTP/1.0 200 OK\nContent-Type: text/html\n\r\n";

const char* const kFlagFailures[7] = {
    "> JavaScript test failed",
    "> Cookie test failed",
    "> Form submission by GET method test failed",
    "> Form submission by POST method test failed",
    "> Frameset test failed.",
    "> External frame refresh test failed",
    "> External frame form submission test failed",
};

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

// Everything the peer has sent so far, without waiting.
std::string ReceivePending(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return text;
  }
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) > 0) continue;
      }
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The last line of a request that is not empty.
std::string LastNonEmptyLine(std::string_view text) {
  const auto lines = platform::SplitLines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->empty()) return *it;
  return "";
}

}  // namespace

std::string_view BrowserTestSources() { return {kBrowserTestSourcesData, kBrowserTestSourcesSize}; }

std::string TestPage(std::string_view sources, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const std::string& line : platform::SplitLines(sources))
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  return "";
}

// The browser test's server: a listening socket on 127.0.0.1 and a thread
// that accepts and hands every connection to the main thread, where
// ServerSocketClientRead answers it (the original non-blocking server socket
// delivered its client events the same way, as window messages).
struct Diagnostics::Server {
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread acceptor;
  // Cleared when the server closes; a connection handed over after that is
  // closed without touching the (possibly gone) Diagnostics.
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);

  ~Server() {
    open->store(false);
    if (stop_pipe[1] >= 0) (void)::write(stop_pipe[1], "x", 1);
    if (acceptor.joinable()) acceptor.join();
    for (int fd : {listen_fd, stop_pipe[0], stop_pipe[1]})
      if (fd >= 0) ::close(fd);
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
  if (facts.ipAddresses.empty()) Log("!!! Current IP address can't be found");
  else Log("> Current IP address is " + facts.ipAddresses.front());
  Log(s.useModem ? "> Modem connection is selected" : "> Network connection (or other) is selected");
  if (s.useProxy) Log("> Proxy is set at " + s.proxyAddress + ", port " + s.proxyPort);
  if (prefs_.NetscapeEnabled) Log("> " + std::string(kNetscape.name) + " is detected");
  if (prefs_.MicrosoftEnabled) Log("> " + std::string(kExplorer.name) + " is detected");
  if (!prefs_.NetscapeEnabled && !prefs_.MicrosoftEnabled) Log("!!! No browser detected");
  if (IsBrowserExe(kNetscape, prefs_.DefaultBrowserExe)) Log("> System default browser is " + std::string(kNetscape.name));
  else if (IsBrowserExe(kExplorer, prefs_.DefaultBrowserExe)) Log("> System default browser is " + std::string(kExplorer.name));
  if (s.useNetscape) Log("> Selected browser is " + std::string(kNetscape.name));
  else if (s.useMicrosoft) Log("> Selected browser is " + std::string(kExplorer.name));
  else if (s.useBrowserAt) Log("> Selected browser is at " + s.BrowserAtPath);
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
  if (UpperCase(http.ResponseBody).find("SUCCESS") != std::string::npos) Log("> Document authenticated");
  else Log("!!! Document failed authentification");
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
  for (int attempt = 0; attempt < kPortAttempts && server->listen_fd < 0; ++attempt) {
    const uint32_t port = kBrowserTestBasePort + random() % kBrowserTestPortRange;
    assert(port <= 65535);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) {
      server->listen_fd = fd;
      test_port_ = static_cast<uint16_t>(port);
    } else {
      ::close(fd);
    }
  }
  std::fill(std::begin(flags_), std::end(flags_), false);
  browser_test_running_ = true;
  Log("\r\n>>> Testing browser settings...");
  if (server->listen_fd < 0 || ::pipe2(server->stop_pipe, O_CLOEXEC) != 0) {
    Log("!!! Error: the browser test's server could not be opened");
    Timer3.SetEnabled(true);
    return;
  }
  auto open = server->open;
  const int listen_fd = server->listen_fd, stop_fd = server->stop_pipe[0];
  platform::MessageQueue* main = &platform::MainQueue();
  // Connections are handed over when data arrives, as the original socket's
  // client-read event did: a browser opens connections ahead of its requests
  // (preconnects), and answering one before its request would break it.
  server->acceptor = std::thread([this, open, listen_fd, stop_fd, main] {
    std::vector<int> waiting;  // accepted, no data yet
    for (;;) {
      std::vector<pollfd> p = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      for (int fd : waiting) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents) break;
      std::vector<int> still;
      for (size_t i = 2; i < p.size(); ++i) {
        const int fd = p[i].fd;
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          still.push_back(fd);
          continue;
        }
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
          ::close(fd);  // closed without a request
          continue;
        }
        main->Post([this, open, fd] {
          if (open->load()) ServerSocketClientRead(fd);
          else ::close(fd);
        });
      }
      waiting.swap(still);
      if (p[0].revents & POLLIN) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) waiting.push_back(fd);
      }
    }
    for (int fd : waiting) ::close(fd);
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

void Diagnostics::ServerSocketClientRead(int fd) {
  platform::Delay(kRequestSettleMs);
  std::string text = ReceivePending(fd);
  const std::string lower = LowerCase(text);
  std::string path;
  if (const size_t g = Pos("get /", lower)) {
    path = CopyFrom(text, static_cast<int64_t>(g + 5));
    if (const size_t h = Pos(" http/", LowerCase(path))) path = Copy(path, 1, static_cast<int64_t>(h) - 1);
    if (const size_t q = Pos("?", path)) path = Copy(path, 1, static_cast<int64_t>(q) - 1);
  } else if (const size_t p = Pos("post /", lower)) {
    path = CopyFrom(text, static_cast<int64_t>(p + 6));
    if (const size_t h = Pos(" http/", LowerCase(path))) path = Copy(path, 1, static_cast<int64_t>(h) - 1);
    if (Pos(": ", LastNonEmptyLine(text))) {
      // Only the header has arrived: the form's fields follow.
      Log(">>>\r\n" + ReceivePending(fd));
    }
  }
  SendAll(fd, kTestPageHeader);
  const size_t dot = Pos(".html", path);
  const std::string name = dot ? Copy(path, 1, static_cast<int64_t>(dot) - 1) : path;
  const std::string page = TestPage(sources_, name);
  SendAll(fd, page + "\r\n");
  ::close(fd);

  if (path == "test1.html") {
    Log("> Connection to local host test succeeded.");
    flags_[0] = true;
    if (const size_t ua = Pos("user-agent:", lower)) {
      std::string value = CopyFrom(text, static_cast<int64_t>(ua + 12));
      value = value.substr(0, value.find_first_of("\r\n"));
      Log("> Browser agent is " + value);
    }
    Timer1.SetEnabled(false);
    Timer2.SetEnabled(true);
  } else if (path == "test2.html") {
    Log("> JavaScript test succeeded");
    flags_[1] = true;
  } else if (path == "test3.html") {
    Log("> Cookie test succeeded");
    flags_[2] = true;
  } else if (path == "test4.html") {
    Log("> Form submission by GET method test succeeded");
    flags_[3] = true;
  } else if (path == "test5.html") {
    Log("> Form submission by POST method test succeeded");
    flags_[4] = true;
  } else if (path == "test5a.html") {
    Log("> Frameset test succeeded");
    flags_[5] = true;
  } else if (path == "test5b.html") {
    Log("> External frame refresh test succeeded");
    flags_[6] = true;
  } else if (path == "test6.html") {
    Log("> External frame form submission test succeeded");
    flags_[7] = true;
    Timer2.SetEnabled(false);
    Timer3.SetEnabled(true);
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
  for (int i = 0; i < 7; ++i)
    if (!flags_[i + 1]) Log(kFlagFailures[i]);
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
