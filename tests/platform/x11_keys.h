// Key presses for tests that drive real GTK windows (zenity) on a test X
// server, without Xlib's macros in the test's own file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ps5x::platform {

// Presses and releases each key in the window of the display DISPLAY names.
// A key is an X keysym name ("Down", "Return", "9"), or "ctrl+" and one. The
// events are core X events sent to the window; GTK reads them when
// GDK_CORE_DEVICE_EVENTS is set in its environment. False when the display
// cannot be opened or a key has no keysym.
bool TypeKeys(uint64_t window, const std::vector<std::string>& keys);

}  // namespace ps5x::platform
