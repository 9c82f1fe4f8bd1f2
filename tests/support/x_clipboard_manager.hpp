#pragma once
// A clipboard manager of the tests' own, as desktops run one (freedesktop clipboard-manager
// protocol), on an X connection and thread of its own: it owns CLIPBOARD_MANAGER; asked to
// convert it to SAVE_TARGETS, it fetches the CLIPBOARD owner's targets (the ones listed in the
// request's property, else the owner's TARGETS) with one MULTIPLE request, answers, and takes
// the CLIPBOARD over, serving what it saved, once the owner's window has gone.
// As a keeper (KDE's and GNOME's clipboards) it owns no CLIPBOARD_MANAGER: it copies the text of
// every new CLIPBOARD owner and takes the clipboard over, serving that copy, once it has no owner.
// Include gtest before this header: Xlib's macros (None, Bool, ...) would break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_display.hpp"

namespace pv::test {

class TestClipboardManager {
 public:
  enum class Kind { manager, keeper };
  explicit TestClipboardManager(const char* display = nullptr, Kind kind = Kind::manager)
      : kind_(kind) {
    // A connection whose X errors (a requestor that has gone) are ignored, not fatal.
    if (auto x = x11::XDisplay::open(display)) x_ = std::move(*x);
    if (!x_) return;
    d_ = x_->get();
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
    clipboard_ = atom("CLIPBOARD");
    manager_ = atom("CLIPBOARD_MANAGER");
    save_targets_ = atom("SAVE_TARGETS");
    targets_ = atom("TARGETS");
    multiple_ = atom("MULTIPLE");
    atom_pair_ = atom("ATOM_PAIR");
    utf8_ = atom("UTF8_STRING");
    request_ = atom("TEST_MANAGER_REQUEST");
    if (kind_ == Kind::manager) {
      XSetSelectionOwner(d_, manager_, window_, CurrentTime);
      running_ = XGetSelectionOwner(d_, manager_) == window_;
    } else {
      running_ = true;
    }
    XFlush(d_);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { run(); });
  }

  ~TestClipboardManager() {
    stop_ = true;
    if (wake_[1] >= 0) [[maybe_unused]]
      auto n = ::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    x_.reset();
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }
  TestClipboardManager(const TestClipboardManager&) = delete;
  TestClipboardManager& operator=(const TestClipboardManager&) = delete;

  bool running() const { return running_; }
  // SAVE_TARGETS requests answered with success so far.
  int saves() {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  // The UTF8_STRING text of the last save ("" when none).
  std::string saved_text() {
    std::lock_guard lock(mutex_);
    auto it = saved_.find(utf8_);
    return it == saved_.end() ? std::string() : it->second.bytes;
  }
  // The targets of the last save, by name in byte order.
  std::vector<std::string> saved_targets() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [target, data] : saved_) out.push_back(data.target_name);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool owns_clipboard() const { return owns_clipboard_; }

 private:
  struct Data {
    ::Atom type = None;
    int format = 8;
    std::string bytes;
    std::string target_name;
  };

  ::Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  void run() {
    while (!stop_) {
      while (!stop_ && XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
      }
      if (kind_ == Kind::keeper) keep();
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, kind_ == Kind::keeper ? 10 : 200);
    }
  }

  // The keeper's look at the clipboard: a new owner's text is copied, an empty clipboard is
  // taken over with the last copy.
  void keep() {
    const ::Window owner = XGetSelectionOwner(d_, clipboard_);
    if (owner == window_ || owner == copied_from_) return;
    if (owner == None) {
      if (saved_text().empty()) return;
      XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
      owns_clipboard_ = XGetSelectionOwner(d_, clipboard_) == window_;
      copied_from_ = None;
      return;
    }
    copied_from_ = owner;
    XConvertSelection(d_, clipboard_, utf8_, request_, window_, CurrentTime);
    XEvent ev;
    if (!wait_selection_notify(ev) || ev.xselection.property == None) return;
    Data data;
    unsigned long count = 0, after = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(d_, window_, request_, 0, LONG_MAX / 4, True, AnyPropertyType,
                           &data.type, &data.format, &count, &after, &bytes) == Success &&
        bytes && data.format == 8) {
      data.bytes.assign(reinterpret_cast<const char*>(bytes), count);
      data.target_name = "UTF8_STRING";
      std::lock_guard lock(mutex_);
      saved_ = {{utf8_, std::move(data)}};
    }
    if (bytes) XFree(bytes);
  }

  // The next event, waiting for it; events that arrive meanwhile are kept for later.
  bool wait_selection_notify(XEvent& out) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && !stop_) {
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == SelectionNotify && ev.xselection.requestor == window_) {
          out = ev;
          return true;
        }
        later_.push_back(ev);
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, 100);
    }
    return false;
  }

  std::vector<unsigned long> read_longs(::Window w, ::Atom property, bool remove) {
    ::Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, property, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
  }

  void handle(const XEvent& ev) {
    if (ev.type == SelectionRequest) {
      answer(ev.xselectionrequest);
    } else if (ev.type == DestroyNotify && ev.xdestroywindow.window == watched_) {
      // The old owner has gone: the clipboard is ours to serve, unless someone took it.
      watched_ = None;
      if (XGetSelectionOwner(d_, clipboard_) == None) {
        XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
        owns_clipboard_ = XGetSelectionOwner(d_, clipboard_) == window_;
      }
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
      owns_clipboard_ = false;
    }
    while (!later_.empty()) {
      XEvent next = later_.front();
      later_.pop_front();
      handle(next);
    }
  }

  void reply(const XSelectionRequestEvent& req, ::Atom property) {
    XSelectionEvent out{};
    out.type = SelectionNotify;
    out.requestor = req.requestor;
    out.selection = req.selection;
    out.target = req.target;
    out.property = property;
    out.time = req.time;
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&out));
    XFlush(d_);
  }

  void answer(const XSelectionRequestEvent& req) {
    if (req.selection == manager_ && req.target == save_targets_) {
      reply(req, save(req) ? req.property : None);
    } else if (req.selection == clipboard_ && owns_clipboard_) {
      std::lock_guard lock(mutex_);
      if (req.target == targets_) {
        std::vector<::Atom> list{targets_};
        for (const auto& [target, data] : saved_) list.push_back(target);
        XChangeProperty(d_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply(req, req.property);
      } else if (auto it = saved_.find(req.target); it != saved_.end()) {
        XChangeProperty(d_, req.requestor, req.property, it->second.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->second.bytes.data()),
                        static_cast<int>(it->second.bytes.size()));
        reply(req, req.property);
      } else {
        reply(req, None);
      }
    } else {
      reply(req, None);
    }
  }

  // Fetches the owner's targets with one MULTIPLE request; true when something was saved.
  bool save(const XSelectionRequestEvent& req) {
    const ::Window owner = XGetSelectionOwner(d_, clipboard_);
    if (owner == None || owner != req.requestor) return false;
    std::vector<unsigned long> wanted;
    if (req.property != None) wanted = read_longs(req.requestor, req.property, false);
    if (wanted.empty()) {
      XConvertSelection(d_, clipboard_, targets_, request_, window_, req.time);
      XEvent ev;
      if (!wait_selection_notify(ev) || ev.xselection.property == None) return false;
      wanted = read_longs(window_, request_, true);
      std::erase_if(wanted, [&](unsigned long a) { return a == targets_ || a == multiple_; });
    }
    std::vector<unsigned long> pairs;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      pairs.push_back(wanted[i]);
      pairs.push_back(atom(("TEST_MANAGER_" + std::to_string(i)).c_str()));
    }
    XChangeProperty(d_, window_, request_, atom_pair_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    XConvertSelection(d_, clipboard_, multiple_, request_, window_, req.time);
    XEvent ev;
    if (!wait_selection_notify(ev) || ev.xselection.property == None) return false;
    const auto answered = read_longs(window_, request_, true);
    std::map<::Atom, Data> saved;
    for (std::size_t i = 0; i + 1 < answered.size(); i += 2) {
      if (answered[i + 1] == None) continue;
      Data data;
      unsigned long count = 0, after = 0;
      unsigned char* bytes = nullptr;
      if (XGetWindowProperty(d_, window_, answered[i + 1], 0, LONG_MAX / 4, True, AnyPropertyType,
                             &data.type, &data.format, &count, &after, &bytes) == Success &&
          bytes && data.format == 8) {
        data.bytes.assign(reinterpret_cast<const char*>(bytes), count);
        char* name = XGetAtomName(d_, answered[i]);
        data.target_name = name ? name : "";
        if (name) XFree(name);
        saved[answered[i]] = std::move(data);
      }
      if (bytes) XFree(bytes);
    }
    if (saved.empty()) return false;
    XSelectInput(d_, req.requestor, StructureNotifyMask);
    watched_ = req.requestor;
    std::lock_guard lock(mutex_);
    saved_ = std::move(saved);
    ++saves_;
    return true;
  }

  Kind kind_;
  ::Window copied_from_ = None;  // the keeper's: the owner whose text it holds
  std::unique_ptr<x11::XDisplay> x_;
  Display* d_ = nullptr;
  ::Window window_ = 0;
  ::Atom clipboard_ = 0, manager_ = 0, save_targets_ = 0, targets_ = 0, multiple_ = 0,
         atom_pair_ = 0, utf8_ = 0, request_ = 0;
  bool running_ = false;
  std::atomic<bool> owns_clipboard_{false};
  ::Window watched_ = None;  // the owner whose end hands the clipboard to us
  std::deque<XEvent> later_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<::Atom, Data> saved_;
  int saves_ = 0;
  std::thread thread_;
};

}  // namespace pv::test
