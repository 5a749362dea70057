// Machine downloads against curl, measured the way a user meets them: whole
// processes. `ps5x-run` runs a three-line script (Http.URL, Http.Filename,
// HTTP.GET) and `curl -s -o FILE URL` fetches the same file, both from nginx
// serving it on 127.0.0.1 (with sendfile, so the server takes little CPU from
// either). For each size the two run in turn, round after round; the figures
// are the medians of the wall time and of the CPU time (user + system, from
// wait4) of each, as MB/s, and the machine's speed as a share of curl's.
// Both downloaded files are compared with the served one.
//
//   bench_http [MIB ...] [--rounds N] [--runner PS5X-RUN]
//                                  (defaults: 100 300, 5 rounds, the built one)
//
// Why not a server inside the benchmark process: on a two-core machine such a
// server competes for the cores with the machine's thread, the main thread
// that handles its events and the body's writer thread, but not with curl (a
// separate process with one thread), and the benchmark's own copy of the body
// is memory the machine's rounds keep faulting in anew. The figures that gave
// disagreed with what ps5x-run shows against a real server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "nginx_server.h"

extern char** environ;

namespace {

using namespace ps5x;
namespace fs = std::filesystem;

using bench::Accepts;
using bench::ChildRun;
using bench::FreePort;
using bench::Median;
using bench::Nginx;
using bench::RunChild;

// Text-like bytes with a line break about every 61 bytes, as pages have.
void WriteBody(const std::string& path, size_t size) {
  std::vector<char> block(1 << 20);
  uint32_t x = 2463534242u;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = (x % 61 == 0) ? '\n' : char('a' + x % 26);
  }
  std::ofstream out(path, std::ios::binary);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, block.size());
    out.write(block.data(), std::streamsize(n));
    left -= n;
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  for (;;) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  int rounds = 5;
  std::string runner = PS5X_RUN_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--runner" && i + 1 < argc)
      runner = argv[++i];
    else
      sizes.push_back(size_t(std::atoi(argv[i])));
  }
  if (sizes.empty()) sizes = {100, 300};

  std::string tmpl = (fs::temp_directory_path() / "ps5x-bench-http-XXXXXX").string();
  const std::string folder = std::string(::mkdtemp(tmpl.data())) + "/";
  fs::create_directories(folder + "www");
  fs::create_directories(folder + "machine");
  const int port = FreePort();
  int status = 0;
  {
    Nginx nginx(folder, port);
    if (!nginx.Running() || !Accepts(port)) {
      std::fprintf(stderr, "bench_http: nginx did not start (Debian package nginx)\n");
      fs::remove_all(folder);
      return 1;
    }
    std::printf("HTTP download from nginx on 127.0.0.1, whole processes, median of %d rounds\n", rounds);
    std::printf("%8s %14s %14s %14s %14s %10s %10s\n", "MiB", "curl wall", "machine wall", "curl cpu", "machine cpu",
                "wall m/c", "cpu m/c");
    for (const size_t mib : sizes) {
      const std::string name = "body" + std::to_string(mib) + ".bin";
      const std::string served = folder + "www/" + name;
      WriteBody(served, mib << 20);
      const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + name;
      const std::string script = folder + "get.ws";
      std::ofstream(script) << "Http.URL := \"" << url << "\";\r\nHttp.Filename := \"machine.bin\";\r\nHTTP.GET;\r\n";
      std::vector<double> curlWall, curlCpu, machineWall, machineCpu;
      bool ok = true;
      for (int r = 0; r < rounds && ok; ++r) {
        const ChildRun c = RunChild({"curl", "-s", "-S", "-o", folder + "curl.bin", url});
        const ChildRun m = RunChild({runner, "--folder", folder + "machine", script});
        ok = c.ok && m.ok && SameFile(folder + "curl.bin", served) && SameFile(folder + "machine/machine.bin", served);
        curlWall.push_back(c.wall);
        curlCpu.push_back(c.cpu);
        machineWall.push_back(m.wall);
        machineCpu.push_back(m.cpu);
        fs::remove(folder + "curl.bin");
        fs::remove(folder + "machine/machine.bin");
      }
      fs::remove(served);
      if (!ok) {
        std::fprintf(stderr, "bench_http: a download of %zu MiB failed or differs\n", mib);
        status = 1;
        continue;
      }
      const double mb = double(mib << 20) / 1e6;
      const double cw = Median(curlWall), mw = Median(machineWall), cc = Median(curlCpu), mc = Median(machineCpu);
      std::printf("%8zu %9.0f MB/s %9.0f MB/s %9.0f MB/s %9.0f MB/s %10.2f %10.2f\n", mib, mb / cw, mb / mw, mb / cc,
                  mb / mc, cw / mw, cc / mc);
      std::fflush(stdout);
    }
  }
  fs::remove_all(folder);
  return status;
}
