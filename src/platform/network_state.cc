#include "platform/network_state.h"

#include <ifaddrs.h>
#include <net/if.h>

namespace ps5x::platform {

bool NetworkInterfaceUp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* i = list; i && !up; i = i->ifa_next) up = (i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK);
  freeifaddrs(list);
  return up;
}

}  // namespace ps5x::platform
