// The activity monitor's log box and status line, the "Kaboom!" text, and
// the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "server/server_fixture.h"
#include "shell/command_line.h"
#include "shell/monitor.h"

namespace ps5x::shell {
namespace {

using server::testing::TempFolder;

TEST(Monitor, KeepsTheLast501LinesOnlyWhileOpen) {
  TempFolder folder;
  FILE* sink = std::tmpfile();
  Monitor m(folder.path(), sink);
  m.Log("before opening");
  EXPECT_TRUE(m.Lines().empty());
  m.Open();
  for (int i = 1; i <= 600; ++i) m.Log("line " + std::to_string(i));
  const auto lines = m.Lines();
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_EQ(lines.front(), "line 100");
  EXPECT_EQ(lines.back(), "line 600");
  m.Close();
  m.Log("after closing");
  EXPECT_EQ(m.Lines().back(), "line 600");
  // Every kept line was also echoed to the error stream.
  std::rewind(sink);
  char buf[32] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, sink), nullptr);
  EXPECT_STREQ(buf, "line 1\n");
  std::fclose(sink);
}

TEST(Monitor, StatusTextAndKaboomText) {
  EXPECT_EQ(Monitor::StatusText({1, 2, 0, 4}), "Pending: 1  Running: 2  Sessions: 0  Events: 4");
  const std::string k =
      Monitor::KaboomText(std::make_exception_ptr(std::runtime_error("port taken")), "Output x;");
  EXPECT_EQ(k, "Kaboom!\r\nClassName: std::runtime_error\r\nMessage: port taken\r\nLastCode: Output x;");
}

TEST(Monitor, ExceptionHandlerIsSilentWithoutTheMarkerFile) {
  TempFolder folder;
  Monitor m(folder.path());
  std::vector<std::string> shown;
  m.ShowError = [&](const std::string& text) { shown.push_back(text); };
  const auto error = std::make_exception_ptr(std::logic_error("x"));
  m.MyExceptionHandler(error, "");
  EXPECT_TRUE(shown.empty());
  folder.WriteFile("monitor.on", "");
  m.MyExceptionHandler(error, "");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("Kaboom!\r\n"));
}

TEST(CommandLine, OptionsAndUsageErrors) {
  struct Case {
    std::vector<const char*> argv;
    bool ok;
    std::string folder, vendor;
    bool configure;
  };
  const Case cases[] = {
      {{"ps5x"}, true, "", "", false},
      {{"ps5x", "--folder", "/p", "--vendor", "http://v", "-c"}, true, "/p", "http://v", true},
      {{"ps5x", "--vendor"}, false, "", "", false},
      {{"ps5x", "-x"}, false, "", "", false},
      {{"ps5x", "stray"}, false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.size());
    std::string error;
    const auto cl = ParseCommandLine(int(c.argv.size()), c.argv.data(), &error);
    ASSERT_EQ(cl.has_value(), c.ok) << error;
    if (!cl) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(cl->folder, c.folder);
    EXPECT_EQ(cl->vendor, c.vendor);
    EXPECT_EQ(cl->configure, c.configure);
    EXPECT_EQ(cl->arguments.size(), c.argv.size() - 1);
  }
}

}  // namespace
}  // namespace ps5x::shell
