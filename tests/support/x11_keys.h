// Key presses and clicks for tests that drive real GTK windows (zenity, yad)
// on a test X server, without Xlib's macros in the test's own file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ps5x::test {

// Presses and releases each key in the window of the display DISPLAY names.
// A key is an X keysym name ("Down", "Return", "9"), or "ctrl+" and one. The
// events are core X events sent to the window; GTK reads them when
// GDK_CORE_DEVICE_EVENTS is set in its environment. False when the display
// cannot be opened or a key has no keysym.
bool TypeKeys(uint64_t window, const std::vector<std::string>& keys);

// The same keys as if typed at the keyboard (the XTEST extension): they go
// where the X server sends the keyboard, to a menu that has grabbed it, for
// example. False as above, or when the server lacks XTEST.
bool PressKeys(const std::vector<std::string>& keys);

// Moves the pointer to the middle of the window and clicks the button there
// (XTEST, so the program may grab the pointer, as a popup menu does).
bool ClickWindow(uint64_t window, unsigned button);

// The first window named name (WM_NAME) that is not a top-level window: an
// icon embedded in a notification area, for example.
std::optional<uint64_t> FindEmbeddedWindow(const std::string& name);

}  // namespace ps5x::test
