#pragma once
// The system-wide hotkey: its handler (a press toggles the overlay, lib/app_windows.hpp), the
// start-up fallback to "Alt+Space", and the body of `change_hotkey`. All of it runs on the main
// thread.
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/shortcut.hpp"

namespace pv {

inline constexpr const char* kDefaultHotkey = "Alt+Space";

// Pressed: toggle_overlay. Released: nothing. Which shortcut fired is not examined.
void on_global_shortcut(App& app, const Shortcut& shortcut, ShortcutState state);

// Warns about the refused hotkey, then registers "Alt+Space". When that is refused too, or was the
// refused hotkey itself, one warning names it and says that no hotkey is active.
void register_fallback_hotkey(App& app, std::string_view refused, std::string_view error);

// Releases every shortcut, then registers `new_hotkey` unchanged. No rollback: when the new one
// is refused, none remains.
Result<void> change_hotkey(App& app, const std::string& new_hotkey);

}  // namespace pv
