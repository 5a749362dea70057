// "cmake --install" of this build into a staging root, and the staged ps5x
// run as an installed program: the files land in the GNU folders, the desktop
// entry and the AppStream data pass their validators, the program serves the
// shipped pages with nothing written outside the user's XDG folders, a second
// user starts with the shipped content, and a downloaded "ps5x.new" is
// removed instead of swapped.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "server/server_fixture.h"
#include "support/loopback_http_server.h"
#include "support/required_tool.h"
#include "support/temp_dir.h"

namespace ps5x {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs argv to its end (bounded), with extra environment entries.
RunResult RunTool(const std::vector<std::string>& argv, std::vector<std::string> environment = {}) {
  std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  platform::SpawnOptions options;
  options.pipeStdout = true;
  options.environment = std::move(environment);
  platform::Process p = platform::Process::Start(shell, options);
  RunResult r;
  if (!p.Started()) return r;
  r.output = p.ReadStdoutToEnd(120s).value_or("(no end of output)");
  r.status = platform::WaitProcess(p.Pid(), 10s).value_or(-1);
  return r;
}

// Every file below root with its size, mode and modification time: what a
// run must leave as it was.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::ostringstream s;
    s << st.st_size << " " << std::oct << st.st_mode << " " << std::dec << st.st_mtim.tv_sec << "."
      << st.st_mtim.tv_nsec;
    files[e.path().string().substr(root.size())] = s.str();
  }
  return files;
}

std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) files.push_back(e.path().string().substr(root.size()));
  std::sort(files.begin(), files.end());
  return files;
}

// A GET of path with the run's key from the launch address url, as the
// browser sends it once the launch page has set its cookie.
std::string Get(const std::string& url, const std::string& path) {
  const auto port = uint16_t(std::stoi(url.substr(std::string("http://localhost:").size())));
  const std::string key = url.substr(url.find("?key=") + 5);
  return server::testing::Exchange(
      port, {"GET /" + path + " HTTP/1.0\r\nHost: localhost\r\nCookie: ps5xkey=" + key + "\r\n\r\n"});
}

class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage_ = new test::TempDir();
    fs::create_directories(Stage());
    const RunResult r =
        RunTool({CMAKE_COMMAND, "--install", PS5X_BUILD_DIR, "--prefix", "/usr"}, {"DESTDIR=" + Stage()});
    install_ = new RunResult(r);
  }
  static void TearDownTestSuite() {
    delete stage_;
    delete install_;
  }
  static std::string Stage() { return stage_->File("stage"); }
  static std::string Usr() { return Stage() + "/usr/"; }

  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }

  static test::TempDir* stage_;
  static RunResult* install_;
};
test::TempDir* Installed::stage_ = nullptr;
RunResult* Installed::install_ = nullptr;

TEST_F(Installed, PutsEachFileInItsGnuFolder) {
  test::RequiredTool("help2man");  // the man pages are made with it
  std::vector<std::string> want;
  for (const char* p : {"ps5x", "ps5x-pak", "ps5x-run", "ps5x-sign"}) {
    want.push_back(std::string("bin/") + p);
    want.push_back(std::string("share/man/man1/") + p + ".1.gz");
  }
  for (const char* a : {"html", "ws", "res", "images"}) want.push_back(std::string("share/pellar-scout/") + a + ".pak");
  for (const char* f : {"share/applications/pellar-scout.desktop", "share/icons/hicolor/scalable/apps/pellar-scout.svg",
                        "share/metainfo/com.pellarlabs.PellarScout.metainfo.xml", "share/doc/pellar-scout/changelog.gz",
                        "share/doc/pellar-scout/copyright"})
    want.push_back(f);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FilesBelow(Usr()), want);
  for (const char* p : {"ps5x", "ps5x-pak", "ps5x-run", "ps5x-sign"})
    EXPECT_EQ(test::FileMode(Usr() + "bin/" + p) & 0777, 0755u) << p;
  // The version is the build's one version, in the program and its page.
  EXPECT_EQ(RunTool({Usr() + "bin/ps5x", "--version"}).output, "Pellar Scout Version " PS5X_VERSION "\n");
  const RunResult man = RunTool({"/bin/sh", "-c", "gzip -dc \"$0\"", Usr() + "share/man/man1/ps5x.1.gz"});
  EXPECT_NE(man.output.find("--folder"), std::string::npos) << "the page is made from --help";
  EXPECT_NE(man.output.find(PS5X_VERSION), std::string::npos);
}

TEST_F(Installed, DesktopEntryAndAppStreamDataPassTheirValidators) {
  const std::string desktopValidate = test::RequiredTool("desktop-file-validate");
  const std::string appstream = test::RequiredTool("appstreamcli");
  if (!desktopValidate.empty()) {
    const RunResult r = RunTool({desktopValidate, Usr() + "share/applications/pellar-scout.desktop"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
  }
  if (!appstream.empty()) {
    const RunResult r =
        RunTool({appstream, "validate", "--no-net", Usr() + "share/metainfo/com.pellarlabs.PellarScout.metainfo.xml"});
    EXPECT_EQ(r.status, 0) << r.output;
  }
  const std::string entry = test::ReadFile(Usr() + "share/applications/pellar-scout.desktop");
  for (const char* line : {"\nExec=ps5x\n", "\nGenericName=Job Search\n", "\nCategories=Office;Network;\n",
                           "\nStartupNotify=false\n", "\nIcon=pellar-scout\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;
}

// The staged ps5x as two users would run it: each with a HOME, XDG folders
// of their own (XDG_DATA_HOME unset, so ~/.local/share counts) and a vendor
// on loopback whose test document passes the start-up connection check.
TEST_F(Installed, ServesTheShippedPagesAndWritesOnlyInTheUsersFolders) {
  test::TempDir users;
  test::LoopbackHttpServer vendor;
  vendor.Route("/v/test.txt", test::Reply(200, "OK", "SUCCESS"));
  const auto before = Snapshot(Stage());

  auto runUser = [&](const std::string& name, bool leaveNewExecutable) {
    SCOPED_TRACE(name);
    const std::string home = users.File(name);
    const std::string run = users.File(name + "-run");
    fs::create_directories(home);
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const std::string data = home + "/.local/share/pellar-scout/";
    if (leaveNewExecutable) {
      // What an update would have left: the package manager's executable
      // is never swapped, so the file goes and the log says why.
      test::WriteFile(data + "ps5x.new", "#!/bin/sh\nexit 7\n");
      ::chmod((data + "ps5x.new").c_str(), 0755);
    }
    const std::string log = users.File(name + ".log");
    platform::SpawnOptions options;
    options.pipeStdout = true;
    options.environment = {"HOME=" + home, "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=" + run,
                           "BROWSER=true", "DISPLAY=",       "WAYLAND_DISPLAY="};
    platform::Process p = platform::Process::Start(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"" + log + "\"", Usr() + "bin/ps5x", "--vendor", vendor.Url("/v")},
        options);
    ASSERT_TRUE(p.Started());
    std::string out;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until)
      if (p.ReadStdout(out, 500ms) == platform::ReadStatus::kEndOfFile) break;
    const std::string url = out.substr(0, out.find('\n'));
    ASSERT_TRUE(url.starts_with("http://localhost:")) << out << test::ReadFile(log);
    EXPECT_NE(Get(url, "html/launch.html").find("<title>Pellar Scout Launcher</title>"), std::string::npos);
    EXPECT_NE(Get(url, "html/search.htm").find("<title>Pellar Scout - Search</title>"), std::string::npos);
    ::kill(p.Pid(), SIGTERM);
    EXPECT_EQ(platform::WaitProcess(p.Pid(), 20s).value_or(-1), 0);

    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_FALSE(fs::exists(data + "html.pak")) << "the shipped archive is read where it lies";
    EXPECT_FALSE(fs::exists(data + "ps5x.new"));
    if (leaveNewExecutable) {
      EXPECT_NE(test::ReadFile(log).find("the program itself is updated by the package manager"), std::string::npos)
          << test::ReadFile(log);
    }
    // Below HOME only the XDG data and configuration folders were written.
    for (const std::string& f : FilesBelow(home + "/"))
      EXPECT_TRUE(f.starts_with(".local/share/pellar-scout/") || f.starts_with(".config/pellar-scout/")) << f;
  };
  runUser("ann", true);
  runUser("bob", false);  // a second user: the shipped content, nothing of ann's
  EXPECT_EQ(Snapshot(Stage()), before) << "the staging root changed";
}

}  // namespace
}  // namespace ps5x
