// What the system check reports about this machine: processor, operating
// system, memory, network and addresses, read from /proc, uname, sysinfo
// and getifaddrs. Every query answers something even when its source is
// missing (an empty text, 0, false, no addresses).
//
// Threading: any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ps5x::platform {

struct SystemFacts {
  std::string processor;        // "model name" of /proc/cpuinfo, else uname's machine
  std::string architecture;     // uname's machine: "x86_64", "aarch64"
  std::string operatingSystem;  // uname's system and release: "Linux 6.1.0-18-amd64"
  uint64_t totalRamKiB = 0;
  uint64_t totalSwapKiB = 0;
  bool networkPresent = false;  // an interface other than loopback is up
  // IPv4 addresses of the interfaces that are up, those of real interfaces
  // first, loopback last.
  std::vector<std::string> ipAddresses;
};

SystemFacts ReadSystemFacts();

// The processor's "model name" in a /proc/cpuinfo text, or "".
std::string CpuModelName(const std::string& cpuinfo);

}  // namespace ps5x::platform
