#pragma once
// The global-shortcut facility on a Wayland session whose portal offers
// org.freedesktop.portal.GlobalShortcuts (KDE Plasma): the hotkey is bound through the portal, so
// it fires whatever window has the focus, where an X grab on XWayland fires only while an X11
// window has it.
//
// One shortcut ("toggle-overlay") in one session with a fixed handle token: KDE names the
// shortcut's owner after that token (a program outside a sandbox has no app id), and keeps the
// binding under it across restarts. Plasma 5.27 registers only the shortcuts given to
// CreateSession's `shortcuts` option (later versions read BindShortcuts), so the session is made
// with it, and BindShortcuts is called only for a shortcut the session does not list: KDE answers
// each BindShortcuts by opening its shortcut settings, which take the focus, also when the binding
// was stored long ago. The desktop decides what is bound: a binding (or "none") it stored earlier
// wins over the key asked for at start-up. On KDE what is bound is read from its own shortcut
// service (platform/linux/services/kglobalaccel.hpp), since the portal reports a key that another
// program holds as bound; a change through the settings, where the desktop keeps no key or the one
// replaced, binds the new key there, as KDE's settings would (the portal cannot rebind). The
// session stays open for the whole run: the desktop delivers the key only to an open session, and
// a key changed in the desktop's settings (ShortcutsChanged) is in force at once. When the portal
// closes the session or leaves the bus (it ended, as a crash ends it), no hotkey is active; once
// its name is back, a new session binds the key again as a later start would.
//
// Nothing here waits for the bus: whether the portal is there, and each registration, are asked
// without blocking (platform/linux/services/bus_call.hpp), a registration within a deadline, and
// every value the portal and kglobalaccel hand over is checked for its type and form first.
#include <functional>
#include <memory>

#include "framework/result.hpp"
#include "framework/shortcut.hpp"

namespace pv::gtk {

// The portal's facility. Until the portal has said whether it offers GlobalShortcuts,
// registrations wait; where it does not (or the session bus cannot be reached), `otherwise` is
// made then, and serves from that moment on. Main thread.
std::shared_ptr<ShortcutManager> make_portal_shortcuts(
    std::function<std::shared_ptr<ShortcutManager>()> otherwise);

}  // namespace pv::gtk
