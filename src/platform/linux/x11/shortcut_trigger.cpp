#include "platform/linux/x11/shortcut_trigger.hpp"

#include <X11/Xlib.h>

#include "platform/linux/x11/hotkey_grab.hpp"

namespace pv {

std::string shortcut_trigger(const Hotkey& hotkey) {
  const unsigned long keysym = hotkey_keysym(hotkey.key);
  const char* name = keysym != 0 ? XKeysymToString(keysym) : nullptr;
  if (name == nullptr) return {};
  std::string trigger;
  if (hotkey.modifiers & kModCtrl) trigger += "CTRL+";
  if (hotkey.modifiers & kModAlt) trigger += "ALT+";
  if (hotkey.modifiers & kModShift) trigger += "SHIFT+";
  if (hotkey.modifiers & kModSuper) trigger += "LOGO+";
  return trigger + name;
}

}  // namespace pv
