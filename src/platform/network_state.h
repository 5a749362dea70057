// Whether this machine is on a network, in place of the design's system
// metric for a network: some interface other than loopback is up.
#pragma once

namespace ps5x::platform {

bool NetworkInterfaceUp();

}  // namespace ps5x::platform
