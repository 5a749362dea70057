// The desktop's top-level windows through X11, in place of the window list
// of the platform the design was written for: list them with their titles
// and ask them to close.
//
// - The display is the one DISPLAY names; without DISPLAY (or when it cannot
//   be opened) there are no windows and nothing is closed.
// - Top-level windows are the window manager's client list
//   (_NET_CLIENT_LIST on the root window); without an EWMH window manager,
//   the root window's children, each replaced by the client window inside it
//   (the one with WM_STATE) when a window manager has framed it.
// - A title is _NET_WM_NAME (UTF-8, turned into the product's Windows-1252),
//   else WM_NAME, cut to kMaxWindowTitle bytes.
// - Closing asks, never forces: a _NET_CLOSE_WINDOW request to the window
//   manager when it supports one, else a WM_DELETE_WINDOW message to a window
//   that takes it. Nothing waits for the windows to go.
// Every call opens its own connection and closes it before returning; X
// errors about windows that vanish meanwhile are ignored.
//
// Threading: main thread only (the Xlib error handler is process-wide and
// is swapped in for the length of a call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ps5x::desktop {

inline constexpr size_t kMaxWindowTitle = 79;

struct TopLevelWindow {
  uint64_t id = 0;  // the X window id
  std::string title;
};

std::vector<TopLevelWindow> ListTopLevelWindows();

// Asks each window to close. Answers how many requests were sent.
size_t RequestWindowsClose(const std::vector<uint64_t>& ids);

}  // namespace ps5x::desktop
