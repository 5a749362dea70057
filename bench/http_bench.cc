// Download speed of a machine against curl: a 100 MB body from a loopback
// server, fetched by a machine (HTTP.GET with Http.Filename, run through the
// scheduler so that every "HttpData" event is a real synchronous call to this
// main thread) and by `curl -o` in the same run. Prints MB/s of both and
// their ratio; it never fails on the figures.
//
//   bench_http [megabytes] [rounds]     (defaults: 100, 3)
//   BENCH_PHASES=1 bench_http ...       also prints when each event other
//                                       than HttpData reached this thread
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/pellar_machine.h"
#include "platform/message_loop.h"
#include "platform/text.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace ps5x;

// Answers every request on 127.0.0.1 with the same body, one connection at a
// time, then closes the connection.
class BodyServer {
 public:
  explicit BodyServer(const std::string& body) : body_(body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      std::perror("bench_http: listen");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BodyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
      bool ok = SendAll(c, head.data(), head.size());
      if (ok && request.starts_with("GET")) SendAll(c, body_.data(), body_.size());
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }

  const std::string& body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool SameFile(const std::string& path, const std::string& body) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  return data == body;
}

// Seconds curl takes for the whole download (process start included), or a
// negative value when it fails.
double CurlSeconds(const std::string& url, const std::string& file) {
  std::vector<std::string> args = {"curl", "-s", "-S", "-o", file, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? s : -1;
}

struct MachineRun {
  double seconds = -1;
  size_t dataEvents = 0;
};

MachineRun MachineSeconds(engine::TPellarMachine& pm, const std::string& url, const std::string& file) {
  auto item = pm.NewItem();
  item->Script = {"Http.URL := \"" + url + "\";", "Http.Filename := \"" + file + "\";", "HTTP.GET;"};
  MachineRun run;
  bool failed = false;
  auto& queue = platform::MessageQueue::Current();
  const auto t0 = Clock::now();
  pm.Enqueue(std::move(item));
  for (;;) {
    pm.Schedule();
    for (const auto& e : pm.TakeEvents()) {
      if (std::getenv("BENCH_PHASES") && e.EventType != "HttpData")
        std::fprintf(stderr, "%8.3f %s\n", std::chrono::duration<double>(Clock::now() - t0).count(), e.EventType.c_str());
      if (e.EventType == "HttpData") ++run.dataEvents;
      if (e.EventType == "HttpError") {
        std::fprintf(stderr, "bench_http: machine: %s\n", e.EventMessage.c_str());
        failed = true;
      }
    }
    if (pm.Idle()) break;
    queue.WaitAndProcess(Clock::now() + std::chrono::milliseconds(5));
  }
  if (!failed) run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? size_t(std::atoi(argv[1])) : 100;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const size_t size = megabytes * 1000 * 1000;

  platform::SetMainThread();
  std::string tmpl = (std::filesystem::temp_directory_path() / "ps5x-bench-http-XXXXXX").string();
  const std::string folder = std::string(::mkdtemp(tmpl.data())) + "/";

  std::string body(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : body) {  // text-like bytes with line breaks, as pages have
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = (x % 61 == 0) ? '\n' : char('a' + x % 26);
  }
  BodyServer server(body);

  int status = 0;
  {
    engine::TPellarMachine pm(folder);
    pm.SetTickEnabled(false);
    std::vector<double> curlRates, machineRates;
    size_t events = 0;
    for (int r = 0; r < rounds; ++r) {
      const double c = CurlSeconds(server.Url(), folder + "curl.bin");
      if (c > 0 && SameFile(folder + "curl.bin", body)) curlRates.push_back(double(size) / 1e6 / c);
      std::filesystem::remove(folder + "curl.bin");

      const MachineRun m = MachineSeconds(pm, server.Url(), "machine.bin");
      if (m.seconds > 0 && SameFile(folder + "machine.bin", body)) {
        machineRates.push_back(double(size) / 1e6 / m.seconds);
        events = m.dataEvents;
      }
      std::filesystem::remove(folder + "machine.bin");
    }
    if (curlRates.empty() || machineRates.empty()) {
      std::fprintf(stderr, "bench_http: a download failed (curl %zu, machine %zu of %d)\n", curlRates.size(),
                   machineRates.size(), rounds);
      status = 1;
    } else {
      const double c = Median(curlRates), m = Median(machineRates);
      std::printf("HTTP download of %zu MB from 127.0.0.1, median of %d rounds\n", megabytes, rounds);
      std::printf("  curl -o                    %8.1f MB/s\n", c);
      std::printf("  machine HTTP.GET + file    %8.1f MB/s  (%zu HttpData events)\n", m, events);
      std::printf("  machine / curl             %8.2f\n", m / c);
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
