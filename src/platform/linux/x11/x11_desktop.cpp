#include "platform/linux/x11/x11_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "framework/utf8.hpp"
#include "platform/linux/posix/desktop_defaults.hpp"
#include "platform/linux/posix/desktop_entries.hpp"
#include "platform/linux/posix/posix_process.hpp"
#include "platform/linux/posix/wayland_session.hpp"
#include "platform/linux/posix/window_entry.hpp"
#include "platform/linux/posix/xdg_user_dirs.hpp"
#include "platform/linux/x11/paste_keys.hpp"
#include "platform/linux/x11/window_process.hpp"
#include "platform/linux/x11/x11_capture.hpp"
#include "platform/linux/x11/x11_clipboard.hpp"
#include "platform/linux/x11/x11_display.hpp"

namespace pv {

namespace {

// Stands in when our own clipboard connection could not be opened.
class BrokenClipboard : public ClipboardBackend {
 public:
  explicit BrokenClipboard(std::string why) : why_(std::move(why)) {}
  ClipboardResult<std::string> try_read_text() override {
    return tl::unexpected(ClipboardError{ClipboardErrorKind::failed, why_});
  }
  ClipboardResult<void> try_write_text(std::string_view) override {
    return tl::unexpected(ClipboardError{ClipboardErrorKind::failed, why_});
  }

 private:
  std::string why_;
};

// ICCCM WM_STATE values of a shown and of a minimised window.
constexpr long kNormalState = 1, kIconicState = 3;

}  // namespace

struct X11Desktop::Impl {
  std::unique_ptr<x11::XDisplay> x;
  Display* d = nullptr;
  Window root = 0;
  std::mutex mutex;  // one request sequence at a time on the connection

  Atom active = 0, stacking = 0, client_list = 0, wm_name = 0, utf8 = 0, wm_pid = 0,
       wm_state_ewmh = 0, hidden = 0, wm_state = 0, check = 0, supported = 0, wm_desktop = 0,
       restack = 0, move_resize = 0, window_type = 0, skip_taskbar = 0, i3_floating = 0,
       opacity = 0, type_desktop = 0, type_dock = 0;
  std::vector<Atom> not_work_types;  // _NET_WM_WINDOW_TYPE values of windows nobody works in

  // The active window when one of ours last took the focus (0: none known); under `mutex`.
  Window before_ours = 0;
  bool wayland_session = false;

  // A window hidden for a moment (the screenshot's hiding) and what it was like then.
  struct HiddenWindow {
    Window window = 0;
    bool toolkit = false;  // hidden and shown through OwnWindows
    bool shown = false;    // show_window has asked for it back
    bool faded = false;    // made fully transparent, not unmapped (see fades_windows)
    std::optional<std::vector<unsigned long>> opacity;  // _NET_WM_WINDOW_OPACITY before that
    std::optional<std::pair<int, int>> place;           // the client's place on the root window
    std::optional<std::vector<unsigned long>> states, desktop;  // _NET_WM_STATE, _NET_WM_DESKTOP
  };
  // The hiding in progress. Held while the main loop is waited for (the toolkit's windows), never
  // by the main loop itself, and never while `mutex` is.
  std::mutex hiding_mutex;
  std::vector<HiddenWindow> hiding;     // in the order hidden
  std::vector<Window> stacking_before;  // topmost first, as at the first hide
  Window focus_before = 0;

  std::optional<x11::ClientProcesses> processes;

  // The menu's applications, and the folders' change times they were read at.
  std::mutex apps_mutex;
  std::shared_ptr<const xdg::ApplicationIndex> apps;
  std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>> apps_read_at;

  std::shared_ptr<const xdg::ApplicationIndex> applications() {
    const auto dirs = xdg::application_dirs();
    std::vector<std::pair<std::filesystem::path, std::filesystem::file_time_type>> times;
    for (const auto& dir : dirs) {
      // The application folder and the session's D-Bus services beside it.
      for (const auto& watched : {dir, dir.parent_path() / "dbus-1/services"}) {
        std::error_code ec;
        times.emplace_back(watched, std::filesystem::last_write_time(watched, ec));
      }
    }
    std::lock_guard lock(apps_mutex);
    if (!apps || times != apps_read_at) {
      apps = std::make_shared<const xdg::ApplicationIndex>(xdg::ApplicationIndex::load(dirs));
      apps_read_at = std::move(times);
    }
    return apps;
  }

  // WM_CLASS's instance and class parts (empty when unset).
  std::pair<std::string, std::string> class_hint(Window w) {
    XClassHint hint{};
    x11::ErrorTrap trap(d);
    std::pair<std::string, std::string> out;
    if (XGetClassHint(d, w, &hint) && trap.ok()) {
      if (hint.res_name) out.first = hint.res_name;
      if (hint.res_class) out.second = hint.res_class;
    }
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  std::mutex clipboard_mutex;
  std::shared_ptr<x11::X11Clipboard> selections;  // ours, null when it could not be opened
  std::shared_ptr<ClipboardBackend> own_clipboard;
  std::shared_ptr<ClipboardBackend> clipboard;
  std::vector<std::shared_ptr<ClipboardBackend>> retired;
  std::shared_ptr<OwnWindows> own_windows;   // under clipboard_mutex
  X11Desktop::CaptureSource capture_source;  // fixed before the desktop is handed out

  // 32-bit items of a property (Xlib hands them over as longs), empty when absent or failing.
  std::vector<unsigned long> longs(Window w, Atom property, Atom type) {
    return longs_if_present(w, property, type).value_or(std::vector<unsigned long>{});
  }

  // The same, but none when the property is absent (or unreadable): an empty list is a value.
  std::optional<std::vector<unsigned long>> longs_if_present(Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x11::ErrorTrap trap(d);
    const int status = XGetWindowProperty(d, w, property, 0, LONG_MAX / 4, False, type, &actual,
                                          &format, &count, &after, &data);
    std::optional<std::vector<unsigned long>> out;
    if (status == Success && trap.ok() && format == 32 && actual == type) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.emplace(items, items + (data ? count : 0));
    }
    if (data) XFree(data);
    return out;
  }

  std::optional<std::string> bytes(Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x11::ErrorTrap trap(d);
    const int status = XGetWindowProperty(d, w, property, 0, LONG_MAX / 4, False, type, &actual,
                                          &format, &count, &after, &data);
    std::optional<std::string> out;
    if (status == Success && trap.ok() && data && format == 8 && actual == type)
      out.emplace(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return out;
  }

  Window first(Window w, Atom property, Atom type) {
    auto v = longs(w, property, type);
    return v.empty() ? 0 : static_cast<Window>(v.front());
  }

  bool wm_running() {
    const Window w = first(root, check, XA_WINDOW);
    return w != 0 && first(w, check, XA_WINDOW) == w;
  }

  // Top-level windows, topmost first.
  std::vector<Window> z_order() {
    std::vector<Window> out;
    if (wm_running()) {
      // A manager without the stacking list: its client list, in map order.
      auto list = longs_if_present(root, stacking, XA_WINDOW);
      if (!list) list = longs_if_present(root, client_list, XA_WINDOW);
      if (list) {
        for (auto it = list->rbegin(); it != list->rend(); ++it)
          out.push_back(static_cast<Window>(*it));
        return out;
      }
    }
    x11::ErrorTrap trap(d);
    Window r = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, root, &r, &parent, &children, &count) && trap.ok() && children)
      out.assign(children, children + count);  // bottom first
    if (children) XFree(children);
    std::reverse(out.begin(), out.end());
    return out;
  }

  Window top_level_of(Window w) {
    x11::ErrorTrap trap(d);
    while (w != 0 && w != root) {
      Window r = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d, w, &r, &parent, &children, &count)) return 0;
      if (children) XFree(children);
      if (parent == root) return trap.ok() ? w : 0;
      w = parent;
    }
    return 0;
  }

  std::optional<XWindowAttributes> attributes(Window w) {
    XWindowAttributes a{};
    x11::ErrorTrap trap(d);
    if (!XGetWindowAttributes(d, w, &a) || !trap.ok()) return std::nullopt;
    return a;
  }

  std::optional<long> icccm_state(Window w) {
    auto v = longs(w, wm_state, wm_state);
    if (v.empty()) return std::nullopt;
    return static_cast<long>(v.front());
  }

  bool supports(Atom feature) {
    if (!wm_running()) return false;
    const auto list = longs(root, supported, XA_ATOM);
    return std::find(list.begin(), list.end(), feature) != list.end();
  }

  // The active window (the manager's word), else the top-level holding the input focus.
  Window foreground() {
    // A manager may leave the property naming the focused window after it was destroyed.
    const Window window = active_now();
    return window != 0 && attributes(window) ? window : 0;
  }

  // The active window as the manager names it (0 when unset), else the top-level holding the
  // input focus; unlike foreground(), a window that is gone is named too.
  Window active_now() {
    if (wm_running()) return first(root, active, XA_WINDOW);
    Window focus = 0;
    int revert = 0;
    {
      x11::ErrorTrap trap(d);
      XGetInputFocus(d, &focus, &revert);
      if (!trap.ok()) return 0;
    }
    if (focus == None || focus == PointerRoot) return 0;
    return top_level_of(focus);
  }

  // The manager lays windows out in tiles that fill the room of a window unmapped: i3.
  // The name the running window manager gives itself on its check window.
  std::optional<std::string> manager_name() {
    if (!wm_running()) return std::nullopt;
    return bytes(first(root, check, XA_WINDOW), wm_name, utf8);
  }

  bool tiling_manager() { return manager_name() == "i3"; }

  // On a Wayland session under KWin or mutter our windows are hidden by making them fully
  // transparent, not by unmapping them: mapped again, an XWayland window is put where the
  // compositor chooses in a stacking order that holds the Wayland windows too, which X cannot
  // name (KWin raised the main window above the user's window, mutter sank it below every
  // window), while a transparent window keeps its place in the stacking order, its focus and its
  // position. Both compositors draw an X window with _NET_WM_WINDOW_OPACITY 0 as nothing.
  bool fades_windows() {
    if (!wayland_session) return false;
    const auto name = manager_name();
    return name == "KWin" || name == "GNOME Shell" || name == "Mutter";
  }

  bool work_window(Window w) {
    for (const auto type : longs(w, window_type, XA_ATOM))
      if (std::find(not_work_types.begin(), not_work_types.end(), type) != not_work_types.end())
        return false;
    const auto states = longs(w, wm_state_ewmh, XA_ATOM);
    return std::find(states.begin(), states.end(), skip_taskbar) == states.end();
  }

  // The window carries this process's id, set by a client on this machine.
  bool carries_our_pid(Window w) {
    const auto pid = longs(w, wm_pid, XA_CARDINAL);
    if (pid.empty() || pid.front() != static_cast<unsigned long>(getpid())) return false;
    const auto machine = bytes(w, XA_WM_CLIENT_MACHINE, XA_STRING);
    if (!machine) return true;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return false;
    return *machine == host;
  }

  // One of this program's windows: the toolkit's own, or one that carries our process id.
  bool ours(const OwnWindows* own, Window w) {
    return (own != nullptr && own->owns(w)) || carries_our_pid(w);
  }

  // On the screen now: mapped with all its ancestors (not minimised, not on another workspace).
  bool on_screen(Window w) {
    auto attrs = attributes(w);
    if (!attrs || attrs->map_state != IsViewable) return false;
    const auto states = longs(w, wm_state_ewmh, XA_ATOM);
    return std::find(states.begin(), states.end(), hidden) == states.end();
  }

  std::optional<std::pair<int, int>> root_place(Window w) {
    int x = 0, y = 0;
    Window child = 0;
    x11::ErrorTrap trap(d);
    if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child) || !trap.ok()) return std::nullopt;
    return std::pair{x, y};
  }

  void put_longs(Window w, Atom property, Atom type, const std::vector<unsigned long>& items) {
    x11::ErrorTrap trap(d);
    XChangeProperty(d, w, property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()),
                    static_cast<int>(items.size()));
    trap.ok();
  }

  // Moves the windows brought back to where they were and puts them back in their places of the
  // stacking order.
  void put_back_in_place(const std::vector<HiddenWindow>& back) {
    const bool wm = wm_running();
    for (const auto& h : back) {
      // Where it was: the manager may have placed it anew.
      const auto now = root_place(h.window);
      if (!h.place || !now || *now == *h.place) continue;
      if (wm && supports(move_resize)) {
        // Static gravity: the client's own place; source 2, as a pager acting for the user.
        constexpr long kStaticGravity = 10, kX = 1L << 8, kY = 1L << 9, kPager = 2L << 12;
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = h.window;
        ev.xclient.message_type = move_resize;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = kStaticGravity | kX | kY | kPager;
        ev.xclient.data.l[1] = h.place->first;
        ev.xclient.data.l[2] = h.place->second;
        x11::ErrorTrap trap(d);
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        trap.ok();
      } else {
        x11::ErrorTrap trap(d);
        XMoveWindow(d, h.window, h.place->first, h.place->second);
        trap.ok();
      }
    }
    // Each back in its place of the stacking order: just above the nearest window that was below
    // it and is still there (bottom first, so the ones below are in place already).
    const auto order = z_order();
    const auto listed = [&](Window w) {
      return std::find(order.begin(), order.end(), w) != order.end();
    };
    for (const auto& h : back) {
      const auto at = std::find(stacking_before.begin(), stacking_before.end(), h.window);
      Window sibling = None;
      if (at != stacking_before.end()) {
        for (auto it = at + 1; it != stacking_before.end() && sibling == None; ++it)
          if (listed(*it)) sibling = *it;
      }
      const int mode = sibling == None ? Below : Above;
      x11::ErrorTrap trap(d);
      if (wm && supports(restack)) {
        send_root_message(h.window, restack, 2, static_cast<long>(sibling), mode);
      } else if (wm && at != stacking_before.end()) {
        // A manager without _NET_RESTACK_WINDOW may take a configure request's stacking without
        // its sibling (marco raises a window asked to go above one): the request names the
        // nearest window that was above it instead, so that at worst it goes to the bottom,
        // never above a window that covered it. One that was on top is raised.
        Window over = None;
        for (auto it = std::make_reverse_iterator(at); it != stacking_before.rend() && over == None;
             ++it)
          if (listed(*it)) over = *it;
        XWindowChanges changes{};
        changes.sibling = over;
        changes.stack_mode = over == None ? Above : Below;
        XReconfigureWMWindow(d, h.window, DefaultScreen(d),
                             CWStackMode | (over != None ? CWSibling : 0), &changes);
      } else {
        XWindowChanges changes{};
        changes.sibling = sibling;
        changes.stack_mode = mode;
        XReconfigureWMWindow(d, h.window, DefaultScreen(d),
                             CWStackMode | (sibling != None ? CWSibling : 0), &changes);
      }
      trap.ok();
    }
  }

  bool send_root_message(Window w, Atom type, long l0, long l1, long l2) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    x11::ErrorTrap trap(d);
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    return trap.ok();
  }
};

Result<std::shared_ptr<X11Desktop>> X11Desktop::open(const char* display_name) {
  auto x = x11::XDisplay::open(display_name);
  if (!x) return fail(x.error());
  auto impl = std::make_unique<Impl>();
  impl->x = std::move(*x);
  impl->d = impl->x->get();
  impl->root = impl->x->root();
  auto& a = *impl->x;
  impl->active = a.atom("_NET_ACTIVE_WINDOW");
  impl->stacking = a.atom("_NET_CLIENT_LIST_STACKING");
  impl->client_list = a.atom("_NET_CLIENT_LIST");
  impl->wm_name = a.atom("_NET_WM_NAME");
  impl->utf8 = a.atom("UTF8_STRING");
  impl->wm_pid = a.atom("_NET_WM_PID");
  impl->wm_state_ewmh = a.atom("_NET_WM_STATE");
  impl->hidden = a.atom("_NET_WM_STATE_HIDDEN");
  impl->wm_state = a.atom("WM_STATE");
  impl->check = a.atom("_NET_SUPPORTING_WM_CHECK");
  impl->supported = a.atom("_NET_SUPPORTED");
  impl->wm_desktop = a.atom("_NET_WM_DESKTOP");
  impl->restack = a.atom("_NET_RESTACK_WINDOW");
  impl->opacity = a.atom("_NET_WM_WINDOW_OPACITY");
  impl->move_resize = a.atom("_NET_MOVERESIZE_WINDOW");
  impl->i3_floating = a.atom("I3_FLOATING_WINDOW");
  impl->window_type = a.atom("_NET_WM_WINDOW_TYPE");
  impl->skip_taskbar = a.atom("_NET_WM_STATE_SKIP_TASKBAR");
  impl->type_desktop = a.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  impl->type_dock = a.atom("_NET_WM_WINDOW_TYPE_DOCK");
  for (const char* type : {"_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_DESKTOP",
                           "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_MENU",
                           "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                           "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_SPLASH"})
    impl->not_work_types.push_back(a.atom(type));
  impl->wayland_session = posix::in_wayland_session();
  impl->processes.emplace(impl->d);
  if (auto clip = x11::X11Clipboard::open(display_name)) {
    impl->selections = *clip;
    impl->own_clipboard = std::move(*clip);
  } else {
    impl->own_clipboard = std::make_shared<BrokenClipboard>(clip.error());
  }
  impl->clipboard = impl->own_clipboard;
  return std::shared_ptr<X11Desktop>(new X11Desktop(std::move(impl)));
}

X11Desktop::X11Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<OwnWindows> X11Desktop::own_windows() {
  std::lock_guard lock(impl_->clipboard_mutex);
  return impl_->own_windows;
}
X11Desktop::~X11Desktop() = default;

void X11Desktop::set_clipboard_backend(std::shared_ptr<ClipboardBackend> backend) {
  std::lock_guard lock(impl_->clipboard_mutex);
  impl_->retired.push_back(impl_->clipboard);
  impl_->clipboard = backend ? std::move(backend) : impl_->own_clipboard;
}

void X11Desktop::set_own_windows(std::shared_ptr<OwnWindows> windows) {
  std::lock_guard lock(impl_->clipboard_mutex);
  impl_->own_windows = std::move(windows);
}

ClipboardBackend& X11Desktop::clipboard() {
  std::lock_guard lock(impl_->clipboard_mutex);
  return *impl_->clipboard;
}

bool X11Desktop::window_manager_running() {
  std::lock_guard lock(impl_->mutex);
  return impl_->wm_running();
}

void X11Desktop::remember_window_before_ours() {
  const auto own = own_windows();
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  const Window w = m.active_now();
  if (w != 0 && m.ours(own.get(), w)) return;
  m.before_ours = w;
}

WindowHandle X11Desktop::window_before_ours() {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  return m.before_ours != 0 && m.attributes(m.before_ours) ? m.before_ours : kNoWindow;
}

bool X11Desktop::is_work_window(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  return impl_->work_window(static_cast<Window>(window));
}

bool X11Desktop::is_desktop_or_dock(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  const auto types = m.longs(static_cast<Window>(window), m.window_type, XA_ATOM);
  return std::any_of(types.begin(), types.end(), [&](unsigned long type) {
    return type == m.type_desktop || type == m.type_dock;
  });
}

bool X11Desktop::sees_only_x11_windows() {
  return impl_->wayland_session;
}

WindowHandle X11Desktop::foreground_window() {
  std::lock_guard lock(impl_->mutex);
  return impl_->foreground();
}

WindowHandle X11Desktop::top_window() {
  std::lock_guard lock(impl_->mutex);
  auto order = impl_->z_order();
  return order.empty() ? kNoWindow : order.front();
}

WindowHandle X11Desktop::window_below(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto order = impl_->z_order();
  auto it = std::find(order.begin(), order.end(), static_cast<Window>(window));
  if (it == order.end() || ++it == order.end()) return kNoWindow;
  return *it;
}

bool X11Desktop::is_visible(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  auto attrs = m.attributes(static_cast<Window>(window));
  if (!attrs) return false;
  // A managed window counts as shown even where the manager keeps it out of sight: minimised
  // (iconic), or on another workspace (its frame unmapped, the client itself still mapped).
  if (auto state = m.icccm_state(static_cast<Window>(window));
      state &&
      (*state == kIconicState || (*state == kNormalState && attrs->map_state != IsUnmapped)))
    return true;
  return attrs->map_state == IsViewable;
}

bool X11Desktop::is_minimised(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  const auto w = static_cast<Window>(window);
  // Managers also put windows of other workspaces in IconicState; one that keeps
  // _NET_WM_STATE_HIDDEN tells minimised windows apart by it.
  if (m.wm_running()) {
    const auto supported = m.longs(m.root, m.supported, XA_ATOM);
    if (std::find(supported.begin(), supported.end(), m.hidden) != supported.end()) {
      const auto states = m.longs(w, m.wm_state_ewmh, XA_ATOM);
      return std::find(states.begin(), states.end(), m.hidden) != states.end();
    }
  }
  auto state = m.icccm_state(w);
  return state && *state == kIconicState;
}

std::string X11Desktop::window_class(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  return utf8::to_valid(impl_->class_hint(static_cast<Window>(window)).second);
}

std::optional<DesktopApp> X11Desktop::window_app(WindowHandle window) {
  // By the process the server names, never by the class alone: any client can call its window
  // "konsole".
  const ProcessId pid = window_server_process(window);
  const auto image = process_image_path(pid);
  if (!image) return std::nullopt;
  std::pair<std::string, std::string> hint;
  {
    std::lock_guard lock(impl_->mutex);
    hint = impl_->class_hint(static_cast<Window>(window));
  }
  return impl_->applications()->for_process(*image, hint.first, hint.second);
}

std::vector<ProgramOutOfSight> X11Desktop::programs_out_of_sight() {
  if (!impl_->wayland_session) return {};
  std::set<ProcessId> with_windows;
  for (WindowHandle w = top_window(); w != kNoWindow; w = window_below(w))
    with_windows.insert(window_process_id(w));
  const auto apps = impl_->applications();
  std::vector<ProgramOutOfSight> out;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid_text = process.path().filename().string();
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<ProcessId>(std::stoul(pid_text));
    struct stat owner {};
    if (pid == static_cast<ProcessId>(getpid()) || with_windows.count(pid) ||
        stat(process.path().c_str(), &owner) != 0 || owner.st_uid != getuid())
      continue;
    const auto image = process_image_path(pid);
    if (!image) continue;
    const std::string file = image->substr(image->rfind('/') + 1);
    auto app = apps->for_process(*image);
    if (!app || std::any_of(out.begin(), out.end(),
                            [&](const ProgramOutOfSight& p) { return p.app.id == app->id; }))
      continue;
    out.push_back({file, std::move(*app)});
  }
  return out;
}

std::string X11Desktop::window_title(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  const auto w = static_cast<Window>(window);
  if (auto name = m.bytes(w, m.wm_name, m.utf8); name && !name->empty())
    return utf8::to_valid(*name);
  // The ICCCM name, in whatever encoding its type names.
  x11::ErrorTrap trap(m.d);
  XTextProperty prop{};
  std::string out;
  if (XGetWMName(m.d, w, &prop) && trap.ok() && prop.value) {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(m.d, &prop, &list, &count) >= Success && list) {
      for (int i = 0; i < count; ++i) out += list[i];
      XFreeStringList(list);
    }
    XFree(prop.value);
  }
  return utf8::to_valid(out);
}

ProcessId X11Desktop::window_server_process(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  return impl_->processes->of_window(static_cast<Window>(window));
}

ProcessId X11Desktop::window_process_id(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  // The server's word first: _NET_WM_PID is missing on many windows, and any client can write it.
  if (const ProcessId pid = impl_->processes->of_window(static_cast<Window>(window)); pid != 0)
    return pid;
  auto v = impl_->longs(static_cast<Window>(window), impl_->wm_pid, XA_CARDINAL);
  return v.empty() ? 0 : static_cast<ProcessId>(v.front());
}

std::optional<std::string> X11Desktop::process_image_path(ProcessId pid) {
  if (pid == 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  // A program replaced on disk while it runs (after an update) keeps its name.
  constexpr std::string_view deleted = " (deleted)";
  if (target.size() > deleted.size() && target.ends_with(deleted))
    target.resize(target.size() - deleted.size());
  return utf8::to_valid(target);
}

bool X11Desktop::restore_window(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  // Mapping an iconic window asks the manager to show it normally again (ICCCM 4.1.4).
  x11::ErrorTrap trap(m.d);
  XMapWindow(m.d, static_cast<Window>(window));
  return trap.ok();
}

bool X11Desktop::hide_window(WindowHandle window) {
  auto& m = *impl_;
  const auto w = static_cast<Window>(window);
  const auto own = own_windows();
  const bool toolkit = own && own->owns(window);
  std::lock_guard hiding(m.hiding_mutex);
  Impl::HiddenWindow entry;
  {
    std::lock_guard lock(m.mutex);
    // Withdrawing another program's window makes the manager forget it: mapped again, it is
    // placed anew, restored if minimised and moved to the current workspace. Ours need hiding
    // only to keep them out of the picture, so only those on the screen now are hidden.
    if (!toolkit && !m.carries_our_pid(w)) return false;
    if (!m.on_screen(w)) return false;
    entry.window = w;
    if (m.fades_windows()) {
      entry.faded = true;
      entry.opacity = m.longs_if_present(w, m.opacity, XA_CARDINAL);
      m.put_longs(w, m.opacity, XA_CARDINAL, {0});
      XFlush(m.d);
      m.hiding.push_back(std::move(entry));
      return true;
    }
    if (std::none_of(m.hiding.begin(), m.hiding.end(),
                     [](const Impl::HiddenWindow& h) { return !h.faded; })) {
      m.stacking_before = m.z_order();
      m.focus_before = m.foreground();
    }
    entry.toolkit = toolkit;
    entry.place = m.root_place(w);
    entry.states = m.longs_if_present(w, m.wm_state_ewmh, XA_ATOM);
    entry.desktop = m.longs_if_present(w, m.wm_desktop, XA_CARDINAL);
  }
  bool hidden = false;
  if (toolkit) {
    hidden = own->hide(window).value_or(false);
  } else {
    std::lock_guard lock(m.mutex);
    x11::ErrorTrap trap(m.d);
    XWithdrawWindow(m.d, w, DefaultScreen(m.d));
    hidden = trap.ok();
  }
  if (hidden) m.hiding.push_back(std::move(entry));
  return hidden;
}

std::optional<ScreenArea> X11Desktop::area_kept_in_layout(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  const auto w = static_cast<Window>(window);
  if (!m.tiling_manager() || !m.on_screen(w) || m.longs_if_present(w, m.i3_floating, XA_CARDINAL))
    return std::nullopt;
  // The frame holds the title bar and borders too.
  const Window frame = m.top_level_of(w);
  const auto attrs = m.attributes(frame != 0 ? frame : w);
  if (!attrs) return std::nullopt;
  const auto border = static_cast<std::uint32_t>(attrs->border_width) * 2;
  return ScreenArea{attrs->x, attrs->y, static_cast<std::uint32_t>(attrs->width) + border,
                    static_cast<std::uint32_t>(attrs->height) + border};
}

bool X11Desktop::show_window(WindowHandle window) {
  auto& m = *impl_;
  std::lock_guard hiding(m.hiding_mutex);
  auto it = std::find_if(m.hiding.begin(), m.hiding.end(), [&](const Impl::HiddenWindow& h) {
    return h.window == static_cast<Window>(window);
  });
  if (it == m.hiding.end()) return false;  // not hidden by us: left as it is
  it->shown = true;
  if (std::all_of(m.hiding.begin(), m.hiding.end(),
                  [](const Impl::HiddenWindow& h) { return h.shown; }))
    bring_back_hidden();
  return true;
}

void X11Desktop::bring_back_hidden() {
  auto& m = *impl_;
  std::vector<Impl::HiddenWindow> back = std::move(m.hiding);
  m.hiding.clear();
  // The transparent ones never left their place: they are only drawn again.
  {
    std::lock_guard lock(m.mutex);
    for (const auto& h : back) {
      if (!h.faded) continue;
      if (h.opacity) {
        m.put_longs(h.window, m.opacity, XA_CARDINAL, *h.opacity);
      } else {
        x11::ErrorTrap trap(m.d);
        XDeleteProperty(m.d, h.window, m.opacity);
        trap.ok();
      }
    }
    XFlush(m.d);
  }
  std::erase_if(back, [](const Impl::HiddenWindow& h) { return h.faded; });
  if (back.empty()) return;
  // Bottom first, so that a manager that gives a window the focus as it maps ends where the
  // focus is put back at last, and each window comes back in its own place.
  const auto depth = [&](Window w) {
    return std::find(m.stacking_before.begin(), m.stacking_before.end(), w) -
           m.stacking_before.begin();
  };
  std::stable_sort(back.begin(), back.end(),
                   [&](const auto& a, const auto& b) { return depth(a.window) > depth(b.window); });
  const auto own = own_windows();
  for (const auto& h : back) {
    if (h.toolkit) {
      if (own) own->show(h.window);
    } else {
      std::lock_guard lock(m.mutex);
      // As a client does before it maps: the manager takes its workspace and states from these.
      if (h.states) m.put_longs(h.window, m.wm_state_ewmh, XA_ATOM, *h.states);
      if (h.desktop) m.put_longs(h.window, m.wm_desktop, XA_CARDINAL, *h.desktop);
      x11::ErrorTrap trap(m.d);
      XMapWindow(m.d, h.window);
      trap.ok();
    }
    // Mapped by the manager before the next one comes, and before it is moved or restacked.
    constexpr auto kMapWait = std::chrono::milliseconds(1000);
    const auto end = std::chrono::steady_clock::now() + kMapWait;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(m.mutex);
        if (m.on_screen(h.window)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Window focus = m.focus_before;
  m.focus_before = 0;
  {
    std::lock_guard lock(m.mutex);
    m.put_back_in_place(back);
    // Asked for even where the manager names it active already: it may do so for a window it
    // has just mapped again without giving it the input focus.
    if (focus != 0 && !m.attributes(focus)) focus = 0;
    // A panel or dock had it (a click on the tray): the user's window gets it instead.
    const auto ours = [&](Window w) { return m.ours(own.get(), w); };
    if (focus != 0 && !ours(focus) && !m.work_window(focus)) {
      focus = 0;
      if (m.before_ours != 0 && m.on_screen(m.before_ours) && m.work_window(m.before_ours)) {
        focus = m.before_ours;
      } else {
        for (const Window w : m.z_order()) {
          if (!ours(w) && m.on_screen(w) && m.work_window(w)) {
            focus = w;
            break;
          }
        }
      }
    }
  }
  m.stacking_before.clear();
  if (focus == 0) return;
  // The focus last, where it was: the toolkit's own windows through the toolkit.
  if (own && own->owns(focus)) {
    own->focus(focus);
    return;
  }
  std::lock_guard lock(m.mutex);
  if (m.wm_running()) {
    m.send_root_message(focus, m.active, 2, CurrentTime, 0);
  } else {
    x11::ErrorTrap trap(m.d);
    XSetInputFocus(m.d, focus, RevertToPointerRoot, CurrentTime);
    trap.ok();
  }
}

bool X11Desktop::bring_to_top(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  x11::ErrorTrap trap(m.d);
  XRaiseWindow(m.d, static_cast<Window>(window));
  return trap.ok();
}

bool X11Desktop::set_foreground(WindowHandle window) {
  std::lock_guard lock(impl_->mutex);
  auto& m = *impl_;
  const auto w = static_cast<Window>(window);
  if (!m.attributes(w)) return false;
  if (m.wm_running())  // source 2: a pager acting for the user, which managers obey
    return m.send_root_message(w, m.active, 2, CurrentTime, 0);
  x11::ErrorTrap trap(m.d);
  XRaiseWindow(m.d, w);
  XSetInputFocus(m.d, w, RevertToPointerRoot, CurrentTime);
  return trap.ok();
}

PasteKeys X11Desktop::send_paste(WindowHandle window, std::string_view text) {
  const auto w = static_cast<Window>(window);
  x11::PasteChord chord = x11::PasteChord::ctrl_v;
  {
    std::lock_guard lock(impl_->mutex);
    const auto [instance, class_name] = impl_->class_hint(w);
    chord = x11::paste_chord_for(instance, class_name);
  }
  // Shift+Insert pastes PRIMARY; the text stays there afterwards, as a selection does.
  if (chord == x11::PasteChord::shift_insert) {
    std::shared_ptr<x11::X11Clipboard> selections;
    {
      std::lock_guard lock(impl_->clipboard_mutex);
      selections = impl_->selections;
    }
    if (!selections || !selections->try_write_primary(text)) return PasteKeys::failed;
  }
  std::lock_guard lock(impl_->mutex);
  return x11::send_chord_to(impl_->d, w, chord);
}

x11::X11Clipboard::HandOver X11Desktop::hand_over_clipboard() {
  std::shared_ptr<x11::X11Clipboard> selections;
  {
    std::lock_guard lock(impl_->clipboard_mutex);
    selections = impl_->selections;
  }
  if (!selections) return x11::X11Clipboard::HandOver::not_ours;
  return selections->hand_over(x11::X11Clipboard::kHandOverLimit);
}

Result<std::vector<MonitorInfo>> X11Desktop::monitors() {
  std::lock_guard lock(impl_->mutex);
  return x11::list_monitors(impl_->d);
}

void X11Desktop::set_capture_source(CaptureSource source) {
  impl_->capture_source = std::move(source);
}

Result<RgbaImage> X11Desktop::capture_monitor(const MonitorInfo& monitor) {
  // Not under the connection's lock: a desktop's screenshot service may take seconds.
  if (impl_->capture_source) return impl_->capture_source(monitor);
  std::lock_guard lock(impl_->mutex);
  return x11::capture_area(impl_->d, monitor);
}

Result<void> X11Desktop::spawn_detached(const std::vector<std::string>& argv) {
  return posix::spawn_detached(argv);
}

Result<ProcessOutput> X11Desktop::run_process(const std::vector<std::string>& argv) {
  return posix::run_process(argv);
}

bool X11Desktop::has_program(const std::string& name) {
  return !posix::find_on_path(name).empty();
}

namespace {

// Whether a name is an address of something other than a file: a URI scheme (a letter, then
// letters, digits, "+", "-" or ".") and a colon before any "/", and not "file:". gio open takes
// a file's address or any other name as a file, which it opens with GIO's own choice of program
// (one of another desktop, OnlyShowIn ignored; an entry file handed to Xfce's "add a launcher").
bool is_other_address(const std::string& name) {
  const auto colon = name.find(':');
  if (colon == 0 || colon == std::string::npos || name.find('/') < colon) return false;
  if (!std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  std::string scheme;
  for (char c : name.substr(0, colon)) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    scheme += static_cast<char>(std::tolower(u));
  }
  return scheme != "file";
}

}  // namespace

Result<void> X11Desktop::start_by_name(const std::string& name) {
  // Only a name on PATH: a path with a "/" (relative to our working folder, too) is a file, and
  // files go through file_handler, which the consent box names.
  if (name.find('/') == std::string::npos && has_program(name))
    return posix::spawn_detached({name});
  if (is_other_address(name)) return posix::run_handler({"gio", "open", "--", name});
  return fail(std::strerror(ENOENT));
}

std::optional<Desktop::FileHandler> X11Desktop::file_handler(const std::filesystem::path& file) {
  // GIO's own choice ignores OnlyShowIn, and opened folders in Caja (OnlyShowIn=MATE) under KDE.
  auto handler = xdg::handler_for_file(file);
  if (!handler) return std::nullopt;
  auto entry = xdg::read_entry(*handler);
  if (!entry) return std::nullopt;
  return FileHandler{*handler, entry->shown_name};
}

Result<void> X11Desktop::open_with(const std::filesystem::path& handler,
                                   const std::filesystem::path& file) {
  return posix::run_handler({"gio", "launch", "--", handler.string(), file.string()});
}

std::optional<std::string> X11Desktop::shortcut_command(const std::filesystem::path& shortcut) {
  auto entry = xdg::read_entry(shortcut);
  if (!entry || entry->exec.empty()) return std::nullopt;
  return entry->exec;
}

std::vector<std::filesystem::path> X11Desktop::shortcut_roots() {
  return xdg::application_dirs();
}

std::optional<AppEntryFacts> X11Desktop::shortcut_facts(const std::filesystem::path& shortcut) {
  return xdg::launcher_facts(xdg::application_dirs(), shortcut);
}

Result<void> X11Desktop::open_shortcut(const std::filesystem::path& shortcut) {
  return posix::run_handler({"gio", "launch", "--", shortcut.string()});
}

namespace {

FoundApp found_entry(const xdg::DesktopEntry& entry) {
  return FoundApp{.id = entry.id, .program = {}, .name = entry.shown_name};
}

struct JobEntries {
  std::string_view category;   // the Categories value of the programs for the job
  std::string_view mime_type;  // what they open, whose mimeapps defaults count; "" for none
};

JobEntries job_entries(AppJob job) {
  switch (job) {
    case AppJob::text_editor:
      return {"TextEditor", "text/plain"};
    case AppJob::file_manager:
      return {"FileManager", "inode/directory"};
    case AppJob::terminal:
      return {"TerminalEmulator", ""};
    case AppJob::web_browser:
      return {"WebBrowser", "x-scheme-handler/https"};
  }
  return {};
}

}  // namespace

std::optional<FoundApp> X11Desktop::find_start_app(const std::string& lower_name) {
  auto entry = xdg::find_application_by_name(xdg::application_dirs(), lower_name);
  if (!entry) return std::nullopt;
  return found_entry(*entry);
}

Result<void> X11Desktop::open_start_app(const std::string& app_id) {
  auto entry = xdg::find_application_by_id(xdg::application_dirs(), app_id);
  if (!entry) return fail("no application has the id " + app_id);
  return posix::run_handler({"gio", "launch", "--", entry->file.string()});
}

std::string X11Desktop::shortcut_app_name(const std::filesystem::path& shortcut) {
  auto entry = xdg::read_entry(shortcut);
  return entry ? entry->shown_name : std::string();
}

std::optional<FoundApp> X11Desktop::app_for_job(AppJob job) {
  const auto dirs = xdg::application_dirs();
  const JobEntries wanted = job_entries(job);
  if (job == AppJob::terminal) {
    // The desktop's own setting first (KDE's TerminalApplication, LXQt's session TERM, MATE's
    // and GNOME's keys).
    if (auto program = xdg::desktop_terminal_program()) {
      if (auto entry = xdg::find_application_running(dirs, wanted.category, *program))
        return found_entry(*entry);
      if (has_program(*program)) return FoundApp{.id = {}, .program = *program, .name = {}};
    }
  }
  const std::vector<std::string> defaults = wanted.mime_type.empty()
                                                ? std::vector<std::string>()
                                                : xdg::default_application_ids(wanted.mime_type);
  auto best = xdg::application_for_job(dirs, wanted.category, wanted.mime_type, defaults);
  // Debian's x-terminal-emulator (the terminal the system or the user chose) comes after a
  // terminal made for this desktop or carrying its keys, and before any other; it is named
  // after the entry of the program it leads to.
  static constexpr const char* kChosenTerminal = "x-terminal-emulator";
  if (job == AppJob::terminal && (!best || best->preference > xdg::Preference::works_here) &&
      has_program(kChosenTerminal)) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(posix::find_on_path(kChosenTerminal), ec);
    auto entry =
        ec ? std::nullopt : xdg::find_application_running(dirs, wanted.category, target.string());
    return FoundApp{.id = {}, .program = kChosenTerminal, .name = entry ? entry->shown_name : ""};
  }
  if (!best) return std::nullopt;
  return found_entry(best->entry);
}

std::optional<std::filesystem::path> X11Desktop::user_folder(UserFolder folder,
                                                             const std::filesystem::path& home) {
  switch (folder) {
    case UserFolder::desktop:
      return xdg::user_dir("DESKTOP", home);
    case UserFolder::documents:
      return xdg::user_dir("DOCUMENTS", home);
    case UserFolder::downloads:
      return xdg::user_dir("DOWNLOAD", home);
  }
  return std::nullopt;
}

}  // namespace pv
