// The local server of the real ps5x program (a Release build), run in a
// temporary program folder and measured from outside, with the run's key
// (the cookie a browser gets from the launch page) on every request:
//
//  1. Static resource: a 2 KB style sheet served from the repository's
//     cache, one connection per request, at 10 and 100 concurrent
//     connections, by wrk, against nginx (one worker) serving the same bytes.
//     Targets: at least 1.0 of nginx's requests per second at 10
//     connections and 0.75 at 100, p99 latency at most twice nginx's.
//  2. What a browser loads: one script page and ten static resources,
//     requested in turn by 20 connections at once (wrk with a request
//     script), against nginx serving the same set with the page's output
//     written out as a file.
//  3. Script pages: the latency of a trivial page one after another (p50,
//     p99), and 200 pages at once, each of which must arrive whole.
//  4. Soak: 10 000 resource requests and 1 000 pages in a row, none losing
//     output; the process's open descriptors and threads before and after.
//
// With PS5X_BENCH_BEFORE naming another ps5x binary (an earlier build),
// 1 and 2 run it too, in the same rounds: each round runs the earlier build,
// nginx, this build, nginx, so that other work on the machine weighs on all
// of them alike; the figures are medians over the rounds, each ratio the
// median of a run's figure over that of the nginx run right after it.
//
// Prints its figures; never fails a build. Usage: bench_server [SECONDS
// [static [ROUNDS]]] (seconds per wrk run, default 10; "static": only the
// figures of 1; ROUNDS per figure, default 3; "all" in place of "static"
// runs everything with a given ROUNDS).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// One request on its own connection, with the run's key when cookie is set;
// the whole response ("" on failure).
std::string Fetch(uint16_t port, const std::string& path, const std::string& cookie = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET /" + path + " HTTP/1.0\r\nHost: localhost\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    req += "\r\n";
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

std::string Body(const std::string& response) {
  const size_t at = response.find("\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 3);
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

// wrk against url with one connection per request; script, when given, is a
// wrk request script (the paths to take in turn).
WrkResult RunWrk(const std::string& url, int connections, int seconds, const std::string& cookie,
                 const std::string& script = "") {
  ps5x::platform::SpawnOptions options;
  options.pipeStdout = true;
  options.quietStderr = true;
  std::vector<std::string> argv = {"wrk",
                                   "-t2",
                                   "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s",
                                   "--latency",
                                   "-H",
                                   "Connection: close"};
  if (!cookie.empty()) argv.insert(argv.end(), {"-H", "Cookie: " + cookie});
  if (!script.empty()) argv.insert(argv.end(), {"-s", script});
  argv.push_back(url);
  auto p = ps5x::platform::Process::Start(argv, options);
  const std::string out = p.ReadStdoutToEnd(std::chrono::seconds(seconds + 60)).value_or("");
  ps5x::platform::WaitProcess(p.Pid(), 10s);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s))"))) r.p50ms = ToMs(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) r.p99ms = ToMs(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    r.errors = std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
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
double Median(const std::vector<double>& v) { return Percentile(v, 0.5); }

// The content both servers serve: ps5x from its archive, nginx the same
// bytes as files (the script page as the output ps5x gave for it).
struct Content {
  std::string resource;                                  // html/bench.css, 2 KB
  std::vector<std::pair<std::string, std::string>> mix;  // the ten resources of the mixed load
  std::string trivial = "<PELLARSCRIPT>\r\nOutput \"ok\";\r\n</PELLARSCRIPT>";
  std::string counted = "<PELLARSCRIPT>\r\nFOR i := 1 TO 11 DO\r\n  Output \"line \" + i;\r\n</PELLARSCRIPT>";
  std::string page =
      "<html><head><title>Search</title><link rel=\"stylesheet\" href=\"r1.css\"></head><body>\r\n"
      "<PELLARSCRIPT>\r\nFOR i := 1 TO 30 DO\r\n  Output \"<p class=row>Clerk, office \" + i + \", full time</p>\";\r\n"
      "</PELLARSCRIPT>\r\n</body></html>";
};

Content MakeContent() {
  Content c;
  // Style-sheet-like text, a line break about every 60 bytes.
  auto text = [](size_t size, char seed) {
    std::string t;
    while (t.size() < size) t += std::string(".row") + seed + " { margin: 0 4px; color: #333; }\r\n";
    t.resize(size);
    return t;
  };
  c.resource = text(2048, 'a');
  const char* names[] = {"r1.css", "r2.js", "r3.png", "r4.png", "r5.gif",
                         "r6.css", "r7.js", "r8.png", "r9.ico", "r10.svg"};
  const size_t sizes[] = {4096, 8192, 6144, 1024, 1536, 2048, 1024, 3072, 512, 2560};
  for (int i = 0; i < 10; ++i) c.mix.emplace_back(names[i], text(sizes[i], char('b' + i)));
  return c;
}

// One ps5x process on a program folder of its own, and what a browser needs
// to talk to it.
struct Ps5x {
  std::string name;
  ps5x::platform::Process process;
  uint16_t port = 0;
  std::string cookie;  // "ps5xkey=KEY"
  pid_t Pid() const { return process.Pid(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }
};

// Starts binary on a fresh program folder under root holding content; the
// vendor address is nginx's (its start-up check asks it for test.txt).
std::unique_ptr<Ps5x> StartPs5x(const std::string& name, const std::string& binary, const std::string& root,
                                const Content& content, const std::string& vendor) {
  const std::string base = root + name + "/";
  const std::string folder = base + "prog/";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(base + "run");
  ps5x::archive::TCompress pak(ps5x::archive::kProgramKey);
  const std::string html = folder + "html.pak";
  pak.AddStreamEntry(html, content.resource, ps5x::archive::kMethodLh5, "bench.css");
  pak.AddStreamEntry(html, content.trivial, ps5x::archive::kMethodLh5, "trivial.htm");
  pak.AddStreamEntry(html, content.counted, ps5x::archive::kMethodLh5, "counted.htm");
  pak.AddStreamEntry(html, content.page, ps5x::archive::kMethodLh5, "mix.htm");
  for (const auto& [entry, bytes] : content.mix) pak.AddStreamEntry(html, bytes, ps5x::archive::kMethodLh5, entry);

  auto p = std::make_unique<Ps5x>();
  p->name = name;
  ps5x::platform::SpawnOptions options;
  options.pipeStdout = true;
  options.environment = {"XDG_RUNTIME_DIR=" + base + "run", "XDG_CONFIG_HOME=" + base + "config", "HOME=" + base,
                         "BROWSER=/bin/true", "DISPLAY="};
  p->process = ps5x::platform::Process::Start({binary, "--folder", folder, "--vendor", vendor}, options);
  // The launch address: http://localhost:PORT/html/launch.html?key=KEY.
  std::string out;
  std::smatch m;
  const auto until = Clock::now() + 20s;
  while (!std::regex_search(out, m, std::regex(R"(localhost:(\d+)/\S*key=([0-9a-fA-F]+))")) && Clock::now() < until)
    p->process.ReadStdout(out, 500ms);
  if (m.empty()) return nullptr;
  p->port = uint16_t(std::stoi(m[1]));
  p->cookie = "ps5xkey=" + m[2].str();
  return p;
}

void Stop(Ps5x& p) {
  ::kill(p.Pid(), SIGTERM);
  const auto status = ps5x::platform::WaitProcess(p.Pid(), 20s);
  std::printf("%s ended on SIGTERM with status %d\n", p.name.c_str(), status.value_or(-1));
}

// Runs of one workload: each program in turn, each followed by nginx.
struct Series {
  std::vector<double> rps, p50, p99, rpsRatio, p99Ratio;
  long errors = 0;
};

void Add(Series& s, const WrkResult& r, const WrkResult& nginx) {
  s.rps.push_back(r.rps);
  s.p50.push_back(r.p50ms);
  s.p99.push_back(r.p99ms);
  if (nginx.rps > 0) s.rpsRatio.push_back(r.rps / nginx.rps);
  if (nginx.p99ms > 0) s.p99Ratio.push_back(r.p99ms / nginx.p99ms);
  s.errors += r.errors;
}

void PrintSeries(const char* label, const char* who, const Series& s) {
  std::printf("%-22s %-7s %10.0f %9.2fms %9.2fms %7.2f %7.2f %6ld\n", label, who, Median(s.rps), Median(s.p50),
              Median(s.p99), Median(s.rpsRatio), Median(s.p99Ratio), s.errors);
}

// Rounds of (each program, nginx) on one workload; path is the URL path,
// script a wrk request script or "".
void Compare(const char* label, const std::vector<Ps5x*>& programs, uint16_t nginxPort, const std::string& path,
             int connections, int seconds, int rounds, const std::string& script) {
  const std::string theirs = "http://127.0.0.1:" + std::to_string(nginxPort) + "/" + path;
  for (Ps5x* p : programs) RunWrk(p->Url(path), connections, 2, p->cookie, script);  // warm-up: cache, threads
  RunWrk(theirs, connections, 2, "", script);
  std::vector<Series> ours(programs.size());
  Series nginx;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < programs.size(); ++i) {
      const WrkResult a = RunWrk(programs[i]->Url(path), connections, seconds, programs[i]->cookie, script);
      const WrkResult b = RunWrk(theirs, connections, seconds, "", script);
      Add(ours[i], a, b);
      Add(nginx, b, b);
    }
  }
  for (size_t i = 0; i < programs.size(); ++i) PrintSeries(label, programs[i]->name.c_str(), ours[i]);
  PrintSeries(label, "nginx", nginx);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they come
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const bool staticOnly = argc > 2 && std::string(argv[2]) == "static";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const char* before = std::getenv("PS5X_BENCH_BEFORE");
  const std::string root = Tmp();
  const Content content = MakeContent();

  // nginx, one worker, the same files; the script page comes later, as
  // ps5x renders it.
  const std::string www = root + "www/";
  WriteFile(www + "html/bench.css", content.resource);
  for (const auto& [entry, bytes] : content.mix) WriteFile(www + "html/" + entry, bytes);
  WriteFile(www + "test.txt", "SUCCESS");
  const uint16_t nginxPort = FreePort();
  std::filesystem::create_directories(root + "nginx/tmp");
  WriteFile(root + "nginx/nginx.conf",
            "worker_processes 1;\ndaemon off;\npid " + root + "nginx/nginx.pid;\nerror_log " + root +
                "nginx/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                "  sendfile on;\n  client_body_temp_path " +
                root + "nginx/tmp;\n  server {\n    listen 127.0.0.1:" + std::to_string(nginxPort) + ";\n    root " +
                www + ";\n    location / { }\n  }\n}\n");
  ps5x::platform::SpawnOptions quiet;
  quiet.quietStderr = true;
  std::string nginxBinary = ps5x::platform::FindExecutable("nginx");
  if (nginxBinary.empty()) nginxBinary = "/usr/sbin/nginx";
  auto nginx =
      ps5x::platform::Process::Start({nginxBinary, "-p", root + "nginx", "-c", root + "nginx/nginx.conf"}, quiet);
  // nginx's worker runs as another user: what it reads must be open to it.
  auto openUp = [&] {
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    for (const auto& e : std::filesystem::recursive_directory_iterator(www))
      std::filesystem::permissions(e.path(), std::filesystem::perms(e.is_directory() ? 0755 : 0644));
    std::filesystem::permissions(www, std::filesystem::perms(0755));
  };
  openUp();
  bool haveNginx = false;
  for (int i = 0; i < 100 && nginx.Started() && !haveNginx; ++i) {
    haveNginx = Body(Fetch(nginxPort, "html/bench.css")) == content.resource;
    if (!haveNginx) std::this_thread::sleep_for(100ms);
  }
  const std::string vendor = "http://127.0.0.1:" + std::to_string(nginxPort) + "/";

  std::unique_ptr<Ps5x> earlier;
  if (before) {
    earlier = StartPs5x("before", before, root, content, vendor);
    if (!earlier) std::printf("the earlier build (%s) did not start\n", before);
  }
  std::unique_ptr<Ps5x> current = StartPs5x(before ? "after" : "ps5x", PS5X_BINARY, root, content, vendor);
  if (!current) {
    std::printf("ps5x did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(1s);  // past LaunchPS5X's half second
  std::vector<Ps5x*> programs;
  if (earlier) programs.push_back(earlier.get());
  programs.push_back(current.get());
  const pid_t pid = current->Pid();
  const int fdStart = OpenDescriptors(pid), threadsStart = Threads(pid);

  // The script page as ps5x renders it, for nginx.
  const std::string rendered = Body(Fetch(current->port, "html/mix.htm", current->cookie));
  WriteFile(www + "html/mix.htm", rendered);
  openUp();
  for (Ps5x* p : programs) {
    const bool same = Body(Fetch(p->port, "html/bench.css", p->cookie)) == content.resource &&
                      Body(Fetch(p->port, "html/mix.htm", p->cookie)) == rendered;
    if (!same) std::printf("%s served other bytes than nginx!\n", p->name.c_str());
  }
  std::printf("Interleaved rounds: %d, %d s per wrk run (wrk -t2, one connection per request)%s\n", rounds, seconds,
              haveNginx ? "" : " (nginx did not start)");
  std::printf("%-22s %-7s %10s %11s %11s %7s %7s %6s\n", "workload", "server", "req/s", "p50", "p99", "req/s x",
              "p99 x", "err");
  for (int c : {10, 100}) {
    const std::string label = "2 KB resource, " + std::to_string(c) + " c";
    Compare(label.c_str(), programs, nginxPort, "html/bench.css", c, seconds, rounds, "");
  }
  if (!staticOnly) {
    // What a browser loads: the page, then its ten resources, in turn.
    const std::string script = root + "mix.lua";
    std::string lua = "local paths = {\"/html/mix.htm\"";
    for (const auto& entry : content.mix) lua += ", \"/html/" + entry.first + "\"";
    lua += "}\nlocal n = 0\nrequest = function()\n  n = n % #paths + 1\n  return wrk.format(\"GET\", paths[n])\nend\n";
    WriteFile(script, lua);
    Compare("page + 10 resources, 20", programs, nginxPort, "html/mix.htm", 20, seconds, rounds, script);
  }
  if (nginx.Started()) ps5x::platform::EndProcess(nginx.Pid(), 3s);
  if (earlier) Stop(*earlier);
  if (staticOnly) {
    Stop(*current);
    std::filesystem::remove_all(root);
    return 0;
  }

  // Script pages one after another.
  const uint16_t port = current->port;
  const std::string& cookie = current->cookie;
  std::vector<double> latencies;
  int bad = 0;
  for (int i = 0; i < 60; ++i) {
    const auto t0 = Clock::now();
    const std::string r = Fetch(port, "html/trivial.htm", cookie);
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
        if (Fetch(port, "html/counted.htm", cookie).find(want) != std::string::npos) ++whole;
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
    if (Body(Fetch(port, "html/bench.css", cookie)) != content.resource) ++lost;
  for (int i = 0; i < 1000; ++i)
    if (Fetch(port, "html/counted.htm", cookie).find(want) == std::string::npos) ++lost;
  const double soakS = std::chrono::duration<double>(Clock::now() - s0).count();
  std::this_thread::sleep_for(2s);
  std::printf("\nSoak: 10000 resources + 1000 pages in a row in %.1f s, incomplete %d\n", soakS, lost);
  std::printf("  descriptors: at start %d, after the concurrent runs %d, after the soak %d\n", fdStart, fdWarm,
              OpenDescriptors(pid));
  std::printf(
      "  threads:     at start %d, after the concurrent runs %d (idle cached connection threads),"
      " after the soak %d\n",
      threadsStart, threadsWarm, Threads(pid));
  Stop(*current);
  std::filesystem::remove_all(root);
  return 0;
}
