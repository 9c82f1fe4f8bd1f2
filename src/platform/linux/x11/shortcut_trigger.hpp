#pragma once
// A hotkey in the forms the desktops' shortcut services take. The freedesktop global-shortcuts
// portal's trigger: the modifiers CTRL, ALT, SHIFT and LOGO, then the key's XKB keysym name,
// joined by "+" ("CTRL+SHIFT+k", "ALT+space", "LOGO+F5"); KDE's portal reads nothing else:
// "Ctrl+Shift+M" binds no key there. KDE's kglobalaccel: a Qt key code, the key's code with the
// modifiers' bits (Ctrl+Shift+K is 0x0600004B).
#include <optional>
#include <string>

#include "framework/hotkey_text.hpp"

namespace pv {

// Empty when X has no keysym for the key.
std::string shortcut_trigger(const Hotkey& hotkey);

// 0 when Qt has no code for the key.
int qt_key_code(const Hotkey& hotkey);

// The hotkey of a Qt key code; none for 0 and for a key this program has no name for.
std::optional<Hotkey> hotkey_of_qt_key_code(int code);

}  // namespace pv
