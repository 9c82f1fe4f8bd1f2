#pragma once
// The global-shortcut facility on a Wayland session whose portal offers
// org.freedesktop.portal.GlobalShortcuts (KDE Plasma): the hotkey is bound through the portal, so
// it fires whatever window has the focus, where an X grab on XWayland fires only while an X11
// window has it.
//
// One shortcut ("toggle-overlay") in one session with a fixed handle token: KDE names the
// shortcut's owner after that token (a program outside a sandbox has no app id), and keeps the
// binding under it across restarts. Plasma 5.27 registers only the shortcuts given to
// CreateSession's `shortcuts` option (later versions read BindShortcuts), so both get them. The
// desktop decides what is bound: a binding it stored earlier wins over the key asked for, and a
// key another program holds is reported bound by the first session although nothing was stored.
// So each registration binds in one session, closes it, and reads the binding back in a fresh
// one, which it keeps: what that one lists is what `registered()` reports.
#include <memory>

#include "framework/result.hpp"
#include "framework/shortcut.hpp"

namespace pv::gtk {

// Null when the session bus cannot be reached or its portal has no GlobalShortcuts. Main thread.
std::shared_ptr<ShortcutManager> make_portal_shortcuts();

}  // namespace pv::gtk
