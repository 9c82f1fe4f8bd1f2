#pragma once
// The global-shortcut facility of the GTK program: X11 grabs on a connection of their own
// (platform/linux/x11/hotkey_grab.hpp), fed from the GLib main loop by a source on that
// connection's descriptor, so every press reaches the handler on the main thread.
#include <memory>

#include "framework/result.hpp"
#include "framework/shortcut.hpp"

namespace pv::gtk {

// Must be called on the main thread once the default main context exists.
Result<std::shared_ptr<ShortcutManager>> make_global_shortcuts();

}  // namespace pv::gtk
