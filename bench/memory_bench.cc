// The peak memory of a whole ps5x process during one search, against sites
// that send more than a search needs. ps5x-run (Release) runs the results
// page over a program folder whose one source is a feed (the shipped
// content, as bench_feed packs it), with the feed's answer made on the fly
// by a loopback server of this benchmark:
//   baseline   a feed of 100 ordinary items (what the program costs anyway)
//   endless    an answer that never ends (no length, 64 KiB blocks)
//   200 MiB    a feed of 200 MiB of items, its length announced
//   tiny items a feed just under the body bound of one-line items (about a
//              million), which XMLITEMS( reads to its bound on items
// The figure is VmHWM, read from /proc/PID/status while the process runs
// (every 5 ms; it only grows), checked against wait4's ru_maxrss. The
// process must end on its own with the page's status line for the source.
//
// The bound: the body bound (kMaxSourceBodySize, 32 MiB) at most twice over
// (the body as received, and the items and rows made from it) above the
// baseline; an answer past the bound ends the request. Prints the figures;
// never fails a build.
//
//   bench_memory [--runner PS5X-RUN]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "nginx_server.h"
#include "program_folder.h"

namespace {

using namespace ps5x;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t(1) << 20;

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// A feed of `size` bytes (announced with its length) made of `item` over
// and over.
void SendFeed(int fd, size_t size, const std::string& item) {
  const std::string head = "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel><title>Bench</title>\n";
  const std::string tail = "</channel></rss>\n";
  std::string block;
  while (block.size() < 64 * 1024) block += item;
  if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n" + head))
    return;
  size_t sent = head.size();
  while (sent + block.size() + tail.size() <= size) {
    if (!SendAll(fd, block)) return;
    sent += block.size();
  }
  std::string rest;
  while (sent + rest.size() + item.size() + tail.size() <= size) rest += item;
  rest.append(size - sent - rest.size() - tail.size(), '\n');
  SendAll(fd, rest + tail);
}

void Serve(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, size_t(n));
  }
  const std::string item =
      "<item><title>Office Clerk</title><link>http://jobs.example/1</link>"
      "<job:company>Acme</job:company><job:location>Leeds</job:location></item>\n";
  if (request.starts_with("GET /endless")) {
    if (SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n")) {
      const std::string block(64 * 1024, 'e');
      while (SendAll(fd, block)) {
      }
    }
  } else if (request.starts_with("GET /huge")) {
    SendFeed(fd, 200 * kMiB, item);
  } else if (request.starts_with("GET /tiny")) {
    SendFeed(fd, 31 * kMiB, "<item><title>J</title></item>\n");
  } else {
    std::string feed;
    for (int i = 0; i < 100; ++i) feed += item;
    SendFeed(fd, feed.size() + 200, item);
  }
  ::close(fd);
}

// Answers every connection on its own thread until the process ends.
int StartServer(int port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0) return -1;
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread(Serve, fd).detach();
    }
  }).detach();
  return listener;
}

size_t HighWaterMark(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return size_t(std::stoull(line.substr(6))) << 10;
  return 0;
}

struct Peak {
  bool ok = false;
  size_t hwm = 0, maxrss = 0;
  double wall = 0;
};

// Runs args with standard output into outFile, reading VmHWM as it runs.
Peak RunMeasured(const std::vector<std::string>& args, const std::string& outFile) {
  std::vector<char*> argv;
  for (const auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Peak peak;
  pid_t pid = 0;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    for (;;) {
      peak.hwm = std::max(peak.hwm, HighWaterMark(pid));
      const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
      if (done == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    peak.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    peak.maxrss = size_t(usage.ru_maxrss) << 10;
    peak.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return peak;
}

// The status line of the page, its markup taken out.
std::string StatusLine(const std::string& page) {
  const size_t at = page.find("<p class=\"status");
  if (at == std::string::npos) return "(no status line)";
  std::string line = page.substr(at, page.find('\n', at) - at), text;
  bool inTag = false;
  for (char c : line) {
    if (c == '<') inTag = true;
    if (!inTag && c != '\r') text += c;
    if (c == '>') inTag = false;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string runner = PS5X_RUN_BINARY;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runner") runner = argv[++i];

  const int port = bench::FreePort();
  if (StartServer(port) < 0) {
    std::fprintf(stderr, "bench_memory: no loopback port\n");
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "ps5x-bench-memory-XXXXXX").string();
  const std::string folder = std::string(::mkdtemp(tmpl.data())) + "/";
  struct Case {
    const char* name;
    const char* path;
  } cases[] = {{"baseline (100 items)", "/small"},
               {"endless body", "/endless"},
               {"200 MiB feed", "/huge"},
               {"31 MiB of tiny items", "/tiny"}};
  std::printf("Peak memory of one search (ps5x-run, results page, one feed source), MiB\n");
  std::printf("%-22s %8s %8s %8s  %s\n", "answer", "VmHWM", "maxrss", "wall s", "status line");
  int status = 0;
  size_t baseline = 0;
  for (const Case& c : cases) {
    const std::string program = folder + "program/";
    fs::remove_all(program);
    if (!bench::MakeFeedProgramFolder(program, "http://127.0.0.1:" + std::to_string(port) + c.path, PS5X_PAK_BINARY,
                                      PS5X_CONTENT_DIR)) {
      std::fprintf(stderr, "bench_memory: could not make the program folder\n");
      status = 1;
      break;
    }
    const std::string page = folder + "page.htm";
    const Peak p = RunMeasured({runner, "--folder", program, "--timeout", "300", "--var", "Query.what=clerk",
                                std::string(PS5X_CONTENT_DIR) + "/html/results.htm"},
                               page);
    std::ifstream in(page, std::ios::binary);
    const std::string out((std::istreambuf_iterator<char>(in)), {});
    if (baseline == 0) baseline = p.hwm;
    std::printf("%-22s %8.1f %8.1f %8.1f  %s%s\n", c.name, double(p.hwm) / kMiB, double(p.maxrss) / kMiB, p.wall,
                StatusLine(out).c_str(), p.ok ? "" : " (ps5x-run failed)");
    if (!p.ok) status = 1;
  }
  std::printf("bound: baseline %.1f MiB + 2 x 32 MiB body bound = %.1f MiB\n", double(baseline) / kMiB,
              double(baseline + 64 * kMiB) / kMiB);
  fs::remove_all(folder);
  return status;
}
