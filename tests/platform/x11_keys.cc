#include "x11_keys.h"

#include <X11/Xlib.h>

#include <cstring>

namespace ps5x::platform {

bool TypeKeys(uint64_t window, const std::vector<std::string>& keys) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  bool ok = true;
  for (const std::string& key : keys) {
    const bool ctrl = key.rfind("ctrl+", 0) == 0;
    const KeySym sym = XStringToKeysym(key.c_str() + (ctrl ? 5 : 0));
    if (sym == NoSymbol) {
      ok = false;
      break;
    }
    for (const int type : {KeyPress, KeyRelease}) {
      XEvent e;
      std::memset(&e, 0, sizeof e);
      e.xkey.type = type;
      e.xkey.display = d;
      e.xkey.window = static_cast<Window>(window);
      e.xkey.root = DefaultRootWindow(d);
      e.xkey.time = CurrentTime;
      e.xkey.same_screen = True;
      e.xkey.keycode = XKeysymToKeycode(d, sym);
      e.xkey.state = ctrl ? ControlMask : 0;
      XSendEvent(d, e.xkey.window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
    }
  }
  XCloseDisplay(d);
  return ok;
}

}  // namespace ps5x::platform
