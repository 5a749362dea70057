// nginx on loopback for the benchmarks that fetch over HTTP: a free port, a
// server for a folder while an object lives, and the median the figures use.
// nginx is the server of these benchmarks, rather than one inside the
// benchmark process, so that it competes for the cores with the programs
// being timed as little as a real server would (see bench_http).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ps5x::bench {

// A loopback port nothing listens on now (bound, read and released).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// nginx serving folder + "www" on 127.0.0.1:port while the object lives
// (folder ends with "/"; its configuration and logs go there too).
class Nginx {
 public:
  Nginx(const std::string& folder, int port) {
    const std::string conf = folder + "nginx.conf";
    std::ofstream(conf) << "worker_processes 1;\npid " << folder << "nginx.pid;\nerror_log " << folder
                        << "nginx-error.log;\nevents { worker_connections 64; }\n"
                        << "http { access_log off; sendfile on; client_body_temp_path " << folder << ";\n"
                        << "  server { listen 127.0.0.1:" << port << "; root " << folder << "www; } }\n";
    std::vector<std::string> args = {"nginx", "-p", folder, "-c", conf, "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; i < 100 && pid_ > 0 && !Accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace ps5x::bench
