// The resource side of TMachineRepository: archives, cache, variable files.
#include "engine/machine_repository.h"

namespace ps5x::engine {

// Resources are not wired to the archives yet: every resource reads as missing.
std::string TMachineRepository::LoadText(std::string_view /*path*/) { return {}; }

}  // namespace ps5x::engine
