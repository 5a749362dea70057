#include "support/x11_keys.h"

#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace ps5x::test {

namespace {

// An open display for one helper call, closed when the call returns. X errors
// about windows that vanish meanwhile (a menu closing, a dialog ending) are
// ignored instead of ending the test; the calls then answer "not there".
struct DisplayHandle {
  DisplayHandle() : previous(XSetErrorHandler(&Ignore)) {}
  ~DisplayHandle() {
    if (d != nullptr) XCloseDisplay(d);
    XSetErrorHandler(previous);
  }
  bool HasXTest() const {
    int event, error, major, minor;
    return d != nullptr && XTestQueryExtension(d, &event, &error, &major, &minor);
  }
  static int Ignore(Display*, XErrorEvent*) { return 0; }
  int (*previous)(Display*, XErrorEvent*);
  Display* d = XOpenDisplay(nullptr);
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

// Calls visit for every window below window, depth first, until it answers true.
template <typename Visit>
bool WalkBelow(Display* d, Window window, int depth, const Visit& visit) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, window, &root, &parent, &children, &count)) return false;
  bool stop = false;
  for (unsigned i = 0; i < count && !stop; ++i)
    stop = visit(children[i], depth) || WalkBelow(d, children[i], depth + 1, visit);
  if (children != nullptr) XFree(children);
  return stop;
}

// The 32-bit items of a window's property (atoms, windows, cardinals).
std::vector<unsigned long> Items(Display* d, Window w, Atom property, Atom type) {
  Atom actualType;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(d, w, property, 0, 64, False, type, &actualType, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

bool Viewable(Display* d, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

}  // namespace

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

bool WindowViewable(uint64_t window) {
  DisplayHandle x;
  return x.d != nullptr && Viewable(x.d, static_cast<Window>(window));
}

bool FocusWindow(uint64_t window) {
  DisplayHandle x;
  if (x.d == nullptr || !Viewable(x.d, static_cast<Window>(window))) return false;
  // The window may unmap between the check and the call (BadMatch): the
  // answer below is then false.
  XSetInputFocus(x.d, static_cast<Window>(window), RevertToPointerRoot, CurrentTime);
  XSync(x.d, False);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(x.d, &focus, &revert);
  return focus == static_cast<Window>(window);
}

InputGrab ProbeInputGrab() {
  DisplayHandle x;
  if (x.d == nullptr) return InputGrab::kPartial;
  const Window root = DefaultRootWindow(x.d);
  const int keyboard = XGrabKeyboard(x.d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (keyboard == GrabSuccess) XUngrabKeyboard(x.d, CurrentTime);
  const int pointer = XGrabPointer(x.d, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  if (pointer == GrabSuccess) XUngrabPointer(x.d, CurrentTime);
  XSync(x.d, False);
  if (keyboard == GrabSuccess && pointer == GrabSuccess) return InputGrab::kNone;
  if (keyboard == AlreadyGrabbed && pointer == AlreadyGrabbed) return InputGrab::kPointerAndKeyboard;
  return InputGrab::kPartial;
}

std::optional<uint64_t> FindPopupMenu() {
  DisplayHandle x;
  if (x.d == nullptr) return std::nullopt;
  const Atom type = XInternAtom(x.d, "_NET_WM_WINDOW_TYPE", False);
  const Atom popup = XInternAtom(x.d, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  std::optional<uint64_t> found;
  // Menus are children of the root window: they are never framed.
  WalkBelow(x.d, DefaultRootWindow(x.d), 0, [&](Window w, int depth) {
    if (depth > 0) return false;
    for (unsigned long t : Items(x.d, w, type, XA_ATOM))
      if (t == popup && Viewable(x.d, w)) found = w;
    return found.has_value();
  });
  return found;
}

bool SelectionOwned(const std::string& name) {
  DisplayHandle x;
  return x.d != nullptr && XGetSelectionOwner(x.d, XInternAtom(x.d, name.c_str(), False)) != None;
}

std::optional<uint64_t> FindEmbeddedWindow(const std::string& name) {
  DisplayHandle x;
  if (x.d == nullptr) return std::nullopt;
  std::optional<uint64_t> found;
  WalkBelow(x.d, DefaultRootWindow(x.d), 0, [&](Window w, int depth) {
    char* title = nullptr;
    if (depth > 0 && XFetchName(x.d, w, &title) && title != nullptr && name == title) found = w;
    if (title != nullptr) XFree(title);
    return found.has_value();
  });
  return found;
}

bool ProcessHasWindow(pid_t pid) {
  DisplayHandle x;
  if (x.d == nullptr) return false;
  const Atom wmPid = XInternAtom(x.d, "_NET_WM_PID", False);
  return WalkBelow(x.d, DefaultRootWindow(x.d), 0, [&](Window w, int) {
    const std::vector<unsigned long> items = Items(x.d, w, wmPid, XA_CARDINAL);
    return !items.empty() && items[0] == static_cast<unsigned long>(pid);
  });
}

}  // namespace ps5x::test
