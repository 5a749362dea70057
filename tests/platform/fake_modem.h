// A serial port that answers like a modem, for the one part of the system
// check this machine cannot have: real modem status lines.
#pragma once

#include <sys/ioctl.h>

#include <deque>
#include <optional>
#include <string>

#include "platform/serial_port.h"

namespace ps5x::test {

class FakeModemPort : public platform::SerialPort {
 public:
  bool statusReadable = true;
  bool carrier = false;
  bool answers = true;       // a modem answers "OK" to ATZ and ATH
  std::string written;       // everything sent to the "modem"
  std::deque<char> pending;  // bytes waiting to be read
  bool purged = false;
  bool dtrRts = false;

  bool RaiseDtrRts() override { return dtrRts = true; }
  std::optional<int> ModemStatus() override {
    if (!statusReadable) return std::nullopt;
    return TIOCM_DSR | TIOCM_CTS | (carrier ? TIOCM_CAR : 0);
  }
  void Purge() override {
    pending.clear();
    purged = true;
  }
  bool Write(std::string_view bytes) override {
    written += bytes;
    if (answers && (bytes == "ATZ\r" || bytes == "ATH\r")) {
      for (char c : std::string("\r\nOK\r\n")) pending.push_back(c);
    }
    return true;
  }
  std::optional<char> ReadByte(std::chrono::milliseconds) override {
    if (pending.empty()) return std::nullopt;
    const char c = pending.front();
    pending.pop_front();
    return c;
  }
};

}  // namespace ps5x::test
