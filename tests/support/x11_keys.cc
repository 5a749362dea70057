#include "support/x11_keys.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstring>

namespace ps5x::test {

namespace {

// An open display for one helper call, closed when the call returns.
struct DisplayHandle {
  Display* d = XOpenDisplay(nullptr);
  ~DisplayHandle() {
    if (d != nullptr) XCloseDisplay(d);
  }
  bool HasXTest() const {
    int event, error, major, minor;
    return d != nullptr && XTestQueryExtension(d, &event, &error, &major, &minor);
  }
};

// A key as the helpers take it: a keysym name, or "ctrl+" and one.
struct Key {
  KeySym sym = NoSymbol;
  bool ctrl = false;
};

std::optional<Key> ParseKey(const std::string& key) {
  Key k;
  k.ctrl = key.rfind("ctrl+", 0) == 0;
  k.sym = XStringToKeysym(key.c_str() + (k.ctrl ? 5 : 0));
  if (k.sym == NoSymbol) return std::nullopt;
  return k;
}

std::optional<uint64_t> FindBelow(Display* d, Window window, const std::string& name, bool topLevel) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, window, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<uint64_t> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    if (!topLevel && XFetchName(d, children[i], &title) && title != nullptr && name == title) found = children[i];
    if (title != nullptr) XFree(title);
    if (!found) found = FindBelow(d, children[i], name, false);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

bool TypeKeys(uint64_t window, const std::vector<std::string>& keys) {
  DisplayHandle x;
  if (x.d == nullptr) return false;
  for (const std::string& name : keys) {
    const std::optional<Key> key = ParseKey(name);
    if (!key) return false;
    for (const int type : {KeyPress, KeyRelease}) {
      XEvent e;
      std::memset(&e, 0, sizeof e);
      e.xkey.type = type;
      e.xkey.display = x.d;
      e.xkey.window = static_cast<Window>(window);
      e.xkey.root = DefaultRootWindow(x.d);
      e.xkey.time = CurrentTime;
      e.xkey.same_screen = True;
      e.xkey.keycode = XKeysymToKeycode(x.d, key->sym);
      e.xkey.state = key->ctrl ? ControlMask : 0;
      XSendEvent(x.d, e.xkey.window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
    }
  }
  return true;
}

bool PressKeys(const std::vector<std::string>& keys) {
  DisplayHandle x;
  if (!x.HasXTest()) return false;
  for (const std::string& name : keys) {
    const std::optional<Key> key = ParseKey(name);
    if (!key) return false;
    const KeyCode control = XKeysymToKeycode(x.d, XK_Control_L), code = XKeysymToKeycode(x.d, key->sym);
    if (key->ctrl) XTestFakeKeyEvent(x.d, control, True, CurrentTime);
    XTestFakeKeyEvent(x.d, code, True, CurrentTime);
    XTestFakeKeyEvent(x.d, code, False, CurrentTime);
    if (key->ctrl) XTestFakeKeyEvent(x.d, control, False, CurrentTime);
    XSync(x.d, False);
  }
  return true;
}

bool ClickWindow(uint64_t window, unsigned button) {
  DisplayHandle x;
  if (!x.HasXTest()) return false;
  XWindowAttributes a;
  if (!XGetWindowAttributes(x.d, static_cast<Window>(window), &a)) return false;
  int rootX = 0, rootY = 0;
  Window child;
  XTranslateCoordinates(x.d, static_cast<Window>(window), DefaultRootWindow(x.d), a.width / 2, a.height / 2, &rootX,
                        &rootY, &child);
  XTestFakeMotionEvent(x.d, -1, rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(x.d, button, True, CurrentTime);
  XTestFakeButtonEvent(x.d, button, False, CurrentTime);
  XSync(x.d, False);
  return true;
}

std::optional<uint64_t> FindEmbeddedWindow(const std::string& name) {
  DisplayHandle x;
  if (x.d == nullptr) return std::nullopt;
  return FindBelow(x.d, DefaultRootWindow(x.d), name, true);
}

}  // namespace ps5x::test
