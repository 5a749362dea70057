#include "shell/diagnose.h"

#include "config/check_settings.h"
#include "config/diagnostics.h"
#include "platform/message_loop.h"
#include "shell/command_line.h"

namespace ps5x::shell {

int RunDiagnose(config::Tps5xPreferences& prefs, const config::VendorAddresses& vendor, bool browserTest,
                std::ostream& out) {
  platform::SetMainThread();
  auto dialogs = dialogs::MakeNoDialogs();
  config::startupSettings(prefs);
  config::Diagnostics diagnostics(prefs, *dialogs, vendor);
  diagnostics.OnStatusLine = [&out](const std::string& line) { out << line << "\n" << std::flush; };
  diagnostics.doTest1();
  diagnostics.doTest2();
  if (browserTest) {
    bool verdict = false;
    diagnostics.OnVerdict = [&] { verdict = true; };
    diagnostics.doTest3();
    const auto deadline = platform::Clock::now() + kDiagnoseBrowserLimit;
    while (!verdict && platform::Clock::now() < deadline)
      platform::MessageQueue::Current().WaitAndProcess(platform::Clock::now() + std::chrono::milliseconds(100));
    if (!verdict) {
      diagnostics.StopTimers();  // also ends the browser it started
      diagnostics.Log("!!! Browser test gave no verdict");
    }
  }
  return diagnostics.Failed() ? 1 : 0;
}

std::string AboutText() {
  return std::string(kProductName) + "\r\n" + kVersionText +
         "\r\nCopyright Pellar Labs. All rights reserved.\r\n\r\n"
         "This program is protected by copyright law. Unauthorised reproduction or\r\n"
         "distribution of it, or of any part of it, is not permitted.";
}

void ShowAbout(dialogs::Dialogs& dialogs) { dialogs.Message(dialogs::MessageKind::kInformation, AboutText()); }

}  // namespace ps5x::shell
