// FindAssociatedExe on a desktop made of temporary XDG folders, and the
// parsers of mimeapps.list and desktop entries.
#include "config/browser_detection.h"

#include <string>

#include <gtest/gtest.h>

#include "desktop/desktop_apps.h"
#include "desktop/system_proxy.h"
#include "desktop_fixture.h"
#include "support/temp_dir.h"

namespace ps5x::config {
namespace {

using test::WriteExecutable;
using test::WriteText;

class Associations : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", root_.Path());
    env_.Set("XDG_CONFIG_HOME", Config());
    env_.Set("XDG_CONFIG_DIRS", root_.Path() + "/etc-xdg");
    env_.Set("XDG_DATA_HOME", root_.Path() + "/data");
    env_.Set("XDG_DATA_DIRS", root_.Path() + "/share:" + root_.Path() + "/share2");
    env_.Set("PATH", Bin());
    env_.Unset("XDG_CURRENT_DESKTOP");
    env_.Unset("BROWSER");
    for (const char* name : {"firefox", "chromium", "google-chrome", "mybrowser"}) WriteExecutable(Bin() + "/" + name);
    Desktop("firefox.desktop", "Exec=firefox %u\n");
    Desktop("chromium.desktop", "Exec=chromium %U\n");
  }
  std::string Config() const { return root_.Path() + "/config"; }
  std::string Bin() const { return root_.Path() + "/bin"; }
  std::string Apps() const { return root_.Path() + "/share/applications"; }
  void Desktop(const std::string& id, const std::string& keys, const std::string& folder = "") {
    WriteText((folder.empty() ? Apps() : folder) + "/" + id,
              "[Desktop Entry]\nType=Application\nName=Some Browser\n" + keys +
                  "\n[Desktop Action new-window]\nExec=nothing-here --new-window\n");
  }

  test::TempDir root_;
  test::ScopedEnv env_;
};

TEST_F(Associations, DefaultBrowserFollowsTheMimeAppsLookup) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path under root, text
    std::string desktop;                                     // XDG_CURRENT_DESKTOP
    std::string want;                                        // under bin, "" for none
  } cases[] = {
      {"nothing set: the cache", {}, "", ""},
      {"text/html default",
       {{"config/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n"}},
       "",
       "firefox"},
      {"http handler when text/html has none",
       {{"config/mimeapps.list", "[Default Applications]\nx-scheme-handler/http=chromium.desktop;\n"}},
       "",
       "chromium"},
      {"text/html before the http handler",
       {{"config/mimeapps.list",
         "[Default Applications]\nx-scheme-handler/http=chromium.desktop\ntext/html=firefox.desktop\n"}},
       "",
       "firefox"},
      {"first installed of a list",
       {{"config/mimeapps.list", "[Default Applications]\ntext/html=gone.desktop;chromium.desktop;firefox.desktop\n"}},
       "",
       "chromium"},
      {"the desktop's own list first",
       {{"config/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n"},
        {"config/gnome-mimeapps.list", "[Default Applications]\ntext/html=chromium.desktop\n"}},
       "ubuntu:GNOME",
       "chromium"},
      {"user config before system config",
       {{"etc-xdg/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n"},
        {"config/mimeapps.list", "[Default Applications]\ntext/html=chromium.desktop\n"}},
       "",
       "chromium"},
      {"system data folder list",
       {{"share2/applications/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n"}},
       "",
       "firefox"},
      {"other sections and types do not count",
       {{"config/mimeapps.list",
         "[Removed Associations]\ntext/html=firefox.desktop\n[Default Applications]\ntext/plain=firefox.desktop\n"}},
       "",
       ""},
      {"added associations when no default",
       {{"config/mimeapps.list", "[Added Associations]\ntext/html=chromium.desktop;\n"}},
       "",
       "chromium"},
      {"mimeinfo.cache last",
       {{"share/applications/mimeinfo.cache", "[MIME Cache]\ntext/html=firefox.desktop;chromium.desktop;\n"}},
       "",
       "firefox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"config/mimeapps.list", "config/gnome-mimeapps.list", "etc-xdg/mimeapps.list",
                          "share2/applications/mimeapps.list", "share/applications/mimeinfo.cache"})
      std::filesystem::remove(root_.Path() + "/" + f);
    for (const auto& [path, text] : c.files) WriteText(root_.Path() + "/" + path, text);
    if (c.desktop.empty())
      env_.Unset("XDG_CURRENT_DESKTOP");
    else
      env_.Set("XDG_CURRENT_DESKTOP", c.desktop);
    EXPECT_EQ(FindAssociatedExe("htm"), c.want.empty() ? "" : Bin() + "/" + c.want);
  }
}

TEST_F(Associations, DesktopEntriesThatDoNotCountAndTheirExecForms) {
  WriteText(Config() + "/mimeapps.list", "[Default Applications]\ntext/html=chosen.desktop;firefox.desktop\n");
  WriteExecutable(Bin() + "/my browser");
  struct Case {
    const char* name;
    std::string keys;
    std::string folder;  // "" for share/applications
    std::string want;
  } cases[] = {
      {"plain", "Exec=mybrowser %u", "", "mybrowser"},
      {"absolute path", "Exec=" + Bin() + "/chromium --flag %U", "", "chromium"},
      {"quoted with a blank, after env", "Exec=env A=1 B=two \"my browser\" %u", "", "my browser"},
      {"escaped blank inside quotes", "Exec=\"my\\sbrowser\" %u", "", "my browser"},
      {"escaped blank outside quotes splits", "Exec=my\\sbrowser %u", "", "firefox"},
      {"hidden: deleted", "Exec=mybrowser %u\nHidden=true", "", "firefox"},
      {"TryExec missing", "TryExec=not-installed\nExec=mybrowser %u", "", "firefox"},
      {"TryExec present", "TryExec=mybrowser\nExec=mybrowser %u", "", "mybrowser"},
      {"program not on PATH", "Exec=not-installed %u", "", "firefox"},
      {"no Exec", "Name=x", "", "firefox"},
      {"the user's entry decides over the system's", "Exec=mybrowser %u\nHidden=true",
       root_.Path() + "/data/applications", "firefox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(root_.Path() + "/data/applications/chosen.desktop");
    Desktop("chosen.desktop", "Exec=chromium %u");
    Desktop("chosen.desktop", c.keys, c.folder);
    EXPECT_EQ(FindAssociatedExe("htm"), c.want.empty() ? "" : Bin() + "/" + c.want);
  }
  // A desktop file id with a vendor prefix may live in a sub-folder.
  WriteText(Config() + "/mimeapps.list", "[Default Applications]\ntext/html=org.example-Browser.desktop\n");
  Desktop("example-Browser.desktop", "Exec=mybrowser", Apps() + "/org.example");
  EXPECT_EQ(FindAssociatedExe("htm"), "");  // only the part before a dash names the sub-folder
  Desktop("Browser.desktop", "Exec=mybrowser", Apps() + "/org.example");
  WriteText(Config() + "/mimeapps.list", "[Default Applications]\ntext/html=org.example-Browser.desktop\n");
  EXPECT_EQ(FindAssociatedExe("htm"), Bin() + "/mybrowser");
  // An id that tries to leave the applications folder is not followed.
  WriteText(Config() + "/mimeapps.list", "[Default Applications]\ntext/html=../../bin/firefox\n");
  EXPECT_EQ(FindAssociatedExe("htm"), "");
}

TEST_F(Associations, BrowserVariableComesFirst) {
  WriteText(Config() + "/mimeapps.list", "[Default Applications]\ntext/html=chromium.desktop\n");
  struct Case {
    std::string browser;
    std::string want;
  } cases[] = {
      {"mybrowser", "mybrowser"},
      {"firefox:chromium", "firefox"},
      {"mybrowser --new-tab %s:firefox", "mybrowser"},
      {Bin() + "/mybrowser", "mybrowser"},
      {"not-installed:firefox", "chromium"},  // first entry only; then the desktop's
      {"", "chromium"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    env_.Set("BROWSER", c.browser);
    EXPECT_EQ(FindAssociatedExe("htm"), Bin() + "/" + c.want);
  }
}

TEST_F(Associations, KnownBrowsersAreFirefoxAndChromium) {
  // Neither is the default: found on PATH by their names.
  WriteText(Config() + "/mimeapps.list", "[Default Applications]\ntext/html=mine.desktop\n");
  Desktop("mine.desktop", "Exec=mybrowser %u");
  EXPECT_EQ(FindAssociatedExe("htm"), Bin() + "/mybrowser");
  EXPECT_EQ(FindAssociatedExe("xbm"), Bin() + "/firefox");
  EXPECT_EQ(FindAssociatedExe("its"), Bin() + "/chromium");
  EXPECT_EQ(FindAssociatedExe("XBM"), Bin() + "/firefox");
  EXPECT_EQ(FindAssociatedExe("txt"), "");

  // The default browser counts when it is one of them, wherever it lives.
  const std::string opt = root_.Path() + "/opt/google/chrome/google-chrome";
  WriteExecutable(opt);
  env_.Set("BROWSER", opt);
  EXPECT_EQ(FindAssociatedExe("its"), opt);
  EXPECT_EQ(FindAssociatedExe("xbm"), Bin() + "/firefox");

  // The other names, in their order, and nothing when none is installed.
  env_.Unset("BROWSER");
  std::filesystem::remove(Bin() + "/chromium");
  EXPECT_EQ(FindAssociatedExe("its"), Bin() + "/google-chrome");
  std::filesystem::remove(Bin() + "/google-chrome");
  WriteExecutable(Bin() + "/google-chrome-stable");
  EXPECT_EQ(FindAssociatedExe("its"), Bin() + "/google-chrome-stable");
  std::filesystem::remove(Bin() + "/firefox");
  EXPECT_EQ(FindAssociatedExe("xbm"), "");
  WriteExecutable(Bin() + "/firefox-esr");
  EXPECT_EQ(FindAssociatedExe("xbm"), Bin() + "/firefox-esr");
}

TEST(DesktopFileParsers, ExecLinesAndListsAsTheFormatsSay) {
  struct Case {
    std::string exec;
    std::vector<std::string> want;
  } cases[] = {
      {"Exec=a b c", {"a", "b", "c"}},
      {"Exec=\"a b\" \"c\\\"d\" e\\\\f", {"a b", "c\"d", "e\\f"}},
      {"Exec=  spaced   out  ", {"spaced", "out"}},
      {"Exec=\"unterminated", {"unterminated"}},
      {"Exec=", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    desktop::DesktopEntry e = desktop::ParseDesktopEntry("[Desktop Entry]\n" + c.exec + "\n");
    EXPECT_TRUE(e.found);
    EXPECT_EQ(e.exec, c.want);
  }
  EXPECT_EQ(desktop::ExecProgram({"env", "A=1", "prog", "x"}), "prog");
  EXPECT_EQ(desktop::ExecProgram({"env"}), "");
  EXPECT_FALSE(desktop::ParseDesktopEntry("[Other]\nExec=x\n").found);
  EXPECT_TRUE(desktop::ParseDesktopEntry("[Desktop Entry]\n").found);
  EXPECT_EQ(desktop::MimeappsEntries("[Default Applications]\r\ntext/html = a.desktop; b.desktop ;;\r\n",
                                     "Default Applications", "text/html"),
            (std::vector<std::string>{"a.desktop", "b.desktop"}));
}

}  // namespace
}  // namespace ps5x::config

namespace ps5x::config {
namespace {

// Without desktop settings (GIO keeping them in memory only), the proxy is
// the environment's, read-only. GIO picks its store once per process: no
// other test of this program touches it.
TEST(ExplorerSettingsFromEnvironment, ReadOnlyAndWithoutTheUserInfo) {
  test::ScopedEnv env;
  env.Set("GSETTINGS_BACKEND", "memory");
  env.Set("http_proxy", "http://jdoe:s3cret@proxy.env.invalid:3128/");
  env.Set("no_proxy", "localhost,.corp.invalid");
  env.Unset("HTTP_PROXY");
  env.Unset("NO_PROXY");
  EXPECT_EQ(ReadExplorerSetting("ProxyEnable", "boolean"), "true");
  EXPECT_EQ(ReadExplorerSetting("ProxyServer", "string"), "proxy.env.invalid:3128");
  EXPECT_EQ(ReadExplorerSetting("ProxyOverride", "string"), "localhost,.corp.invalid");
  WriteExplorerSetting("ProxyOverride", "changed", "string");
  EXPECT_EQ(ReadExplorerSetting("ProxyOverride", "string"), "localhost,.corp.invalid");
  env.Unset("http_proxy");
  env.Set("HTTP_PROXY", "proxy2.env.invalid");
  EXPECT_EQ(ReadExplorerSetting("ProxyServer", "string"), "proxy2.env.invalid");
  env.Unset("HTTP_PROXY");
  EXPECT_EQ(ReadExplorerSetting("ProxyEnable", "boolean"), "false");
  EXPECT_EQ(ReadExplorerSetting("ProxyServer", "string"), "");
}

TEST(ExplorerSettingsFromEnvironment, ProxyUrlForms) {
  struct Case {
    const char* url;
    const char* host;
    int port;
  } cases[] = {
      {"http://proxy:3128", "proxy", 3128},
      {"proxy:3128", "proxy", 3128},
      {"http://u:p@proxy:80/path", "proxy", 80},
      {"http://u:p@w@proxy", "proxy", 0},
      {"http://[::1]:8080/", "[::1]", 8080},
      {"http://[::1]", "[::1]", 0},
      {"proxy:99999", "proxy", 0},
      {"proxy:x", "proxy", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host;
    int port = -1;
    desktop::ParseProxyUrl(c.url, host, port);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace
}  // namespace ps5x::config
