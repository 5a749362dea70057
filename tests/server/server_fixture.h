// A real server on 127.0.0.1 (port from the system) over a temporary program
// folder with archives, a real scheduler, and the event tick driven by a
// main-thread timer, as the program runs them; plus a raw TCP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixtures.h"
#include "platform/log.h"
#include "server/page_server.h"

namespace ps5x::server::testing {

using engine::testing::PumpUntil;
using engine::testing::TempFolder;

// Connects to 127.0.0.1:port, from the loopback address 127.0.0.1 + from
// when given (each address is a client of its own to the server); -1 when it
// cannot.
inline int Connect(uint16_t port, uint32_t from = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes or timeoutMs passes.
inline std::string ReadToEnd(int fd, int timeoutMs = 15000) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Sends the parts with a pause between them, then reads the whole response.
inline std::string Exchange(uint16_t port, const std::vector<std::string>& parts, int pauseMs = 0) {
  const int fd = Connect(port);
  if (fd < 0) return "<no connection>";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    ::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
  }
  std::string out = ReadToEnd(fd);
  ::close(fd);
  return out;
}

class ServerFixture : public ::testing::Test {
 protected:
  TempFolder folder;
  std::unique_ptr<engine::TPellarMachine> pm;
  std::unique_ptr<Server> server;
  std::unique_ptr<EventInbox> inbox;
  std::unique_ptr<platform::Timer> tick;
  bool shutdownSeen = false;
  std::mutex log_mutex;
  std::vector<std::string> log;  // guarded by log_mutex

  void SetUp() override {
    platform::SetMainThread();
    platform::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    });
    pm = std::make_unique<engine::TPellarMachine>(folder.path());
    pm->Repository().SetBasePath(folder.path());
    server = std::make_unique<Server>(*pm, folder.path());
    inbox = std::make_unique<EventInbox>(*pm);
    tick = std::make_unique<platform::Timer>(
        [this] {
          tick->SetEnabled(false);
          shutdownSeen = server->RouteEvents(inbox->TakeAll()) || shutdownSeen;
          tick->SetEnabled(true);
        },
        200);
    tick->SetEnabled(true);
    std::string error;
    ASSERT_TRUE(server->OpenOnPort(0, &error)) << error;
  }

  void TearDown() override {
    server->Close();
    server->FreeSessions();
    pm->AbortAll();
    PumpUntil([&] {
      pm->Schedule();
      pm->AbortAll();
      return engine::TMachineThread::RunningThreads() == 0 && server->Socket().ConnectionThreads() == 0;
    });
    tick.reset();
    server.reset();
    inbox.reset();
    pm.reset();
    platform::SetLogSink({});
  }

  uint16_t Port() const { return server->Port(); }

  // The exchange on a client thread while this (main) thread serves the
  // synchronised calls and the ticks.
  std::string Request(const std::vector<std::string>& parts, int pauseMs = 0) {
    std::string result;
    std::atomic<bool> done{false};
    std::thread client([&] {
      result = Exchange(Port(), parts, pauseMs);
      done = true;
    });
    PumpUntil([&] { return done.load(); }, 30000);
    client.join();
    return result;
  }
  // The header line that carries the run's key, as the user's browser sends
  // it after the launch page.
  std::string KeyCookie() const { return "Cookie: ps5xkey=" + server->Key() + "\r\n"; }
  // A GET with the key (extra header lines after it).
  std::string Get(const std::string& target, const std::string& extra = "") {
    return Request({"GET /" + target + " HTTP/1.0\r\nHost: localhost\r\n" + KeyCookie() + extra + "\r\n"});
  }

  bool Logged(const std::string& line) {
    std::lock_guard lock(log_mutex);
    for (const auto& l : log)
      if (l == line) return true;
    return false;
  }
  int LoggedTimes(const std::string& line) {
    std::lock_guard lock(log_mutex);
    return int(std::count(log.begin(), log.end(), line));
  }
  bool LoggedPrefix(const std::string& prefix) {
    std::lock_guard lock(log_mutex);
    for (const auto& l : log)
      if (l.starts_with(prefix)) return true;
    return false;
  }
};

}  // namespace ps5x::server::testing
