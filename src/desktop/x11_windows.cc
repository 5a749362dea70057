#include "desktop/x11_windows.h"

#include <cstdlib>

#include "platform/charset.h"
#include "platform/environment.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ps5x::desktop {

using platform::Utf8ToCp1252;

namespace {

// Property reads never take more than this many 32-bit items.
constexpr long kMaxPropertyItems = 1 << 16;

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// One connection to the display for the length of a call, with X errors
// (a window that went away meanwhile) ignored instead of ending the program.
class Connection {
 public:
  Connection() {
    if (!platform::DisplayPresent()) return;  // Xlib fails at once without DISPLAY
    display_ = XOpenDisplay(nullptr);
    if (display_) previous_ = XSetErrorHandler(IgnoreXErrors);
  }
  ~Connection() {
    if (!display_) return;
    XSync(display_, False);  // errors of our requests arrive before the handler goes
    XSetErrorHandler(previous_);
    XCloseDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  Window Root() const { return DefaultRootWindow(display_); }
  Atom AtomIfExists(const char* name) const { return XInternAtom(display_, name, True); }

  // The items of a 32-bit property of the given type, or nothing. *present
  // tells whether the property exists at all.
  std::vector<unsigned long> Longs(Window w, Atom property, Atom type, bool* present = nullptr) const {
    std::vector<unsigned long> out;
    Property p;
    Read(w, property, type, 32, p);
    if (present) *present = p.data != nullptr;
    if (p.data) {
      auto* items = reinterpret_cast<unsigned long*>(p.data);  // Xlib hands 32-bit items as longs
      out.assign(items, items + p.count);
    }
    return out;
  }

  std::string Bytes(Window w, Atom property, Atom type) const {
    Property p;
    Read(w, property, type, 8, p);
    return p.data ? std::string(reinterpret_cast<char*>(p.data), p.count) : std::string();
  }

  bool HasProperty(Window w, Atom property) const {
    if (property == None) return false;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, property, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after,
                           &data) != Success)
      return false;
    if (data) XFree(data);
    return actual != None;
  }

 private:
  // A property's items as Xlib returned them, freed with the object; data is
  // null unless the property exists with the asked type and item size.
  struct Property {
    unsigned char* data = nullptr;
    unsigned long count = 0;
    Property() = default;
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;
    ~Property() {
      if (data) XFree(data);
    }
  };

  // Fills p (see Property); format is the item size in bits (8 or 32).
  void Read(Window w, Atom property, Atom type, int format, Property& p) const {
    if (property == None || type == None) return;
    Atom actual = None;
    int actualFormat = 0;
    unsigned long after = 0;
    if (XGetWindowProperty(display_, w, property, 0, kMaxPropertyItems, False, type, &actual, &actualFormat, &p.count,
                           &after, &p.data) != Success) {
      p.data = nullptr;
      return;
    }
    if (p.data && (actual != type || actualFormat != format)) {
      XFree(p.data);
      p.data = nullptr;
    }
  }

  Display* display_ = nullptr;
  XErrorHandler previous_ = nullptr;
};

std::vector<Window> Children(const Connection& c, Window w) {
  std::vector<Window> out;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (XQueryTree(c.get(), w, &root, &parent, &kids, &n) && kids) {
    out.assign(kids, kids + n);
    XFree(kids);
  }
  return out;
}

std::vector<Window> ClientWindows(const Connection& c) {
  bool present = false;
  std::vector<unsigned long> list = c.Longs(c.Root(), c.AtomIfExists("_NET_CLIENT_LIST"), XA_WINDOW, &present);
  if (present) return {list.begin(), list.end()};
  // No EWMH window manager: the root's children; a frame a window manager
  // made stands for the client window inside it.
  const Atom wmState = c.AtomIfExists("WM_STATE");
  std::vector<Window> out;
  for (Window top : Children(c, c.Root())) {
    Window client = top;
    if (wmState != None && !c.HasProperty(top, wmState)) {
      for (Window inner : Children(c, top)) {
        if (c.HasProperty(inner, wmState)) {
          client = inner;
          break;
        }
      }
    }
    out.push_back(client);
  }
  return out;
}

std::string Title(const Connection& c, Window w) {
  std::string title;
  const Atom utf8 = c.AtomIfExists("UTF8_STRING");
  std::string net = c.Bytes(w, c.AtomIfExists("_NET_WM_NAME"), utf8);
  if (!net.empty()) {
    title = Utf8ToCp1252(net);
  } else {
    XTextProperty prop{};
    if (XGetWMName(c.get(), w, &prop) && prop.value) {
      title.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
      if (prop.encoding == utf8) title = Utf8ToCp1252(title);
    }
    if (prop.value) XFree(prop.value);
  }
  if (title.size() > kMaxWindowTitle) title.resize(kMaxWindowTitle);
  return title;
}

// Whether an EWMH window manager runs and takes _NET_CLOSE_WINDOW requests.
bool ManagerClosesWindows(const Connection& c, Atom closeWindow) {
  if (closeWindow == None) return false;
  const Atom check = c.AtomIfExists("_NET_SUPPORTING_WM_CHECK");
  std::vector<unsigned long> wm = c.Longs(c.Root(), check, XA_WINDOW);
  if (wm.size() != 1) return false;
  // A stale property of a manager that has gone points at a window that no
  // longer names itself.
  std::vector<unsigned long> self = c.Longs(Window(wm[0]), check, XA_WINDOW);
  if (self.size() != 1 || self[0] != wm[0]) return false;
  for (unsigned long a : c.Longs(c.Root(), c.AtomIfExists("_NET_SUPPORTED"), XA_ATOM))
    if (Atom(a) == closeWindow) return true;
  return false;
}

}  // namespace

std::vector<TopLevelWindow> ListTopLevelWindows() {
  std::vector<TopLevelWindow> out;
  Connection c;
  if (!c.get()) return out;
  for (Window w : ClientWindows(c)) out.push_back({uint64_t(w), Title(c, w)});
  return out;
}

size_t RequestWindowsClose(const std::vector<uint64_t>& ids) {
  Connection c;
  if (!c.get() || ids.empty()) return 0;
  const Atom closeWindow = c.AtomIfExists("_NET_CLOSE_WINDOW");
  const bool viaManager = ManagerClosesWindows(c, closeWindow);
  const Atom protocols = XInternAtom(c.get(), "WM_PROTOCOLS", False);
  const Atom deleteWindow = XInternAtom(c.get(), "WM_DELETE_WINDOW", False);
  size_t sent = 0;
  for (uint64_t id : ids) {
    const Window w = Window(id);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.format = 32;
    if (viaManager) {
      ev.xclient.message_type = closeWindow;
      ev.xclient.data.l[0] = CurrentTime;
      ev.xclient.data.l[1] = 2;  // source: a pager or other tool acting for the user
      if (XSendEvent(c.get(), c.Root(), False, SubstructureNotifyMask | SubstructureRedirectMask, &ev)) ++sent;
      continue;
    }
    // Without a manager, only a window that asks for WM_DELETE_WINDOW is
    // asked; destroying another client's window is not ours to do.
    bool takesDelete = false;
    for (unsigned long a : c.Longs(w, protocols, XA_ATOM)) takesDelete = takesDelete || Atom(a) == deleteWindow;
    if (!takesDelete) continue;
    ev.xclient.message_type = protocols;
    ev.xclient.data.l[0] = long(deleteWindow);
    ev.xclient.data.l[1] = CurrentTime;
    if (XSendEvent(c.get(), w, False, NoEventMask, &ev)) ++sent;
  }
  XFlush(c.get());
  return sent;
}

}  // namespace ps5x::desktop
