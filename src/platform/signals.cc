#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>

namespace ps5x::platform {

namespace {

std::atomic<int> g_write_end{-1};

extern "C" void OnSignal(int signo) {
  const int saved = errno;  // the interrupted code may be reading errno
  const int fd = g_write_end.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);  // async-signal-safe
  }
  errno = saved;
}

constexpr unsigned char kStopByte = 0;  // no signal has the number 0

}  // namespace

SignalWatcher::SignalWatcher(std::vector<int> signals, std::function<void(int)> receiver)
    : signals_(std::move(signals)), receiver_(std::move(receiver)) {
  // Invariant: one watcher at a time owns the handlers.
  assert(g_write_end.load() < 0);
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);  // a full pipe drops a signal rather than block the handler
  g_write_end = pipe_[1];
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signals_) ::sigaction(s, &sa, nullptr);
  thread_ = std::thread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
  for (int s : signals_) ::signal(s, SIG_DFL);
  if (thread_.joinable()) {
    const unsigned char stop = kStopByte;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &stop, 1);
    thread_.join();
  }
  g_write_end = -1;
  for (int& fd : pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SignalWatcher::Watch() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(pipe_[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kStopByte) return;
    if (receiver_) receiver_(int(b));
  }
}

}  // namespace ps5x::platform
