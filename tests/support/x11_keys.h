// Key presses, clicks and the checks that must hold before them, for tests
// that drive real GTK windows (zenity, yad) on a test X server as a user
// would, without Xlib's macros in the test's own file. Every call opens the
// display DISPLAY names for itself and closes it before returning.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ps5x::test {

// The keys as if typed at the keyboard (the XTEST extension): each is pressed
// and released, in order, and goes where the X server sends the keyboard: to
// the window that holds the input focus, or to a menu that has grabbed it. A
// key is an X keysym name ("Down", "Return", "9"), or "ctrl+" and one. False
// when the display cannot be opened, the server lacks XTEST or a key has no
// keysym.
bool PressKeys(const std::vector<std::string>& keys);

// Moves the pointer to the middle of the window and clicks the button there
// (XTEST, so the program may grab the pointer, as a popup menu does).
bool ClickWindow(uint64_t window, unsigned button);

// True when the window exists and is mapped with all its ancestors (a user
// could see it).
bool WindowViewable(uint64_t window);

// Gives the window the input focus, as a window manager would on a click,
// and answers whether the X server then reports it as the focus window.
// Without a window manager nothing takes the focus away again.
bool FocusWindow(uint64_t window);

// Whether another client holds both an active pointer grab and an active
// keyboard grab (an open popup menu does), and whether nobody holds either.
// Probed by trying to grab each from the root window; a grab that succeeds is
// released at once. Probe only when no program is about to grab (before a
// click, or once its menu is shown): a probe that wins would make a grab
// attempted at that moment fail.
enum class InputGrab { kNone, kPointerAndKeyboard, kPartial };
InputGrab ProbeInputGrab();

// The viewable popup menu window (_NET_WM_WINDOW_TYPE_POPUP_MENU, which GTK
// sets on the window of every menu it pops up), if there is one.
std::optional<uint64_t> FindPopupMenu();

// Whether a client owns the selection named name (a notification area owns
// "_NET_SYSTEM_TRAY_S0" once it takes icons).
bool SelectionOwned(const std::string& name);

// The first window named name (WM_NAME) that is not a top-level window: an
// icon embedded in a notification area, for example.
std::optional<uint64_t> FindEmbeddedWindow(const std::string& name);

// Whether some window carries _NET_WM_PID pid (GTK sets it on each top-level
// window it makes, mapped or not): the process has connected to the display
// and made its first window.
bool ProcessHasWindow(pid_t pid);

}  // namespace ps5x::test
