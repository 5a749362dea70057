#include "config/preferences_model.h"

#include "config/browser_detection.h"

namespace ps5x::config {

namespace {

using dialogs::FormAnswer;
using dialogs::FormField;
using Kind = FormField::Kind;

FormField Note(std::string text, bool enabled = true) {
  FormField f;
  f.kind = Kind::kNote;
  f.caption = std::move(text);
  f.enabled = enabled;
  return f;
}
FormField Radio(std::string id, std::string caption, bool checked, bool enabled, std::string group) {
  FormField f;
  f.id = std::move(id);
  f.kind = Kind::kRadio;
  f.caption = std::move(caption);
  f.checked = checked;
  f.enabled = enabled;
  f.group = std::move(group);
  return f;
}
FormField Check(std::string id, std::string caption, bool checked, bool enabled) {
  FormField f;
  f.id = std::move(id);
  f.kind = Kind::kCheck;
  f.caption = std::move(caption);
  f.checked = checked;
  f.enabled = enabled;
  return f;
}
FormField Text(std::string id, std::string caption, std::string text, bool enabled, bool password = false) {
  FormField f;
  f.id = std::move(id);
  f.kind = password ? Kind::kPassword : Kind::kText;
  f.caption = std::move(caption);
  f.text = std::move(text);
  f.enabled = enabled;
  return f;
}

// Takes an enabled field of the answer over into a setting.
void Take(const FormAnswer& a, std::string_view id, bool& value) {
  for (const FormField& f : a.fields)
    if (f.id == id && f.enabled) value = f.checked;
}
void Take(const FormAnswer& a, std::string_view id, std::string& value) {
  for (const FormField& f : a.fields)
    if (f.id == id && f.enabled) value = f.text;
}

}  // namespace

PreferencesControls updateState(const ConnectionSettings& s) {
  PreferencesControls c;
  if (s.useNetwork) {
    c.proxyLabels = true;
    c.useProxy = true;
    if (s.useProxy) {
      c.proxyEdits = true;
      c.proxyAdvancedBut = true;
      c.bypassLabels = true;
      c.applyBypass = s.useNetscape || s.useMicrosoft;
    }
  }
  // The browser path is independent of the connection.
  c.BrowserAtPath = c.BrowseBut = s.useBrowserAt;
  return c;
}

bool AdvancedEditsEnabled(const ConnectionSettings& s) { return s.useProxyAuthentification; }

dialogs::Form PreferencesForm(const Tps5xPreferences& prefs, const PreferencesControls& c) {
  const ConnectionSettings& s = prefs.Settings;
  dialogs::Form form;
  form.caption = "Preferences";
  form.fields = {
      Note(" Connection "),
      Note("This software requires an active Internet connection to operate. You are "),
      Note("connected to the Internet using:"),
      Radio("useModem", "A standard modem", s.useModem, true, "connection"),
      Radio("useNetwork", "A corporate network or other means", s.useNetwork, true, "connection"),
      Note(" Proxy Settings "),
      Note("If you are not using a standard modem, you are likely to be on a network ", c.proxyLabels),
      Note("located behind a security device (called a proxy or firewall). For this product ", c.proxyLabels),
      Note("to be able to access the Internet, it needs to know where the device is", c.proxyLabels),
      Note("located on the network.", c.proxyLabels),
      Check("useProxy", "Use a proxy server", s.useProxy, c.useProxy),
      Text("proxyAddress", "Address:", s.proxyAddress, c.proxyEdits),
      Text("proxyPort", "Port:", s.proxyPort, c.proxyEdits),
      Note("If you are unsure of this, ask your network administrator.  It is possible that the", c.proxyLabels),
      Note("security policy of your company does not allow the use of software like this.", c.proxyLabels),
      Note(" Browser "),
      Note("This software acts like a web server and interacts with you via your web browser."),
      Note("You need a generation 4.x (or later) browser installed and you must allow it to"),
      Note("support cookies and JavaScript.  This software should use:"),
      Radio("useMicrosoft", std::string(kExplorer.caption), s.useMicrosoft, prefs.MicrosoftEnabled, "browser"),
      Radio("useNetscape", std::string(kNetscape.caption), s.useNetscape, prefs.NetscapeEnabled, "browser"),
      Radio("useBrowserAt", "The browser located at:", s.useBrowserAt, true, "browser"),
      Text("BrowserAtPath", "Browser path:", s.BrowserAtPath, c.BrowserAtPath),
      Note(" Proxy Bypass for Local Addresses "),
      Note("Since you are behind a proxy, you need to configure your web browser to", c.bypassLabels),
      Note("bypass it for local addresses (that reside on your computer). If you use either", c.bypassLabels),
      Note("either Firefox or Chromium/Chrome, this can be", c.bypassLabels),
      Note("done automatically.", c.bypassLabels),
  };
  form.buttons = {
      {buttons::kAdvanced, "Advanced...", 'a', c.proxyAdvancedBut},
      {buttons::kBrowse, "Browse...", 'b', c.BrowseBut},
      {buttons::kApplyBypass, "Apply Bypass Settings", 'p', c.applyBypass},
      {buttons::kTest, "Run &Test", 't', true},
      {buttons::kCopy, "&Copy to Clipboard", 'y', true},
      {buttons::kHelp, "&Help", 'h', true},
  };
  return form;
}

void ApplyPreferencesForm(const FormAnswer& a, ConnectionSettings& s) {
  Take(a, "useModem", s.useModem);
  Take(a, "useNetwork", s.useNetwork);
  Take(a, "useProxy", s.useProxy);
  Take(a, "proxyAddress", s.proxyAddress);
  Take(a, "proxyPort", s.proxyPort);
  Take(a, "useMicrosoft", s.useMicrosoft);
  Take(a, "useNetscape", s.useNetscape);
  Take(a, "useBrowserAt", s.useBrowserAt);
  Take(a, "BrowserAtPath", s.BrowserAtPath);
}

dialogs::Form AdvancedForm(const ConnectionSettings& s) {
  const bool edits = AdvancedEditsEnabled(s);
  dialogs::Form form;
  form.caption = "Preferences";
  form.hasCancel = false;  // the advanced dialog has OK only
  form.fields = {
      Note("Advanced Proxy Settings "),
      Check("useProxyAuthentification", "Use proxy authentification", s.useProxyAuthentification, true),
      Text("proxyUsername", "Username:", s.proxyUsername, edits),
      Text("proxyPassword", "Password:", s.proxyPassword, edits, /*password=*/true),
  };
  return form;
}

void ApplyAdvancedForm(const FormAnswer& a, ConnectionSettings& s) {
  Take(a, "useProxyAuthentification", s.useProxyAuthentification);
  Take(a, "proxyUsername", s.proxyUsername);
  Take(a, "proxyPassword", s.proxyPassword);
}

bool applyBypassClick(const ConnectionSettings& s, dialogs::Dialogs& dialogs, const BypassActions& actions,
                      bool& buttonEnabled) {
  buttonEnabled = false;  // and the hourglass, where a front end has one
  if (s.useNetscape && actions.netscapeRunning && actions.netscapeRunning()) {
    if (!dialogs.Confirm(kShutDownNetscape)) {
      buttonEnabled = true;
      return false;
    }
  }
  buttonEnabled = true;
  const bool ok = actions.doBypass && actions.doBypass();
  if (ok)
    dialogs.Message(dialogs::MessageKind::kInformation, kBypassApplied);
  else
    dialogs.Message(dialogs::MessageKind::kError, kBypassFailed);
  return true;
}

}  // namespace ps5x::config
