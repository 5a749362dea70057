// The local server of the real ps5x program (a Release build), run in a
// temporary program folder and measured from outside:
//
//  1. Static resources: a 2 KB page served from the repository's cache, one
//     connection per request, at 10 and 100 concurrent connections, by wrk,
//     against nginx (one worker) serving the same bytes in the same run.
//     Target: at least 0.75 of nginx's requests per second, p99 latency at
//     most twice nginx's.
//  2. Script pages: the latency of a trivial page one after another (p50,
//     p99; target p50 at most 350 ms), and 200 pages at once, each of which
//     must arrive whole.
//  3. Soak: 10 000 resource requests and 1 000 pages in a row, none losing
//     output; the process's open descriptors and threads before and after.
//
// Prints its figures; never fails a build. Usage: bench_server [SECONDS
// [static]] (seconds per wrk run, default 10; "static": only the figures
// of 1, the static resource).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "archive/compress.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Tmp() {
  std::string t = (std::filesystem::temp_directory_path() / "ps5x-bench-XXXXXX").string();
  return std::string(mkdtemp(t.data())) + "/";
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One request on its own connection; the whole response ("" on failure).
std::string Fetch(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /" + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

struct WrkResult {
  double rps = 0;
  double p50ms = 0, p99ms = 0;
  long errors = 0;
};

double ToMs(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

WrkResult RunWrk(const std::string& url, int connections, int seconds) {
  ps5x::platform::SpawnOptions options;
  options.pipeStdout = true;
  options.quietStderr = true;
  auto p = ps5x::platform::Process::Start({"wrk", "-t2", "-c" + std::to_string(connections),
                                           "-d" + std::to_string(seconds) + "s", "--latency", "-H",
                                           "Connection: close", url},
                                          options);
  const std::string out = p.ReadStdoutToEnd(std::chrono::seconds(seconds + 60)).value_or("");
  ps5x::platform::WaitProcess(p.Pid(), 10s);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s))"))) r.p50ms = ToMs(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) r.p99ms = ToMs(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    r.errors = std::stol(m[1]) + std::stol(m[3]) + std::stol(m[4]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) r.errors += std::stol(m[1]);
  return r;
}

int CountEntries(const std::string& folder) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}
int OpenDescriptors(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }
int Threads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they come
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string root = Tmp();
  const std::string folder = root + "prog/";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(root + "run");

  // The 2 KB page: plain HTML without a script, the same bytes for nginx.
  std::string page = "<html><head><title>Bench</title></head><body>\r\n";
  while (page.size() < 2030) page += "<p>Pellar Scout serves this line from its cache.</p>\r\n";
  page += "</body></html>\r\n";
  page.resize(2048 - 2);
  page += "\r\n";
  const std::string trivial = "<PELLARSCRIPT>\r\nOutput \"ok\";\r\n</PELLARSCRIPT>";
  const std::string counted =
      "<PELLARSCRIPT>\r\nFOR i := 1 TO 11 DO\r\n  Output \"line \" + i;\r\n</PELLARSCRIPT>";
  ps5x::archive::TCompress pak(ps5x::archive::kProgramKey);
  pak.AddStreamEntry(folder + "html.pak", page, ps5x::archive::kMethodLh5, "bench.htm");
  pak.AddStreamEntry(folder + "html.pak", trivial, ps5x::archive::kMethodLh5, "trivial.htm");
  pak.AddStreamEntry(folder + "html.pak", counted, ps5x::archive::kMethodLh5, "counted.htm");
  WriteFile(root + "www/html/bench.htm", page);
  WriteFile(root + "www/test.txt", "SUCCESS");
  // nginx's worker runs as another user: the folders it reads must be open.
  for (const std::string& d : {root, root + "www", root + "www/html"}) ::chmod(d.c_str(), 0755);
  ::chmod((root + "www/html/bench.htm").c_str(), 0644);
  ::chmod((root + "www/test.txt").c_str(), 0644);

  // nginx, one worker, the same file.
  const uint16_t nginxPort = FreePort();
  std::filesystem::create_directories(root + "nginx/tmp");
  WriteFile(root + "nginx/nginx.conf",
            "worker_processes 1;\ndaemon off;\npid " + root + "nginx/nginx.pid;\nerror_log " + root +
                "nginx/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                "  client_body_temp_path " + root + "nginx/tmp;\n  server {\n    listen 127.0.0.1:" +
                std::to_string(nginxPort) + ";\n    root " + root + "www;\n    location / { }\n  }\n}\n");
  ps5x::platform::SpawnOptions quiet;
  quiet.quietStderr = true;
  std::string nginxBinary = ps5x::platform::FindExecutable("nginx");
  if (nginxBinary.empty()) nginxBinary = "/usr/sbin/nginx";
  auto nginx =
      ps5x::platform::Process::Start({nginxBinary, "-p", root + "nginx", "-c", root + "nginx/nginx.conf"}, quiet);

  bool haveNginx = false;
  for (int i = 0; i < 100 && nginx.Started() && !haveNginx; ++i) {
    haveNginx = Fetch(nginxPort, "html/bench.htm").ends_with(page);
    if (!haveNginx) std::this_thread::sleep_for(100ms);
  }

  // ps5x, Release, standard output read for the launch URL. Its start-up
  // connection check asks the vendor for test.txt: nginx answers it here,
  // so the check passes without leaving the machine.
  ps5x::platform::SpawnOptions options;
  options.pipeStdout = true;
  options.environment = {"XDG_RUNTIME_DIR=" + root + "run", "XDG_CONFIG_HOME=" + root + "config",
                         "HOME=" + root, "BROWSER=/bin/true", "DISPLAY="};
  const std::string vendor = "http://127.0.0.1:" + std::to_string(nginxPort) + "/";
  auto ps5x = ps5x::platform::Process::Start({PS5X_BINARY, "--folder", folder, "--vendor", vendor}, options);
  std::string out;
  const auto until = Clock::now() + 20s;
  while (out.find('\n') == std::string::npos && Clock::now() < until) ps5x.ReadStdout(out, 500ms);
  const std::smatch port_match = [&] {
    std::smatch m;
    std::regex_search(out, m, std::regex(R"(localhost:(\d+)/)"));
    return m;
  }();
  if (port_match.empty()) {
    std::printf("ps5x did not start\n");
    return 1;
  }
  const uint16_t port = uint16_t(std::stoi(port_match[1]));
  const pid_t pid = ps5x.Pid();
  std::this_thread::sleep_for(1s);  // past LaunchPS5X's half second
  const int fdStart = OpenDescriptors(pid), threadsStart = Threads(pid);

  const std::string ours = "http://127.0.0.1:" + std::to_string(port) + "/html/bench.htm";
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginxPort) + "/html/bench.htm";
  const bool sameBytes = Fetch(port, "html/bench.htm").ends_with(page);
  std::printf("Static 2 KB page, one connection per request, wrk -t2, %d s per run%s%s\n", seconds,
              haveNginx ? "" : " (nginx did not start)", sameBytes ? "" : " (ps5x served other bytes!)");
  std::printf("%-6s %12s %12s %8s %10s %10s %8s %8s %8s\n", "conns", "ps5x req/s", "nginx req/s", "ratio",
              "ps5x p99", "nginx p99", "p99 x", "err", "nginx err");
  for (int c : {10, 100}) {
    RunWrk(ours, c, 2);  // warm-up: cache, cached threads
    const WrkResult a = RunWrk(ours, c, seconds);
    const WrkResult b = haveNginx ? RunWrk(theirs, c, seconds) : WrkResult{};
    std::printf("%-6d %12.0f %12.0f %8.2f %8.2fms %8.2fms %8.2f %8ld %8ld\n", c, a.rps, b.rps,
                b.rps > 0 ? a.rps / b.rps : 0.0, a.p99ms, b.p99ms, b.p99ms > 0 ? a.p99ms / b.p99ms : 0.0, a.errors,
                b.errors);
  }
  if (nginx.Started()) ps5x::platform::EndProcess(nginx.Pid(), 3s);
  if (argc > 2 && std::string(argv[2]) == "static") {
    ::kill(pid, SIGTERM);
    ps5x::platform::WaitProcess(pid, 20s);
    std::filesystem::remove_all(root);
    return 0;
  }

  // Script pages one after another.
  std::vector<double> latencies;
  int bad = 0;
  for (int i = 0; i < 60; ++i) {
    const auto t0 = Clock::now();
    const std::string r = Fetch(port, "html/trivial.htm");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.find("\n\r\n\r\nok\r\n") == std::string::npos) ++bad;
  }
  std::printf("\nTrivial script page, one at a time, %zu requests: p50 %.0f ms, p99 %.0f ms, incomplete %d\n",
              latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99), bad);

  // 200 pages at once.
  std::string want;
  for (int k = 1; k <= 10; ++k) want += "line " + std::to_string(k) + "\r\n";
  {
    std::vector<std::thread> clients;
    std::atomic<int> whole{0};
    std::vector<double> times(200);
    const auto t0 = Clock::now();
    for (int i = 0; i < 200; ++i)
      clients.emplace_back([&, i] {
        const auto s = Clock::now();
        if (Fetch(port, "html/counted.htm").find(want) != std::string::npos) ++whole;
        times[size_t(i)] = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
      });
    for (auto& t : clients) t.join();
    std::printf("200 concurrent pages: %d of 200 whole, all done in %.0f ms (per page p50 %.0f ms, p99 %.0f ms)\n",
                whole.load(), std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
                Percentile(times, 0.5), Percentile(times, 0.99));
  }

  // Soak.
  std::this_thread::sleep_for(2s);
  const int fdWarm = OpenDescriptors(pid), threadsWarm = Threads(pid);
  int lost = 0;
  const auto s0 = Clock::now();
  for (int i = 0; i < 10000; ++i)
    if (!Fetch(port, "html/bench.htm").ends_with(page)) ++lost;
  for (int i = 0; i < 1000; ++i)
    if (Fetch(port, "html/counted.htm").find(want) == std::string::npos) ++lost;
  const double soakS = std::chrono::duration<double>(Clock::now() - s0).count();
  std::this_thread::sleep_for(2s);
  std::printf("\nSoak: 10000 resources + 1000 pages in a row in %.1f s, incomplete %d\n", soakS, lost);
  std::printf("  descriptors: at start %d, after the concurrent runs %d, after the soak %d\n", fdStart, fdWarm,
              OpenDescriptors(pid));
  std::printf("  threads:     at start %d, after the concurrent runs %d (idle cached connection threads),"
              " after the soak %d\n",
              threadsStart, threadsWarm, Threads(pid));

  ::kill(pid, SIGTERM);
  const auto status = ps5x::platform::WaitProcess(pid, 20s);
  std::printf("ps5x ended on SIGTERM with status %d\n", status.value_or(-1));
  std::filesystem::remove_all(root);
  return 0;
}
