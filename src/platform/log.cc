#include "platform/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace ps5x::platform {

namespace {
std::mutex g_log_mutex;
std::function<void(std::string_view)> g_sink;    // guarded by g_log_mutex
std::function<void(std::string_view)> g_report;  // guarded by g_log_mutex
}  // namespace

void Log(std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void LogAndEcho(std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  if (g_report) {
    g_report(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  if (g_sink) g_sink(line);
}

void SetLogSink(std::function<void(std::string_view)> sink, std::function<void(std::string_view)> report) {
  std::lock_guard lock(g_log_mutex);
  g_sink = std::move(sink);
  g_report = std::move(report);
}

void Beep(std::string_view where, int times) {
  if (isatty(STDERR_FILENO)) {
    for (int i = 0; i < times; ++i) std::fputc('\a', stderr);
    std::fflush(stderr);
  }
  Log(std::string("Beep: failure swallowed in ") + std::string(where));
}

}  // namespace ps5x::platform
