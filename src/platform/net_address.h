// How far an address reaches: this machine, the local network, or beyond.
//
// Machines fetch whatever address a page or a site names, so the program
// must tell the addresses of this machine (where its own server listens) and
// of the local network apart from the rest. Both forms are classified: a host
// as a URL names it (before any name is resolved) and an address a connection
// is about to be made to (after resolution).
//
// Pure; any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ps5x::platform {

enum class AddressReach {
  kLoopback,  // this machine: 127.0.0.0/8, ::1, 0.0.0.0 and :: (which connect here), "localhost"
  kLocal,     // the local network: 10/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10, fc00::/7, fe80::/10
  kOutside,   // anything else, and every host name but "localhost" and "*.localhost"
};

// A URL's host (without brackets or with them: "[::1]"): an IPv4 address in
// any form the resolver takes ("127.1", "2130706433", "0x7f.0.0.1"), an IPv6
// address, or a name. Letter case is ignored; a trailing "." is dropped.
AddressReach HostReach(std::string_view host);
// An address of family AF_INET or AF_INET6 (other families: kOutside).
AddressReach SocketAddressReach(const sockaddr* address);

// The host and port of an http or https URL ("http://h:8080/x": "h" and
// 8080; without a port the scheme's; without a scheme, http). Blank host when
// it has none.
struct UrlHost {
  std::string host;  // as written, brackets of an IPv6 address removed
  int port = 0;      // 0: no port could be read
};
UrlHost UrlHostOf(std::string_view url);

}  // namespace ps5x::platform
