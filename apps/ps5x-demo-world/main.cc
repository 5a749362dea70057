// ps5x-demo-world: job boards, feeds, the vendor's documents and an update
// source on one loopback server, for `./dev demo` and the end-to-end test.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>

#include "demo_world.h"
#include "postings.h"

namespace {

constexpr const char* kUsage =
    "Usage: ps5x-demo-world [--port PORT] [--update DIR] [--delay MS] [--control]\n"
    "\n"
    "Serves the demo job boards, feeds, /test.txt, /help and /update/ on\n"
    "127.0.0.1 only. PORT 0 (the default) lets the system choose. Once it\n"
    "listens, the server's address (http://127.0.0.1:PORT) is printed as one\n"
    "line on standard output. SIGINT or SIGTERM stop it.\n"
    "\n"
    "  --port PORT   port to listen on (default 0: any free port)\n"
    "  --update DIR  folder served under /update/ (remote.txt and the archives)\n"
    "  --delay MS    the boards' delay unit in milliseconds (default 100; 0: none)\n"
    "  --control     accept POST /control/postings, which adds a posting while\n"
    "                the world runs (title, company, place, category, date,\n"
    "                sources: any of a b c rss atom)\n";

int Usage(const char* problem) {
  std::cerr << "ps5x-demo-world: " << problem << "\n" << kUsage;
  return 2;
}

bool ReadNumber(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < low || v > high) return false;
  *out = int(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  ps5x::demo::Options options;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--port" && value) {
      if (!ReadNumber(value, 0, 65535, &port)) return Usage("--port needs a number from 0 to 65535");
      ++i;
    } else if (arg == "--update" && value) {
      options.updateDir = value;
      ++i;
    } else if (arg == "--delay" && value) {
      if (!ReadNumber(value, 0, 10000, &options.delayUnitMs)) return Usage("--delay needs milliseconds (0 to 10000)");
      ++i;
    } else if (arg == "--control") {
      control = true;
    } else {
      return Usage(("unknown or incomplete option " + arg).c_str());
    }
  }

  // Signals are taken by one waiting thread, never by a handler, so stopping
  // the server happens outside signal context.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ps5x::demo::Postings postings;
  httplib::Server server;
  // Loopback only: the demo world is never reachable from another machine.
  const int bound =
      port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "ps5x-demo-world: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  options.baseUrl = "http://127.0.0.1:" + std::to_string(bound);
  auto state = ps5x::demo::InstallRoutes(server, postings, options);
  if (control) ps5x::demo::InstallControl(server, postings);
  if (!options.updateDir.empty() && !server.set_mount_point("/update", options.updateDir)) {
    std::cerr << "ps5x-demo-world: no such folder: " << options.updateDir << "\n";
    return 1;
  }

  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
  });
  std::cout << options.baseUrl << std::endl;
  const bool ok = server.listen_after_bind();
  // The server may have ended without a signal (a socket failure): wake the
  // waiting thread so it can be joined.
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  return ok ? 0 : 1;
}
