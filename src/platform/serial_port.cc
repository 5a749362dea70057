#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/message_loop.h"

namespace ps5x::platform {

namespace {

using Ms = std::chrono::milliseconds;

class TtyPort : public SerialPort {
 public:
  explicit TtyPort(int fd) : fd_(fd) {}
  ~TtyPort() override { ::close(fd_); }

  bool RaiseDtrRts() override {
    int bits = TIOCM_DTR | TIOCM_RTS;
    return ::ioctl(fd_, TIOCMBIS, &bits) == 0;
  }
  std::optional<int> ModemStatus() override {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) return std::nullopt;
    return bits;
  }
  void Purge() override { ::tcflush(fd_, TCIOFLUSH); }
  bool Write(std::string_view bytes) override {
    const auto deadline = Clock::now() + Ms(1000);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (Clock::now() >= deadline) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }
  std::optional<char> ReadByte(Ms timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      char c;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n == 1) return c;
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
      const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  int fd_;
};

void Pause(Ms ms) {
  if (ms.count() > 0) Delay(static_cast<uint32_t>(ms.count()));
}

}  // namespace

std::unique_ptr<SerialPort> OpenSerialPort(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {  // not a terminal at all
    ::close(fd);
    return nullptr;
  }
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  ::cfsetispeed(&t, B9600);
  ::cfsetospeed(&t, B9600);
  ::tcsetattr(fd, TCSANOW, &t);
  return std::make_unique<TtyPort>(fd);
}

std::vector<std::string> ModemPortCandidates() {
  std::vector<std::string> ports = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
  for (const char* extra : {"/dev/ttyUSB0", "/dev/ttyACM0"}) {
    struct stat st;
    if (::stat(extra, &st) == 0) ports.push_back(extra);
  }
  return ports;
}

std::string ReadModemReply(SerialPort& port, const ModemProbeTimings& t) {
  std::string reply;
  const auto deadline = Clock::now() + t.perByte * static_cast<int64_t>(t.maxReply) + t.replyExtra;
  while (reply.size() < t.maxReply) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    if (left.count() < 0) break;
    const auto c = port.ReadByte(std::min(left, t.interByte));
    if (!c) break;
    reply += *c;
  }
  return reply;
}

bool ProbeModem(SerialPort& port, const ModemProbeTimings& t) {
  port.RaiseDtrRts();
  const auto status = port.ModemStatus();
  if (!status) return false;
  port.Purge();
  if (*status & TIOCM_CAR) {
    Pause(t.carrierPause);
    port.Write("+++");
    Pause(t.carrierPause);
    port.Write("ATH\r");
    ReadModemReply(port, t);
  }
  port.Write("ATZ\r");
  Pause(t.resetPause);
  return ReadModemReply(port, t).find("OK") != std::string::npos;
}

}  // namespace ps5x::platform
