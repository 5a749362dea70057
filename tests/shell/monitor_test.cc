// The activity monitor's log box and status line, the "Kaboom!" text, and
// the command line.
#include "shell/monitor.h"

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "server/server_fixture.h"
#include "shell/command_line.h"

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
  const std::string k = Monitor::KaboomText(std::make_exception_ptr(std::runtime_error("port taken")), "Output x;");
  EXPECT_EQ(k, "Kaboom!\r\nClassName: std::runtime_error\r\nMessage: port taken\r\nLastCode: Output x;");
}

std::string ReadAll(FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

// An exception that reaches the main loop is never lost: its line goes to
// the error stream (and the box, when the monitor is open) in every case;
// the "Kaboom!" text only with "monitor.on".
TEST(Monitor, ExceptionsAreAlwaysReportedAndKaboomNeedsTheMarkerFile) {
  TempFolder folder;
  FILE* sink = std::tmpfile();
  Monitor m(folder.path(), sink);
  std::vector<std::string> shown;
  m.ShowError = [&](const std::string& text) { shown.push_back(text); };
  m.MyExceptionHandler(std::make_exception_ptr(std::logic_error("port taken")), "");
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(m.Lines().empty());  // the monitor is closed: no box to keep it in
  EXPECT_EQ(ReadAll(sink), "Error: std::logic_error: port taken\n");

  folder.WriteFile("monitor.on", "");
  m.Open();
  m.MyExceptionHandler(std::make_exception_ptr(std::runtime_error("again")), "Output x;");
  EXPECT_EQ(m.Lines(), std::vector<std::string>{"Error: std::runtime_error: again (LastCode: Output x;)"});
  EXPECT_EQ(ReadAll(sink),
            "Error: std::logic_error: port taken\nError: std::runtime_error: again (LastCode: Output x;)\n");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Kaboom!\r\nClassName: std::runtime_error\r\nMessage: again\r\nLastCode: Output x;");
  std::fclose(sink);
}

// With the monitor as the log's sink, a line for the user (a refused
// update, a server that cannot be opened) reaches the error stream exactly
// once, whether the monitor is open or closed.
TEST(Monitor, LinesForTheUserReachTheErrorStreamOnce) {
  TempFolder folder;
  FILE* sink = std::tmpfile();
  Monitor m(folder.path(), sink);
  platform::SetLogSink([&m](std::string_view line) { m.Log(line); }, [&m](std::string_view line) { m.Report(line); });
  platform::LogAndEcho("closed");
  m.Open();
  platform::LogAndEcho("open");
  platform::Log("logged");
  platform::SetLogSink({});
  EXPECT_EQ(ReadAll(sink), "closed\nopen\nlogged\n");
  EXPECT_EQ(m.Lines(), (std::vector<std::string>{"open", "logged"}));
  std::fclose(sink);
}

TEST(CommandLine, OptionsAndUsageErrors) {
  struct Case {
    std::vector<const char*> argv;
    bool ok;
    std::string folder, vendor;
    bool configure;
    uint16_t port = 0;
  };
  const Case cases[] = {
      {{"ps5x"}, true, "", "", false},
      {{"ps5x", "--folder", "/p", "--vendor", "http://v", "-c"}, true, "/p", "http://v", true},
      {{"ps5x", "--port", "65535"}, true, "", "", false, 65535},
      {{"ps5x", "--port", "1"}, true, "", "", false, 1},
      {{"ps5x", "--vendor"}, false, "", "", false},
      {{"ps5x", "-x"}, false, "", "", false},
      {{"ps5x", "stray"}, false, "", "", false},
      {{"ps5x", "--port"}, false, "", "", false},
      {{"ps5x", "--port", "0"}, false, "", "", false},
      {{"ps5x", "--port", "65536"}, false, "", "", false},
      {{"ps5x", "--port", "-1"}, false, "", "", false},
      {{"ps5x", "--port", "80x"}, false, "", "", false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const char* a : c.argv) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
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
    EXPECT_EQ(cl->port, c.port);
    EXPECT_EQ(cl->arguments.size(), c.argv.size() - 1);
  }
}

}  // namespace
}  // namespace ps5x::shell
