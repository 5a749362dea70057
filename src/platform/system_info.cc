#include "platform/system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <fstream>
#include <iterator>

namespace ps5x::platform {

std::string CpuModelName(const std::string& cpuinfo) {
  size_t pos = 0;
  while (pos < cpuinfo.size()) {
    size_t end = cpuinfo.find('\n', pos);
    if (end == std::string::npos) end = cpuinfo.size();
    const std::string_view line(cpuinfo.data() + pos, end - pos);
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
        return std::string(v);
      }
    }
    pos = end + 1;
  }
  return "";
}

SystemFacts ReadSystemFacts() {
  SystemFacts f;
  utsname u{};
  if (::uname(&u) == 0) {
    f.architecture = u.machine;
    f.operatingSystem = std::string(u.sysname) + " " + u.release;
  }
  {
    std::ifstream in("/proc/cpuinfo");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    f.processor = CpuModelName(text);
    if (f.processor.empty()) f.processor = f.architecture;
  }
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    f.totalRamKiB = static_cast<uint64_t>(si.totalram) * si.mem_unit / 1024;
    f.totalSwapKiB = static_cast<uint64_t>(si.totalswap) * si.mem_unit / 1024;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    std::vector<std::string> loopback;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!(a->ifa_flags & IFF_UP)) continue;
      const bool isLoopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      if (!isLoopback) f.networkPresent = true;
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      (isLoopback ? loopback : f.ipAddresses).push_back(text);
    }
    f.ipAddresses.insert(f.ipAddresses.end(), loopback.begin(), loopback.end());
    ::freeifaddrs(list);
  }
  return f;
}

}  // namespace ps5x::platform
