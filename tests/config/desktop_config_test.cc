// The desktop side of the Preferences on real parts: GNOME's proxy settings
// through GIO with the real schemas in a key file, windows on a real Xvfb,
// and guessSettings and doBypass over both.
//
// GIO picks its settings store once per process, so this program points it
// at a key file in a temporary folder before anything runs; the folder
// holds only GIO's key file (each test sets up its own other folders).
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "config/browser_detection.h"
#include "config/firefox_prefs.h"
#include "config/preferences.h"
#include "desktop/system_proxy.h"
#include "desktop/x11_windows.h"
#include "desktop_fixture.h"
#include "platform/network_state.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "x11_test_display.h"

#include <X11/Xlib.h>

namespace ps5x::config {
namespace {

using namespace std::chrono_literals;
using test::ReadText;
using test::WriteText;

// Set before main: GIO's settings in a key file in a folder of our own,
// seeded as another program (gsettings) would have left it.
struct GioKeyFile {
  GioKeyFile() {
    XInitThreads();  // the window tests use Xlib on two threads
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    WriteText(dir.Path() + "/glib-2.0/settings/keyfile",
              "[system/proxy]\nmode='manual'\nignore-hosts=['127.0.0.0/8', '*.corp.invalid']\n\n"
              "[system/proxy/http]\nhost='seeded.corp.invalid'\nport=3128\n");
    // Tests move PATH and XDG_DATA_DIRS into their own desktops; the schemas
    // and the gsettings tool stay where the system has them.
    gsettings = platform::FindExecutable("gsettings");
    const char* data = std::getenv("XDG_DATA_DIRS");
    systemData = data && *data ? data : "/usr/local/share:/usr/share";
    g_settings_schema_source_get_default();  // GIO reads the schema folders once
  }
  std::string gsettings, systemData;
  std::string KeyFile() const { return dir.Path() + "/glib-2.0/settings/keyfile"; }
  test::TempDir dir{"ps5x-gio-"};
} g_gio;

// What another program sees: the gsettings tool reading the same key file.
std::string Gsettings(const std::string& schema, const std::string& key) {
  platform::SpawnOptions o;
  o.pipeStdout = true;
  o.environment = {"XDG_DATA_DIRS=" + g_gio.systemData};
  platform::Process p = platform::Process::Start({g_gio.gsettings, "get", schema, key}, o);
  std::optional<std::string> out = p.ReadStdoutToEnd(20s);
  platform::WaitProcess(p.Pid(), 20s);
  return out ? out->substr(0, out->find('\n')) : "(no answer)";
}

// Sets the GNOME proxy in this process, as the desktop's own tools would.
void SetGnomeProxy(const char* mode, const char* host, int port, std::vector<const char*> ignore) {
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  g_settings_set_string(proxy, "mode", mode);
  g_settings_set_string(http, "host", host);
  g_settings_set_int(http, "port", port);
  ignore.push_back(nullptr);
  g_settings_set_strv(proxy, "ignore-hosts", ignore.data());
  g_settings_sync();
  g_object_unref(http);
  g_object_unref(proxy);
}

// Declared first so that, run in one process, it sees the seeded file as
// gsettings left it.
TEST(GnomeProxy, ReadsWhatAnotherProgramLeftInTheSettings) {
  EXPECT_EQ(ReadExplorerSetting("ProxyEnable", "boolean"), "true");
  EXPECT_EQ(ReadExplorerSetting("ProxyServer", "string"), "seeded.corp.invalid:3128");
  EXPECT_EQ(ReadExplorerSetting("ProxyOverride", "string"), "127.0.0.0/8,*.corp.invalid");
}

TEST(GnomeProxy, ValuesReadLikeTheOldKeyByNameAndType) {
  SetGnomeProxy("manual", "proxy.corp.invalid", 8080, {"localhost", "::1"});
  struct Case {
    const char* name;
    const char* type;
    std::string want;
  } cases[] = {
      {"ProxyEnable", "boolean", "true"},
      {"ProxyEnable", "BOOLEAN", "true"},
      {"ProxyEnable", "string", ""},  // an integer value read as a string fails
      {"ProxyServer", "string", "proxy.corp.invalid:8080"},
      {"ProxyServer", "boolean", "false"},
      {"ProxyOverride", "String", "localhost,::1"},
      {"ProxyOverride", "integer", ""},
      {"AutoConfigURL", "string", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + c.type);
    EXPECT_EQ(ReadExplorerSetting(c.name, c.type), c.want);
  }
  SetGnomeProxy("auto", "proxy.corp.invalid", 8080, {});
  EXPECT_EQ(ReadExplorerSetting("ProxyEnable", "boolean"), "false");
  EXPECT_EQ(ReadExplorerSetting("ProxyOverride", "string"), "");
  SetGnomeProxy("none", "", 0, {});
  EXPECT_EQ(ReadExplorerSetting("ProxyServer", "string"), "");
}

TEST(GnomeProxy, WritesLastAndOtherProgramsSeeThem) {
  SetGnomeProxy("manual", "proxy.corp.invalid", 8080, {"127.0.0.0/8"});
  WriteExplorerSetting("ProxyOverride", "localhost, 127.0.0.0/8,,*.corp.invalid", "string");
  WriteExplorerSetting("ProxyServer", "other.corp.invalid:3129", "string");
  WriteExplorerSetting("ProxyServer", "ignored.invalid:1", "boolean");  // only strings are written
  EXPECT_EQ(Gsettings("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '*.corp.invalid']");
  EXPECT_EQ(Gsettings("org.gnome.system.proxy.http", "host"), "'other.corp.invalid'");
  EXPECT_EQ(Gsettings("org.gnome.system.proxy.http", "port"), "3129");
  EXPECT_EQ(ReadExplorerSetting("ProxyOverride", "string"), "localhost,127.0.0.0/8,*.corp.invalid");
}

class Windows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new test::Xvfb; }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  static test::Xvfb* xvfb_;

  test::TempDir dir_;
  SettingsStore store_{dir_.File("settings.json"), desktop::SecretBackend::kFile};
  Tps5xPreferences prefs_{store_};
};
test::Xvfb* Windows::xvfb_ = nullptr;

TEST_F(Windows, FoundByTitleAndAskedToCloseWithoutAWindowManager) {
  test::TestClient client(xvfb_->Display());
  Window page = client.Make("Browser Test 1 - Pellar Scout", true);
  Window noProtocol = client.Make("Pellar Scout without protocols", false);
  Window other = client.Make("Unrelated", true);
  Window accented = client.Make("fallback", true, "Caf\xC3\xA9 Pellar Scout");  // _NET_WM_NAME in UTF-8
  Window longTitle = client.Make(std::string(80, '.') + "Pellar Scout", true);
  (void)other;

  struct Case {
    const char* text;
    const char* second;
    bool want;
  } cases[] = {
      {"Browser Test", "", true},
      {"Pellar Scout", "Browser Test", true},
      {"Pellar Scout", "Browser Test 2", false},
      {"browser test", "", false},  // case-sensitive
      {"Caf\xE9", "", true},        // titles in the product's code page
      {"fallback", "", false},      // _NET_WM_NAME is the title when there is one
      {"", "", false},
      {"Nothing like it", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.second);
    EXPECT_EQ(prefs_.isWindow(c.text, c.second), c.want);
  }
  std::vector<desktop::TopLevelWindow> all = desktop::ListTopLevelWindows();
  for (const auto& w : all) EXPECT_LE(w.title.size(), desktop::kMaxWindowTitle);

  prefs_.killWindow("Pellar Scout");
  std::vector<test::TestClient::CloseRequest> got = client.CloseRequestsSoFar();
  std::vector<Window> closed;
  for (const auto& r : got) {
    EXPECT_FALSE(r.viaManager);
    closed.push_back(r.window);
  }
  std::sort(closed.begin(), closed.end());
  std::vector<Window> want = {page, accented};  // the long title's match lies past 79 bytes
  std::sort(want.begin(), want.end());
  EXPECT_EQ(closed, want);
  (void)noProtocol;
  (void)longTitle;
}

TEST_F(Windows, WindowManagerClientListAndCloseRequest) {
  test::TestClient app(xvfb_->Display());
  Window listed = app.Make("Mozilla Firefox", true);
  Window unlisted = app.Make("Mozilla Firefox (not managed)", true);
  test::TestClient wm(xvfb_->Display());
  wm.ActAsWindowManager({listed}, /*supportsClose=*/true);

  std::vector<desktop::TopLevelWindow> all = desktop::ListTopLevelWindows();
  ASSERT_EQ(all.size(), 1u) << "only the manager's client list counts";
  EXPECT_EQ(all[0].id, listed);
  EXPECT_EQ(all[0].title, "Mozilla Firefox");

  prefs_.killWindow("Firefox");
  std::vector<test::TestClient::CloseRequest> got = wm.CloseRequestsSoFar();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].viaManager);
  EXPECT_EQ(got[0].window, listed);
  EXPECT_TRUE(app.CloseRequestsSoFar().empty()) << "the manager closes, not the window itself";

  // A manager that does not take _NET_CLOSE_WINDOW: the window is asked.
  wm.ActAsWindowManager({listed, unlisted}, /*supportsClose=*/false);
  prefs_.killWindow("Firefox", "managed");
  got = app.CloseRequestsSoFar();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].viaManager);
  EXPECT_EQ(got[0].window, unlisted);
  // Leave no manager behind for the other tests of the server.
  XDeleteProperty(wm.get(), wm.Root(), wm.AtomNamed("_NET_CLIENT_LIST"));
  XDeleteProperty(wm.get(), wm.Root(), wm.AtomNamed("_NET_SUPPORTING_WM_CHECK"));
  XSync(wm.get(), False);
}

TEST(WindowsWithoutDisplay, NoneExistAndNothingIsClosed) {
  test::ScopedEnv env;
  env.Unset("DISPLAY");
  test::TempDir dir;
  SettingsStore store(dir.File("settings.json"), desktop::SecretBackend::kFile);
  Tps5xPreferences prefs(store);
  EXPECT_TRUE(desktop::ListTopLevelWindows().empty());
  EXPECT_FALSE(prefs.isWindow("Firefox"));
  prefs.killWindow("Firefox");
  EXPECT_EQ(desktop::RequestWindowsClose({1, 2, 3}), 0u);
  env.Set("DISPLAY", ":9999");  // no such server
  EXPECT_FALSE(prefs.isWindow("Firefox"));
}

// A desktop in temporary folders: PATH with stand-ins for the browsers, a
// default browser chosen in mimeapps.list, Firefox's profile under HOME.
class Guess : public Windows {
 protected:
  void SetUp() override {
    if (!platform::NetworkInterfaceUp()) GTEST_SKIP() << "this machine has no network interface up";
    root_ = dir_.Path() + "/desk";
    env_.Set("HOME", root_);
    env_.Set("PATH", Bin());
    env_.Set("XDG_DATA_HOME", root_ + "/data");
    env_.Set("XDG_DATA_DIRS", root_ + "/share");
    env_.Set("XDG_CONFIG_DIRS", root_ + "/etc-xdg");
    env_.Unset("BROWSER");
    env_.Unset("XDG_CURRENT_DESKTOP");
    for (const char* b : {"firefox", "chromium", "mybrowser"}) {
      test::WriteExecutable(Bin() + "/" + b);
      WriteText(root_ + "/share/applications/" + b + ".desktop", std::string("[Desktop Entry]\nExec=") + b + " %u\n");
    }
    WriteText(Firefox() + "/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\nDefault=1\n");
  }
  void Default(const std::string& browser) {
    // XDG_CONFIG_HOME belongs to GIO's key file here; the system list serves.
    WriteText(root_ + "/etc-xdg/mimeapps.list", "[Default Applications]\ntext/html=" + browser + ".desktop\n");
  }
  std::string Bin() const { return root_ + "/bin"; }
  std::string Firefox() const { return root_ + "/.mozilla/firefox"; }
  std::string Prefs() const { return Firefox() + "/p.default/prefs.js"; }

  std::string root_;
  test::ScopedEnv env_;
};

TEST_F(Guess, ChromiumDefaultTakesTheDesktopProxyAndAddsTheBypass) {
  Default("chromium");
  SetGnomeProxy("manual", "proxy.corp.invalid", 8080, {"127.0.0.0/8"});
  prefs_.guessSettings();
  const ConnectionSettings& s = prefs_.Settings;
  EXPECT_EQ(prefs_.DefaultBrowserExe, Bin() + "/chromium");
  EXPECT_EQ(prefs_.ExplorerExe, Bin() + "/chromium");
  EXPECT_EQ(prefs_.NetscapeExe, Bin() + "/firefox");
  EXPECT_TRUE(prefs_.MicrosoftEnabled);
  EXPECT_TRUE(prefs_.NetscapeEnabled);
  EXPECT_TRUE(s.useMicrosoft);
  EXPECT_FALSE(s.useNetscape);
  EXPECT_FALSE(s.useBrowserAt);
  EXPECT_TRUE(s.useNetwork);
  EXPECT_FALSE(s.useModem);
  EXPECT_TRUE(s.useProxy);
  EXPECT_EQ(s.proxyAddress, "proxy.corp.invalid");
  EXPECT_EQ(s.proxyPort, "8080");
  EXPECT_EQ(Gsettings("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8']");

  // "localhost" in any case is already enough: nothing more is written.
  SetGnomeProxy("manual", "proxy.corp.invalid", 8080, {"LocalHost"});
  EXPECT_TRUE(prefs_.doBypass());
  EXPECT_EQ(Gsettings("org.gnome.system.proxy", "ignore-hosts"), "['LocalHost']");
}

TEST_F(Guess, ProxyServerWithoutAPortLeavesAddressAndPortAlone) {
  Default("chromium");
  SetGnomeProxy("manual", "proxy.corp.invalid", 0, {"localhost"});
  prefs_.Settings.proxyAddress = "kept";
  prefs_.Settings.proxyPort = "1";
  prefs_.guessSettings();
  EXPECT_TRUE(prefs_.Settings.useProxy);
  EXPECT_EQ(prefs_.Settings.proxyAddress, "kept");
  EXPECT_EQ(prefs_.Settings.proxyPort, "1");
}

TEST_F(Guess, FirefoxDefaultTakesItsPrefsAndAddsTheBypass) {
  Default("firefox");
  SetGnomeProxy("none", "", 0, {"localhost"});
  WriteText(Prefs(),
            "// Mozilla User Preferences\n"
            "user_pref(\"network.proxy.http\", \"ff.corp.invalid\");\n"
            "user_pref(\"network.proxy.http_port\", 3128);\n"
            "user_pref(\"network.proxy.type\", 1);\n");
  prefs_.guessSettings();
  const ConnectionSettings& s = prefs_.Settings;
  EXPECT_TRUE(s.useNetscape);
  EXPECT_FALSE(s.useMicrosoft);
  EXPECT_FALSE(s.useBrowserAt);
  EXPECT_TRUE(s.useProxy);
  EXPECT_EQ(s.proxyAddress, "ff.corp.invalid");
  EXPECT_EQ(s.proxyPort, "3128");
  EXPECT_EQ(FindPrefValue(ReadText(Prefs()), "network.proxy.no_proxies_on"), "localhost,");
  EXPECT_EQ(ReadText(Prefs()).rfind("user_pref(\"network.proxy.no_proxies_on\", \"localhost,\");\n"),
            ReadText(Prefs()).size() - 56)
      << "appended at the end";
}

TEST_F(Guess, OtherDefaultBrowserIsTheBrowserAtPathAndNoProxyIsGuessed) {
  Default("mybrowser");
  SetGnomeProxy("manual", "proxy.corp.invalid", 8080, {});
  std::filesystem::remove(Bin() + "/firefox");
  prefs_.guessSettings();
  const ConnectionSettings& s = prefs_.Settings;
  EXPECT_TRUE(s.useBrowserAt);
  EXPECT_EQ(s.BrowserAtPath, Bin() + "/mybrowser");
  EXPECT_FALSE(prefs_.NetscapeEnabled);
  EXPECT_EQ(prefs_.NetscapeExe, "");
  EXPECT_TRUE(prefs_.MicrosoftEnabled);
  EXPECT_FALSE(s.useProxy);
  EXPECT_FALSE(prefs_.doBypass()) << "neither known browser is selected";
  EXPECT_EQ(Gsettings("org.gnome.system.proxy", "ignore-hosts"), "@as []");
}

// The bypass for a running Firefox: it is asked to close, and prefs.js is
// rewritten only after the wait, so the preferences Firefox writes as it
// ends do not undo the bypass.
TEST_F(Guess, RunningFirefoxIsClosedAndAwaitedBeforePrefsJsIsRewritten) {
  const std::string original = "user_pref(\"network.proxy.type\", 1);\n";
  WriteText(Prefs(), original);
  prefs_.Settings.useNetscape = true;
  prefs_.Settings.useBrowserAt = false;

  // Firefox: a window that, asked to close, writes its preferences back
  // (without the bypass) and goes.
  std::promise<void> ready;
  auto firefox = std::async(std::launch::async, [&] {
    test::TestClient client(xvfb_->Display());
    Window w = client.Make("Start Page - Mozilla Firefox", true);
    ready.set_value();
    auto got = client.CloseRequests(20s, 1);
    const std::string seen = ReadText(Prefs());
    WriteText(Prefs(), original + "user_pref(\"browser.sessionstore.resume_session_once\", true);\n");
    XDestroyWindow(client.get(), w);
    XSync(client.get(), False);
    return std::make_pair(got.size(), seen);
  });
  ready.get_future().wait();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(prefs_.doBypass());
  const auto waited = std::chrono::steady_clock::now() - start;
  auto [requests, seenAtClose] = firefox.get();
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(seenAtClose, original) << "prefs.js was rewritten before Firefox was asked to close";
  EXPECT_GE(waited, 5000ms);
  const std::string now = ReadText(Prefs());
  EXPECT_EQ(FindPrefValue(now, "network.proxy.no_proxies_on"), "localhost,");
  EXPECT_NE(now.find("resume_session_once"), std::string::npos) << "what Firefox wrote is kept";

  // Already bypassed: no window is touched, no wait.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_TRUE(prefs_.doBypass());
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5000ms);
}

}  // namespace
}  // namespace ps5x::config
