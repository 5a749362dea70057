// The Preferences dialogs as models: which control is enabled, what each
// button does, and how the settings become a form of the dialog layer and
// back. Nothing here draws anything; the front ends of dialogs/dialogs.h
// show the forms, so every rule can be tested without one.
//
// Threading: main thread only, like the settings they edit.
#pragma once

#include <functional>
#include <string>

#include "config/preferences.h"
#include "dialogs/dialogs.h"

namespace ps5x::config {

// Enabled states that updateState computes (the radio buttons of the two
// browsers are enabled by guessSettings, the rest always).
struct PreferencesControls {
  bool proxyLabels = false;  // proxyLabel1..proxyLabel8
  bool useProxy = false;
  bool proxyEdits = false;  // proxyAddress, proxyPort (window colour when enabled)
  bool proxyAdvancedBut = false;
  bool bypassLabels = false;  // bypassLabel1..bypassLabel4
  bool applyBypass = false;
  bool BrowserAtPath = false;  // with BrowseBut
  bool BrowseBut = false;

  bool operator==(const PreferencesControls&) const = default;
};

// Recomputes the enabled states from the settings (the OnClick handler of
// the connection, proxy and browser buttons).
PreferencesControls updateState(const ConnectionSettings& s);

// The advanced dialog: user name and password are enabled exactly when
// "Use proxy authentification" is checked.
bool AdvancedEditsEnabled(const ConnectionSettings& s);

// The main dialog as a form, and the form's answer back into the settings.
// Only enabled fields are taken over; radio groups stay exclusive.
dialogs::Form PreferencesForm(const Tps5xPreferences& prefs, const PreferencesControls& controls);
void ApplyPreferencesForm(const dialogs::FormAnswer& answer, ConnectionSettings& s);
dialogs::Form AdvancedForm(const ConnectionSettings& s);
void ApplyAdvancedForm(const dialogs::FormAnswer& answer, ConnectionSettings& s);

// Ids of the main dialog's buttons besides OK and Cancel.
namespace buttons {
inline constexpr const char* kHelp = "HelpBtn";
inline constexpr const char* kAdvanced = "proxyAdvancedBut";
inline constexpr const char* kBrowse = "BrowseBut";
inline constexpr const char* kApplyBypass = "applyBypass";
inline constexpr const char* kTest = "testBut";
inline constexpr const char* kCopy = "CopyBut";
}  // namespace buttons

// The messages of the "Apply Bypass Settings" button.
// (Netscape Communicator's place is Firefox's on Linux.)
inline constexpr std::string_view kShutDownNetscape =
    "Please shut down Firefox first.\r\nDo you want this to be done automatically?";
inline constexpr std::string_view kBypassApplied = "Settings successfully applied.";
inline constexpr std::string_view kBypassFailed =
    "Operation failed. You will have to apply the settings manually.\r\nClick on the Help button below for "
    "instructions.";

// What the button's action needs besides the dialogs.
struct BypassActions {
  std::function<bool()> netscapeRunning;  // isWindow("Netscape")
  std::function<bool()> doBypass;
};

// applyBypassClick: the button is disabled while it works; with Netscape
// (Firefox) selected and running the user is asked first, and No leaves
// everything as it was; then doBypass and its message. Answers whether
// doBypass ran. buttonEnabled mirrors the button's state throughout.
bool applyBypassClick(const ConnectionSettings& s, dialogs::Dialogs& dialogs, const BypassActions& actions,
                      bool& buttonEnabled);

}  // namespace ps5x::config
