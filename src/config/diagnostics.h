// The three self-tests of the Preferences dialog's Test tab and their log,
// the "Status" memo: the system check (doTest1), the connection test against
// the vendor's test document (doTest2), and the browser test (doTest3), which
// serves a chain of small pages from a temporary loopback server and watches
// the browser walk through them.
//
// A Status line that holds "!!!" is a failure; a single "!" is a warning. The
// start-up check, the verdict and `ps5x --diagnose` look for "!!!" only.
//
// Threading: main thread only. The HTTP client and Delay serve the main
// thread's messages while they wait, so the four timers and the browser
// test's requests (read on connection threads of the test's own, with the
// local server's reader, and handed to the main thread) run inside them, as
// they did on the original platform.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/preferences.h"
#include "dialogs/dialogs.h"
#include "platform/http_client.h"
#include "platform/message_loop.h"
#include "platform/serial_port.h"
#include "platform/socket.h"
#include "platform/system_info.h"
#include "server/http_request.h"

namespace ps5x::config {

// The browser test's server: port 65000 plus a random offset. The offset was
// 0..999, but ports end at 65535: 65536 and above would wrap to the
// system's low ports, so the offset stays within 0..535.
inline constexpr uint16_t kBrowserTestBasePort = 65000;
inline constexpr uint16_t kBrowserTestPortRange = 536;
static_assert(kBrowserTestBasePort + kBrowserTestPortRange - 1 == 65535);
inline constexpr std::string_view kBrowserTestAgent = "Mozilla/3.0 (compatible)";
// The pages of the browser test's walk, test1 to test6 (test5 is a frameset
// of test5a and test5b).
inline constexpr size_t kBrowserTestPages = 8;

// The test pages as the dialog holds them: lines "name=page". $TESTURL$ in a
// page stands for the vendor's test document (frame test5b's first page).
std::string_view BrowserTestSources();
// The page of that name from the sources, or "" (no such line).
std::string TestPage(std::string_view sources, std::string_view name);

class Diagnostics {
 public:
  Diagnostics(Tps5xPreferences& prefs, dialogs::Dialogs& dialogs, VendorAddresses vendor);
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // ---- The "Status" memo ----
  // One line per call; a text that begins with a line break gives an empty
  // line first, and line breaks inside a text start further lines.
  void Log(std::string_view text);
  void ClearStatus() { Status.clear(); }
  std::string StatusText() const;  // the lines joined with CR LF
  bool Failed() const;             // some line holds "!!!"
  std::vector<std::string> Status;
  // Called with every line as it is added (`ps5x --diagnose` prints them).
  std::function<void(const std::string&)> OnStatusLine;

  // ---- The tests ----
  // "Run &Test": the question, then the three tests. The button is enabled
  // again by the verdict.
  void testButClick();
  bool TestButtonEnabled = true;
  void doTest1();
  void doTest2();
  void doTest3();
  // True from doTest3 until its verdict (Timer3) has run.
  bool BrowserTestRunning() const { return browser_test_running_; }
  uint16_t BrowserTestPort() const { return test_port_; }

  // Whether the Preferences dialog is on screen (the verdict's message
  // depends on it).
  bool DialogVisible = false;
  // Called after the verdict of the browser test (end of Timer3Timer).
  std::function<void()> OnVerdict;

  // ---- Timers (all stopped at first; each handler stops its own first) ----
  void TimeOutTimer();
  void Timer1Timer();
  void Timer2Timer();
  void Timer3Timer();
  // Stops the four timers (the dialog's close handler); a browser test in
  // progress is abandoned: its server closes and its browser is ended.
  void StopTimers();
  platform::Timer TimeOut;  // 10000 ms, HTTP time-out
  platform::Timer Timer1;   // 30000 ms, browser start
  platform::Timer Timer2;   // 30000 ms, browser test run
  platform::Timer Timer3;   // 1000 ms, verdict

  // ---- What the system check reads (replaceable in tests) ----
  std::function<platform::SystemFacts()> ReadFacts = platform::ReadSystemFacts;
  std::vector<std::string> ModemPorts = platform::ModemPortCandidates();
  std::function<std::unique_ptr<platform::SerialPort>(const std::string&)> OpenPort = platform::OpenSerialPort;
  platform::ModemProbeTimings ModemTimings;
  // Whether the selected browser bypasses the proxy for "localhost"
  // (Chromium/Chrome's or Firefox's own setting), read after doBypass; by
  // default from ReadExplorerSetting and ReadNetscapePref.
  std::function<bool()> MicrosoftBypassSet;
  std::function<bool()> NetscapeBypassSet;

  const VendorAddresses& Vendor() const { return vendor_; }

 private:
  struct Server;
  // A browser's request, read on its connection's thread: answered and
  // reported here, on the main thread.
  void ServerSocketClientRead(platform::StreamSocket& socket, const server::ParsedRequest& request,
                              const std::string& lateBody);
  void CloseServer();
  void EndTestBrowser();

  Tps5xPreferences& prefs_;
  dialogs::Dialogs& dialogs_;
  VendorAddresses vendor_;
  std::string sources_;
  std::unique_ptr<Server> server_;
  uint16_t test_port_ = 0;
  pid_t browser_pid_ = 0;
  bool browser_test_running_ = false;
  // One per page of the walk (the table in diagnostics.cc): test1 reached,
  // JavaScript, cookie, form GET, form POST, frameset, external frame
  // refresh, external frame form submission.
  bool flags_[kBrowserTestPages] = {};
  std::unique_ptr<platform::HttpClient> http_;  // the connection test's client
};

}  // namespace ps5x::config
