#include "platform/network_state.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace ps5x::platform {
namespace {

// The kernel's own account of the interfaces, read another way: the flags
// in /sys/class/net (IFF_UP 0x1, IFF_LOOPBACK 0x8).
TEST(NetworkState, AgreesWithTheInterfaceFlagsInSys) {
  if (!std::filesystem::exists("/sys/class/net")) GTEST_SKIP() << "no /sys/class/net";
  bool up = false;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::ifstream in(e.path() / "flags");
    std::string hex;
    if (!(in >> hex)) continue;
    const unsigned long flags = std::stoul(hex, nullptr, 16);
    if ((flags & 0x1) && !(flags & 0x8)) up = true;
  }
  EXPECT_EQ(NetworkInterfaceUp(), up);
}

}  // namespace
}  // namespace ps5x::platform
