#include "platform/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/text.h"

namespace ps5x::platform {

namespace {

AddressReach Ipv4Reach(uint32_t a) {  // host byte order
  const uint32_t first = a >> 24;
  if (first == 127 || first == 0) return AddressReach::kLoopback;
  if (first == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE || (a >> 22) == 0x191)
    return AddressReach::kLocal;
  return AddressReach::kOutside;
}

AddressReach Ipv6Reach(const in6_addr& a) {
  static const uint8_t kZero[16] = {};
  const uint8_t* b = a.s6_addr;
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 1 || b[15] == 0)) return AddressReach::kLoopback;
  // An IPv4 address mapped (::ffff:a.b.c.d) or compatible (::a.b.c.d).
  if (std::memcmp(b, kZero, 10) == 0 && ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0)))
    return Ipv4Reach(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) return AddressReach::kLocal;
  return AddressReach::kOutside;
}

}  // namespace

AddressReach HostReach(std::string_view host) {
  std::string h = LowerCase(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return AddressReach::kLoopback;
  in_addr v4{};
  if (!h.empty() && ::inet_aton(h.c_str(), &v4) != 0) return Ipv4Reach(ntohl(v4.s_addr));
  in6_addr v6{};
  if (const size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return Ipv6Reach(v6);
  return AddressReach::kOutside;
}

AddressReach SocketAddressReach(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return Ipv4Reach(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  if (address->sa_family == AF_INET6) return Ipv6Reach(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return AddressReach::kOutside;
}

UrlHost UrlHostOf(std::string_view url) {
  UrlHost out;
  // Without a scheme, as the client takes it: http.
  const size_t colon = url.find("://");
  const bool secure = colon != std::string_view::npos && SameText(url.substr(0, colon), "https");
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return out;
    out.host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    const size_t c = rest.find(':');
    out.host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) port = rest.substr(c + 1);
  }
  if (port.empty()) {
    out.port = secure ? 443 : 80;
    return out;
  }
  int value = 0;
  for (char ch : port) {
    if (!IsDigit(ch) || value > 65535) return out;
    value = value * 10 + (ch - '0');
  }
  out.port = value <= 65535 ? value : 0;
  return out;
}

}  // namespace ps5x::platform
