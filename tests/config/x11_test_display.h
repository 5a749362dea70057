// Test windows made through Xlib that report the close requests they get,
// on the X server of support/xvfb.h.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ps5x::test {

// A connection of its own that makes top-level windows and watches what
// arrives for them. Used from one thread.
class TestClient {
 public:
  explicit TestClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) throw std::runtime_error("cannot open " + display);
  }
  ~TestClient() { XCloseDisplay(dpy_); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  ::Display* get() const { return dpy_; }
  Window Root() const { return DefaultRootWindow(dpy_); }
  Atom AtomNamed(const char* name) const { return XInternAtom(dpy_, name, False); }

  // A mapped window with WM_NAME (and, when given, _NET_WM_NAME in UTF-8);
  // takesDelete: it lists WM_DELETE_WINDOW in WM_PROTOCOLS.
  Window Make(const std::string& wmName, bool takesDelete, const std::string& netName = "") {
    Window w = XCreateSimpleWindow(dpy_, Root(), 0, 0, 10, 10, 0, 0, 0);
    XStoreName(dpy_, w, wmName.c_str());
    if (!netName.empty())
      XChangeProperty(dpy_, w, AtomNamed("_NET_WM_NAME"), AtomNamed("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(netName.data()), int(netName.size()));
    if (takesDelete) {
      Atom del = AtomNamed("WM_DELETE_WINDOW");
      XSetWMProtocols(dpy_, w, &del, 1);
    }
    XMapWindow(dpy_, w);
    XSync(dpy_, False);
    return w;
  }

  // Plays an EWMH window manager: a check window naming itself, the atoms
  // it supports, its client list, and (substructureRedirect) the root
  // events a manager receives.
  void ActAsWindowManager(const std::vector<Window>& clients, bool supportsClose) {
    Window check = XCreateSimpleWindow(dpy_, Root(), 0, 0, 1, 1, 0, 0, 0);
    Atom checkAtom = AtomNamed("_NET_SUPPORTING_WM_CHECK");
    XChangeProperty(dpy_, Root(), checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check),
                    1);
    XChangeProperty(dpy_, check, checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check),
                    1);
    std::vector<Atom> supported = {AtomNamed("_NET_CLIENT_LIST"), AtomNamed("_NET_WM_NAME")};
    if (supportsClose) supported.push_back(AtomNamed("_NET_CLOSE_WINDOW"));
    XChangeProperty(dpy_, Root(), AtomNamed("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported.data()), int(supported.size()));
    std::vector<Window> list = clients;
    XChangeProperty(dpy_, Root(), AtomNamed("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
    XSelectInput(dpy_, Root(), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(dpy_, False);
  }

  struct CloseRequest {
    Window window = 0;
    bool viaManager = false;  // _NET_CLOSE_WINDOW to the root, else WM_DELETE_WINDOW
  };

  // The close requests that arrive within timeout (stops once `expected`
  // have come): for requests another thread or process sends meanwhile.
  std::vector<CloseRequest> CloseRequests(std::chrono::milliseconds timeout, size_t expected) {
    std::vector<CloseRequest> got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.size() < expected) {
      TakePending(got);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || got.size() >= expected) break;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
    }
    return got;
  }

  // Every close request sent before this call by a client whose own call has
  // returned (the product's calls wait for the server before they return):
  // after a round trip to the server they have all reached this connection,
  // since the server answers this client only after the events it queued
  // for it before. No time window to wait out, for the ones that came or for
  // the ones that must not.
  std::vector<CloseRequest> CloseRequestsSoFar() {
    XSync(dpy_, False);
    std::vector<CloseRequest> got;
    TakePending(got);
    return got;
  }

 private:
  void TakePending(std::vector<CloseRequest>& got) {
    const Atom protocols = AtomNamed("WM_PROTOCOLS"), del = AtomNamed("WM_DELETE_WINDOW");
    const Atom netClose = AtomNamed("_NET_CLOSE_WINDOW");
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != ClientMessage) continue;
      if (ev.xclient.message_type == protocols && Atom(ev.xclient.data.l[0]) == del)
        got.push_back({ev.xclient.window, false});
      else if (ev.xclient.message_type == netClose)
        got.push_back({ev.xclient.window, true});
    }
  }

  ::Display* dpy_;
};

}  // namespace ps5x::test
