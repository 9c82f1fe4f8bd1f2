#pragma once
// System-wide hotkeys over Xlib: each hotkey is grabbed on the root window of its own X
// connection, once for every combination of CapsLock, NumLock and ScrollLock, so the lock keys
// do not hide it. A grab that another client holds fails with BadAccess, which is reported as
// the refusal. Presses are reported once per use: key repetition while the keys are held is
// swallowed. The owner feeds X events in through dispatch_pending() whenever the connection's
// descriptor is readable or has_queued_events() is true (the GTK layer does it from a GLib source).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/shortcut.hpp"

namespace pv {

// The X keysym of a key, or 0 when X has none for it.
unsigned long hotkey_keysym(const HotkeyKey& key);
// The keysym's name as key bindings spell it ("space", "k", "Page_Up", "F5"), or empty.
std::string hotkey_keysym_name(const HotkeyKey& key);

class X11Shortcuts : public ShortcutManager {
 public:
  // Opens its own connection to `display_name` (null: $DISPLAY).
  static Result<std::shared_ptr<X11Shortcuts>> open(const char* display_name = nullptr);
  ~X11Shortcuts() override;

  Result<void> register_shortcut(std::string_view text) override;
  Result<void> unregister_all() override;
  std::vector<Shortcut> registered() const override;
  void set_handler(Handler handler) override;

  // The running window manager's name (_NET_WM_NAME of the window that
  // _NET_SUPPORTING_WM_CHECK names, when that window names itself too), or empty.
  std::string window_manager_name() const;

  int connection_fd() const;
  bool has_queued_events() const;
  // Reads every pending X event and reports the presses and releases of our hotkeys.
  void dispatch_pending();

  struct Impl;

 private:
  explicit X11Shortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv
