// Fuzz target: whatever bytes a serial port sends back, the modem probe ends
// within its bounds and finds a modem only when the reply holds "OK".
// The first byte picks the port's status lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fake_modem.h"
#include "platform/serial_port.h"

using namespace ps5x;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  test::FakeModemPort port;
  port.answers = false;
  port.statusReadable = (data[0] & 1) == 0;
  port.carrier = (data[0] & 2) != 0;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::ModemProbeTimings t;
  t.carrierPause = t.resetPause = t.interByte = t.perByte = t.replyExtra = std::chrono::milliseconds(0);
  // The probe empties the port first; the reply arrives after that.
  struct Port : test::FakeModemPort {
    std::string later;
    void Purge() override {
      FakeModemPort::Purge();
      for (char c : later) pending.push_back(c);
    }
  } p;
  p.statusReadable = port.statusReadable;
  p.carrier = port.carrier;
  p.answers = false;
  p.later = reply;
  const bool found = platform::ProbeModem(p, t);
  if (!p.statusReadable && found) std::abort();
  // ATH's reply (with the carrier) and ATZ's share the first 80 + 80 bytes.
  const std::string seen = reply.substr(0, p.carrier ? 160 : 80);
  if (found && seen.find("OK") == std::string::npos) std::abort();
  const std::string direct = platform::ReadModemReply(port, t);
  if (!direct.empty()) std::abort();
  return 0;
}
