#include "platform/serial_port.h"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_modem.h"
#include "platform/message_loop.h"

namespace ps5x::platform {
namespace {

using namespace std::chrono_literals;

// Short pauses: the probe's order and replies matter here, not its seconds.
ModemProbeTimings Quick() {
  ModemProbeTimings t;
  t.carrierPause = 1ms;
  t.resetPause = 1ms;
  t.interByte = 20ms;
  t.perByte = 1ms;
  t.replyExtra = 50ms;
  return t;
}

TEST(ModemProbe, AnswersLikeTheModemOnThePort) {
  SetMainThread();
  struct Case {
    const char* name;
    bool readable, carrier, answers, found;
    const char* written;
  };
  const Case cases[] = {
      {"modem", true, false, true, true, "ATZ\r"},
      {"modem online: hung up first", true, true, true, true, "+++ATH\rATZ\r"},
      {"silent port", true, false, false, false, "ATZ\r"},
      {"status unreadable", false, false, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeModemPort port;
    port.statusReadable = c.readable;
    port.carrier = c.carrier;
    port.answers = c.answers;
    EXPECT_EQ(ProbeModem(port, Quick()), c.found);
    EXPECT_EQ(port.written, c.written);
    EXPECT_TRUE(port.dtrRts);
    EXPECT_EQ(port.purged, c.readable);
  }
}

TEST(ModemProbe, ReplyReaderStopsAtItsByteLimit) {
  test::FakeModemPort port;
  for (int i = 0; i < 200; ++i) port.pending.push_back('x');
  EXPECT_EQ(ReadModemReply(port, Quick()).size(), 80u);
  EXPECT_EQ(port.pending.size(), 120u);
}

TEST(ModemProbe, APseudoTerminalOpensButReportsNoModemWithoutHanging) {
  SetMainThread();
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[64];
  ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
  auto port = OpenSerialPort(name);
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(ProbeModem(*port, Quick())) << "a pseudo-terminal has no modem lines";
  close(master);
  close(slave);
  EXPECT_EQ(OpenSerialPort("/nonexistent/ttyS9"), nullptr);
  EXPECT_EQ(OpenSerialPort("/dev/null"), nullptr) << "not a terminal";
  // The real candidates answer (absent, unopenable or silent) without hanging.
  for (const std::string& dev : ModemPortCandidates()) {
    if (auto p = OpenSerialPort(dev)) ProbeModem(*p, Quick());
  }
}

}  // namespace
}  // namespace ps5x::platform
