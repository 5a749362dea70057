// `ps5x --diagnose [--browser-test]` and `ps5x --about`: what support staff
// ask a user to run, and the tray's About item.
//
// Diagnose takes the settings as a start would have them (guessed, the
// bypass applied, then the saved ones once a connection test has passed),
// runs the system check and the connection test (and the browser test with
// the flag) without any dialog, prints every Status line on out as it comes,
// and answers the exit status: 0 when no line holds "!!!", else 1.
//
// Threading: the calling thread becomes the main thread.
#pragma once

#include <chrono>
#include <ostream>

#include "config/preferences.h"
#include "dialogs/dialogs.h"

namespace ps5x::shell {

// The browser test's verdict comes within its timers (30 + 30 + 1 s) unless
// the browser hangs: the run gives up after this.
inline constexpr std::chrono::seconds kDiagnoseBrowserLimit{90};

int RunDiagnose(config::Tps5xPreferences& prefs, const config::VendorAddresses& vendor, bool browserTest,
                std::ostream& out);

// The About box's text: product, version, maker's notice and legal notices.
std::string AboutText();
void ShowAbout(dialogs::Dialogs& dialogs);

}  // namespace ps5x::shell
