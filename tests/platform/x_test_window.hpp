/*
 * The constructor creates and maps the window, then starts a thread that reads its X events until
 * the destructor stops it. That thread records key presses, asks for the clipboard on Ctrl+V and
 * stores the answer when it arrives as a later event. Tests poll the results through the
 * accessors, since keys and pasted text arrive asynchronously. A failed setup raises no error:
 * mapped() stays false, so tests check it first.
 */
#pragma once
// A real top-level X window for desktop tests, on a connection and thread of its own: it has a
// title, a class, our process id, a background colour and optionally a window type
// (_NET_WM_WINDOW_TYPE_DOCK...), and it pastes (asks for CLIPBOARD as
// UTF-8) when it receives Ctrl+V or Ctrl+Shift+V, keeping what it got and the keys it was sent.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace pv::test {

inline bool have_display() {
  // An empty DISPLAY counts as no display.
  return std::getenv("DISPLAY") && *std::getenv("DISPLAY");
}

class TestWindow {
 public:
  TestWindow(const std::string& title, const std::string& window_class,
             unsigned long background = 0xFFFFFF, int x = 40, int y = 40, unsigned w = 320,
             unsigned h = 200, const char* display = nullptr, const char* window_type = nullptr) {
    if (display) display_ = display;
    d_ = XOpenDisplay(display);
    if (!d_) return;
    const Window root = DefaultRootWindow(d_);
    window_ = XCreateSimpleWindow(d_, root, x, y, w, h, 0, 0, background);
    // Events are selected before the window is mapped; otherwise the MapNotify that sets mapped_
    // could be missed.
    XSelectInput(d_, window_, StructureNotifyMask | KeyPressMask | PropertyChangeMask);
    XStoreName(d_, window_, title.c_str());
    XChangeProperty(d_, window_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    std::string name = window_class;  // res_name and res_class
    XClassHint hint{name.data(), name.data()};
    XSetClassHint(d_, window_, &hint);
    // Xlib reads format 32 property data as an array of long, even where long has 64 bits, so the
    // pid is widened first.
    const long pid = getpid();
    XChangeProperty(d_, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XWMHints wm{};
    wm.flags = InputHint | StateHint;
    wm.input = True;
    wm.initial_state = NormalState;
    XSetWMHints(d_, window_, &wm);
    // Keep the window where it was asked to be, so a capture can find its colour.
    XSizeHints size{};
    size.flags = USPosition | PPosition | USSize;
    size.x = x;
    size.y = y;
    size.width = static_cast<int>(w);
    size.height = static_cast<int>(h);
    XSetWMNormalHints(d_, window_, &size);
    if (window_type) {
      const Atom type = atom(window_type);
      XChangeProperty(d_, window_, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
    }
    XMapWindow(d_, window_);
    // No event loop runs yet to flush the buffered requests, so the map request is pushed out
    // here.
    XFlush(d_);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { run(); });
    // The outcome of the wait is not kept; on a timeout the constructor still returns, with
    // mapped() false.
    eventually([this] { return mapped_.load(); });
  }

  ~TestWindow() {
    // The order matters: set the flag, wake the thread from poll, join it, and only then destroy
    // the window and the connection it uses.
    stop_ = true;
    if (wake_[1] >= 0) [[maybe_unused]]
      auto n = ::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (d_) {
      XDestroyWindow(d_, window_);
      XCloseDisplay(d_);
    }
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }
  // The thread holds `this`, so the object must stay at one address.
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  unsigned long id() const { return window_; }
  bool mapped() const { return mapped_; }
  std::string pasted() {
    std::lock_guard lock(mutex_);
    return pasted_;
  }
  // The keys pressed in the window, modifiers first: "ctrl+v", "ctrl+shift+v", "shift+Insert".
  std::vector<std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }
  // Sets the window's _NET_WM_PID (none: removes it), over a connection of its own.
  void set_wm_pid(std::optional<long> pid) {
    Display* d = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (!d) return;
    const Atom property = XInternAtom(d, "_NET_WM_PID", False);
    if (pid)
      XChangeProperty(d, window_, property, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&*pid), 1);
    else
      XDeleteProperty(d, window_, property);
    // Waits until the server has handled the change, so a query on another connection sees it
    // afterwards.
    XSync(d, False);
    XCloseDisplay(d);
  }
  // Asks the window manager to minimise the window.
  void iconify() {
    XIconifyWindow(d_, window_, DefaultScreen(d_));
    XFlush(d_);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  void run() {
    const Atom clipboard = atom("CLIPBOARD"), utf8 = atom("UTF8_STRING"), prop = atom("TEST_PASTE");
    while (!stop_) {
      // Xlib may already have queued events that poll on the socket would not report, so the queue
      // is drained before sleeping. XPending also flushes requests such as the selection request
      // below.
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == MapNotify) mapped_ = true;
        if (ev.type == UnmapNotify) mapped_ = false;
        if (ev.type == KeyPress) {
          // Index 0 gives the unshifted symbol, so Ctrl+Shift+V also yields XK_v; its state bits
          // then build "ctrl+" + "shift+" + "v".
          const KeySym sym = XLookupKeysym(&ev.xkey, 0);
          if (sym == XK_v && (ev.xkey.state & ControlMask))
            XConvertSelection(d_, clipboard, utf8, prop, window_, ev.xkey.time);
          if (!IsModifierKey(sym)) {
            std::string key = ev.xkey.state & ControlMask ? "ctrl+" : "";
            if (ev.xkey.state & ShiftMask) key += "shift+";
            const char* name = XKeysymToString(sym);
            key += name ? name : "?";
            std::lock_guard lock(mutex_);
            keys_.push_back(key);
          }
        }
        // A property of None means the conversion failed, for instance because nobody owns the
        // clipboard; pasted_ is then unchanged.
        if (ev.type == SelectionNotify && ev.xselection.property != None) {
          Atom type = None;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* data = nullptr;
          XGetWindowProperty(d_, window_, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                             &format, &count, &after, &data);
          if (data) {
            std::lock_guard lock(mutex_);
            // Text adds up over several pastes: "a" pasted twice reads "aa".
            pasted_.append(reinterpret_cast<const char*>(data), count);
            XFree(data);
          }
        }
      }
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // The 200 ms limit makes the loop look at stop_ again even without an event or a wake-up
      // byte.
      poll(fds, 2, 200);
    }
  }

  Display* d_ = nullptr;
  Window window_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> mapped_{false};
  // Guards pasted_ and keys_, which the event thread writes and the test reads as copies.
  std::mutex mutex_;
  std::string pasted_;
  std::vector<std::string> keys_;
  std::string display_;
  std::thread thread_;
};

}  // namespace pv::test
