// The resource side of TMachineRepository: archives, cache, variable files.
#include "engine/machine_repository.h"

namespace ps5x::engine {

// Resources are not wired to the archives yet: every resource reads as
// missing and stores are dropped.
std::string TMachineRepository::LoadText(std::string_view /*path*/) { return {}; }
void TMachineRepository::SaveText(std::string_view, std::string_view) {}
void TMachineRepository::SaveVariables(int32_t, std::string_view, std::string_view) {}
void TMachineRepository::LoadVariables(int32_t, std::string_view) {}

}  // namespace ps5x::engine
