// Serial ports and the modem probe of the system check.
//
// A port is opened non-blocking (O_NONBLOCK, no controlling terminal) and
// put in raw mode, so an absent, busy or silent port never hangs the check:
// every read has a time-out and a port whose modem lines cannot be read
// answers "no modem" at once. The probe speaks through the SerialPort
// interface, so tests drive it with a fake port that answers like a modem
// (a pseudo-terminal cannot report modem lines).
//
// Threading: a port belongs to the thread that opened it. The probe's waits
// process that thread's messages (Delay), as the rest of the check does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ps5x::platform {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Raises DTR and RTS; false when the lines cannot be set.
  virtual bool RaiseDtrRts() = 0;
  // The modem status lines (TIOCM_* bits), nullopt when they cannot be read.
  virtual std::optional<int> ModemStatus() = 0;
  // Empties both buffers.
  virtual void Purge() = 0;
  virtual bool Write(std::string_view bytes) = 0;
  // The next byte, or nullopt when none came within timeout.
  virtual std::optional<char> ReadByte(std::chrono::milliseconds timeout) = 0;
};

// The device's port, or nullptr when it cannot be opened as a terminal.
std::unique_ptr<SerialPort> OpenSerialPort(const std::string& device);

// The ports the check tries, in order: /dev/ttyS0 to /dev/ttyS3, then
// /dev/ttyUSB0 and /dev/ttyACM0 where they exist.
std::vector<std::string> ModemPortCandidates();

struct ModemProbeTimings {
  std::chrono::milliseconds carrierPause{1000};  // before and after "+++"
  std::chrono::milliseconds resetPause{2500};    // after "ATZ\r"
  std::chrono::milliseconds interByte{500};      // longest pause between reply bytes
  std::chrono::milliseconds perByte{30};         // reply bound: perByte * maxReply + replyExtra
  std::chrono::milliseconds replyExtra{3000};
  size_t maxReply = 80;
};

// Reads a modem's reply: up to maxReply bytes, ending early when no byte
// comes within interByte, and never longer than the reply bound in all.
std::string ReadModemReply(SerialPort& port, const ModemProbeTimings& t = {});

// Raises DTR and RTS; no modem when the status cannot be read; empties the
// buffers; with the carrier detected hangs up ("+++", "ATH\r"); then resets
// ("ATZ\r") and answers true when the reply holds "OK".
bool ProbeModem(SerialPort& port, const ModemProbeTimings& t = {});

}  // namespace ps5x::platform
