#pragma once
// The text form of a system-wide hotkey: zero or more modifier names and exactly one key name,
// joined by "+", names compared without regard to case ("Alt+Space", "ctrl+shift+k", "Super+F5").
// Parsing gives a platform-neutral description that each platform maps to its own key codes.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace pv {

enum HotkeyModifier : std::uint8_t {
  kModCtrl = 1,
  kModAlt = 2,
  kModShift = 4,
  kModSuper = 8,
};

// Keys that have a name rather than a character.
enum class NamedKey : std::uint8_t {
  Space,
  Enter,
  Tab,
  Backspace,
  Delete,
  Escape,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  Up,
  Down,
  Left,
  Right,
  PrintScreen,
  Pause,
  ContextMenu,
};

struct HotkeyKey {
  enum class Kind : std::uint8_t { Character, Named, Function };
  Kind kind = Kind::Character;
  // Character keys: the character (ASCII letters upper-cased), a Unicode scalar value.
  char32_t character = 0;
  NamedKey named = NamedKey::Space;
  int function = 0;  // F1..F24

  friend bool operator==(const HotkeyKey&, const HotkeyKey&) = default;
};

struct Hotkey {
  std::uint8_t modifiers = 0;  // HotkeyModifier bits
  HotkeyKey key;

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// Reads a hotkey text. The error texts are the ones the user sees after "Invalid hotkey '…': ".
Result<Hotkey> parse_hotkey(std::string_view text);

// The canonical text: modifiers in the order Ctrl, Alt, Shift, Super, then the key's name.
std::string format_hotkey(const Hotkey& hotkey);
// The same in a desktop's own words for the Super key: KDE Plasma calls it "Meta" ("Meta+D").
std::string format_hotkey(const Hotkey& hotkey, std::string_view super_name);

// The canonical name of a key alone ("Space", "K", "F5", "/").
std::string key_name(const HotkeyKey& key);

}  // namespace pv
