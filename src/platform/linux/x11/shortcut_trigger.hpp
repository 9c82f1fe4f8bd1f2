#pragma once
// A hotkey in the trigger form of the freedesktop global-shortcuts portal: the modifiers CTRL,
// ALT, SHIFT and LOGO, then the key's XKB keysym name, joined by "+" ("CTRL+SHIFT+k",
// "ALT+space", "LOGO+F5"). KDE's portal reads nothing else: "Ctrl+Shift+M" binds no key there.
#include <string>

#include "framework/hotkey_text.hpp"

namespace pv {

// Empty when X has no keysym for the key.
std::string shortcut_trigger(const Hotkey& hotkey);

}  // namespace pv
