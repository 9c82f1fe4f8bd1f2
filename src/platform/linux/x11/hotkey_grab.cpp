#include "platform/linux/x11/hotkey_grab.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace pv {
namespace {

// Xlib's error handler is one per process: while a grab is checked, errors of our connection are
// collected here and every other connection's errors go to the handler that was installed before.
std::mutex g_error_mutex;
Display* g_checked_display = nullptr;
int g_last_error = 0;
XErrorHandler g_previous_handler = nullptr;

int collect_error(Display* display, XErrorEvent* event) {
  if (display == g_checked_display) {
    if (g_last_error == 0) g_last_error = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// Runs `requests`, waits for the server's verdict and gives the first X error code (0: none).
template <class F>
int with_error_check(Display* display, F requests) {
  std::lock_guard lock(g_error_mutex);
  XSync(display, False);
  g_checked_display = display;
  g_last_error = 0;
  g_previous_handler = XSetErrorHandler(&collect_error);
  requests();
  XSync(display, False);
  XSetErrorHandler(g_previous_handler);
  g_checked_display = nullptr;
  return g_last_error;
}

std::string x_error_name(Display* display, int code) {
  char text[128] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

// Hands the items of one property of `window` to `use`, when it is there with that type and
// format (a window that is gone gives nothing).
template <class F>
void read_property(Display* display, ::Window window, Atom property, Atom type, int format, F use) {
  with_error_check(display, [&] {
    Atom actual = 0;
    int actual_format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual,
                                          &actual_format, &items, &after, &data);
    if (status == Success && data != nullptr && actual == type && actual_format == format) {
      use(data, items);
    }
    if (data != nullptr) XFree(data);
  });
}

::Window window_property(Display* display, ::Window window, Atom property) {
  ::Window out = 0;
  read_property(display, window, property, XA_WINDOW, 32,
                [&](unsigned char* data, unsigned long n) {
                  if (n > 0) out = reinterpret_cast<const ::Window*>(data)[0];
                });
  return out;
}

}  // namespace

unsigned long hotkey_keysym(const HotkeyKey& key) {
  switch (key.kind) {
    case HotkeyKey::Kind::Character: {
      const char32_t c = key.character;
      if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
      if (c < 0x100) return c;  // Latin-1 keysyms equal the code points
      return 0x01000000UL | c;  // Unicode keysyms
    }
    case HotkeyKey::Kind::Function:
      return XK_F1 + static_cast<unsigned long>(key.function - 1);
    case HotkeyKey::Kind::Named:
      switch (key.named) {
        case NamedKey::Space:
          return XK_space;
        case NamedKey::Enter:
          return XK_Return;
        case NamedKey::Tab:
          return XK_Tab;
        case NamedKey::Backspace:
          return XK_BackSpace;
        case NamedKey::Delete:
          return XK_Delete;
        case NamedKey::Escape:
          return XK_Escape;
        case NamedKey::Insert:
          return XK_Insert;
        case NamedKey::Home:
          return XK_Home;
        case NamedKey::End:
          return XK_End;
        case NamedKey::PageUp:
          return XK_Prior;
        case NamedKey::PageDown:
          return XK_Next;
        case NamedKey::Up:
          return XK_Up;
        case NamedKey::Down:
          return XK_Down;
        case NamedKey::Left:
          return XK_Left;
        case NamedKey::Right:
          return XK_Right;
        case NamedKey::PrintScreen:
          return XK_Print;
        case NamedKey::Pause:
          return XK_Pause;
        case NamedKey::ContextMenu:
          return XK_Menu;
      }
  }
  return 0;
}

std::string hotkey_keysym_name(const HotkeyKey& key) {
  const unsigned long keysym = hotkey_keysym(key);
  // Xlib's first names of these two are the old "Prior" and "Next".
  if (keysym == XK_Page_Up) return "Page_Up";
  if (keysym == XK_Page_Down) return "Page_Down";
  // Unicode keysyms come back as "U20AC", as xkbcommon reads them.
  const char* name = keysym != 0 ? XKeysymToString(keysym) : nullptr;
  return name != nullptr ? name : "";
}

struct Grab {
  Shortcut shortcut;
  KeyCode keycode = 0;
  unsigned int modifiers = 0;  // X modifier mask without the lock keys
  bool held = false;
};

struct X11Shortcuts::Impl {
  Display* display = nullptr;
  ::Window root = 0;
  unsigned int alt_mask = Mod1Mask;
  unsigned int super_mask = Mod4Mask;
  unsigned int num_lock_mask = 0;
  unsigned int scroll_lock_mask = 0;
  std::vector<Grab> grabs;
  Handler handler;

  unsigned int relevant_mask() const { return ControlMask | ShiftMask | alt_mask | super_mask; }

  std::vector<unsigned int> lock_variants() const {
    std::vector<unsigned int> out;
    const unsigned int locks[] = {LockMask, num_lock_mask, scroll_lock_mask};
    for (unsigned int bits = 0; bits < 8; ++bits) {
      unsigned int mask = 0;
      bool usable = true;
      for (unsigned int i = 0; i < 3; ++i) {
        if (!(bits & (1u << i))) continue;
        if (locks[i] == 0) usable = false;
        mask |= locks[i];
      }
      if (usable) out.push_back(mask);
    }
    return out;
  }

  // Which ModN bit carries each of the keys that are not fixed in the core protocol.
  void read_modifier_map() {
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return;
    const auto mask_of = [&](KeySym sym) -> unsigned int {
      const KeyCode code = XKeysymToKeycode(display, sym);
      if (code == 0) return 0;
      for (int mod = 3; mod < 8; ++mod) {  // Mod1..Mod5
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (map->modifiermap[mod * map->max_keypermod + k] == code) return 1u << mod;
        }
      }
      return 0;
    };
    if (unsigned int m = mask_of(XK_Alt_L)) alt_mask = m;
    if (unsigned int m = mask_of(XK_Super_L)) super_mask = m;
    num_lock_mask = mask_of(XK_Num_Lock);
    scroll_lock_mask = mask_of(XK_Scroll_Lock);
    XFreeModifiermap(map);
  }

  unsigned int x_modifiers(std::uint8_t mods) const {
    unsigned int mask = 0;
    if (mods & kModCtrl) mask |= ControlMask;
    if (mods & kModShift) mask |= ShiftMask;
    if (mods & kModAlt) mask |= alt_mask;
    if (mods & kModSuper) mask |= super_mask;
    return mask;
  }

  void ungrab(const Grab& grab) {
    for (unsigned int locks : lock_variants()) {
      XUngrabKey(display, grab.keycode, grab.modifiers | locks, root);
    }
  }

  void report(const Shortcut& shortcut, ShortcutState state) {
    if (!handler) return;
    const Handler call = handler;  // the handler may change the registrations
    // A copy on purpose: the handler may drop the registration that owns `shortcut`.
    const Shortcut copy = shortcut;  // NOLINT(performance-unnecessary-copy-initialization)
    call(copy, state);
  }

  void on_key(const XKeyEvent& key, bool press) {
    if (press) {
      const unsigned int mods = key.state & relevant_mask();
      for (auto& grab : grabs) {
        if (grab.keycode != key.keycode || grab.modifiers != mods) continue;
        if (grab.held) return;  // key repetition
        grab.held = true;
        report(grab.shortcut, ShortcutState::Pressed);
        return;
      }
      return;
    }
    // The modifiers may already be up when the key is let go; the key alone decides.
    for (auto& grab : grabs) {
      if (grab.keycode != key.keycode || !grab.held) continue;
      grab.held = false;
      report(grab.shortcut, ShortcutState::Released);
      return;
    }
  }
};

X11Shortcuts::X11Shortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Shortcuts::~X11Shortcuts() {
  if (!impl_->display) return;
  for (const auto& grab : impl_->grabs) impl_->ungrab(grab);
  XCloseDisplay(impl_->display);
}

Result<std::shared_ptr<X11Shortcuts>> X11Shortcuts::open(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return fail("cannot connect to the X server");
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->root = DefaultRootWindow(display);
  // With detectable repetition a held key sends presses only, no release between them.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display, True, &supported);
  impl->read_modifier_map();
  return std::shared_ptr<X11Shortcuts>(new X11Shortcuts(std::move(impl)));
}

Result<void> X11Shortcuts::register_shortcut(std::string_view text) {
  auto hotkey = parse_hotkey(text);
  if (!hotkey) return fail(hotkey.error());
  Impl& d = *impl_;
  const unsigned long keysym = hotkey_keysym(hotkey->key);
  const KeyCode keycode = keysym ? XKeysymToKeycode(d.display, keysym) : 0;
  if (keycode == 0) {
    return fail(fmt::format("the key '{}' is not on this keyboard", key_name(hotkey->key)));
  }
  Grab grab;
  grab.shortcut = Shortcut{std::string(text), *hotkey};
  grab.keycode = keycode;
  grab.modifiers = d.x_modifiers(hotkey->modifiers);
  for (const auto& existing : d.grabs) {
    if (existing.keycode == grab.keycode && existing.modifiers == grab.modifiers) {
      return fail(fmt::format("'{}' is already registered", format_hotkey(*hotkey)));
    }
  }
  const int error = with_error_check(d.display, [&] {
    for (unsigned int locks : d.lock_variants()) {
      XGrabKey(d.display, keycode, grab.modifiers | locks, d.root, False, GrabModeAsync,
               GrabModeAsync);
    }
  });
  if (error != 0) {
    // Release the variants that did succeed; grabs of other clients are not touched by this.
    with_error_check(d.display, [&] { d.ungrab(grab); });
    if (error == BadAccess) {
      return fail(
          fmt::format("{} {} (X error BadAccess)", format_hotkey(*hotkey), kShortcutTakenText));
    }
    return fail(fmt::format("the X server refused {}: {}", format_hotkey(*hotkey),
                            x_error_name(d.display, error)));
  }
  d.grabs.push_back(std::move(grab));
  return {};
}

Result<void> X11Shortcuts::unregister_all() {
  Impl& d = *impl_;
  const int error = with_error_check(d.display, [&] {
    for (const auto& grab : d.grabs) d.ungrab(grab);
  });
  d.grabs.clear();
  if (error != 0) return fail(x_error_name(d.display, error));
  return {};
}

std::vector<Shortcut> X11Shortcuts::registered() const {
  std::vector<Shortcut> out;
  for (const auto& grab : impl_->grabs) out.push_back(grab.shortcut);
  return out;
}

void X11Shortcuts::set_handler(Handler handler) {
  impl_->handler = std::move(handler);
}

std::string X11Shortcuts::window_manager_name() const {
  Display* display = impl_->display;
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const ::Window wm = window_property(display, impl_->root, check);
  // A window manager that has ended may leave the root's property behind.
  if (wm == 0 || window_property(display, wm, check) != wm) return {};
  std::string name;
  read_property(display, wm, XInternAtom(display, "_NET_WM_NAME", False),
                XInternAtom(display, "UTF8_STRING", False), 8,
                [&](unsigned char* data, unsigned long n) {
                  name.assign(reinterpret_cast<const char*>(data), n);
                });
  return name;
}

int X11Shortcuts::connection_fd() const {
  return ConnectionNumber(impl_->display);
}

bool X11Shortcuts::has_queued_events() const {
  return XEventsQueued(impl_->display, QueuedAlready) > 0;
}

void X11Shortcuts::dispatch_pending() {
  Impl& d = *impl_;
  while (XPending(d.display) > 0) {
    XEvent event;
    XNextEvent(d.display, &event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      continue;
    }
    if (event.type != KeyPress && event.type != KeyRelease) continue;
    if (event.type == KeyRelease && XEventsQueued(d.display, QueuedAfterReading) > 0) {
      // Without detectable repetition a held key sends release and press with one time stamp.
      XEvent next;
      XPeekEvent(d.display, &next);
      if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode &&
          next.xkey.time == event.xkey.time) {
        XNextEvent(d.display, &next);
        continue;
      }
    }
    d.on_key(event.xkey, event.type == KeyPress);
  }
}

}  // namespace pv
