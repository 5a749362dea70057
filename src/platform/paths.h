// Program folder and file-system path helpers.
#pragma once

#include <string>

namespace ps5x::platform {

// The folder of the running executable, with a trailing "/".
std::string ExecutableFolder();

}  // namespace ps5x::platform
