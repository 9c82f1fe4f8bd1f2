#include "platform/linux/x11/shortcut_trigger.hpp"

#include <X11/Xlib.h>

#include <array>
#include <utility>

#include "platform/linux/x11/hotkey_grab.hpp"

namespace pv {
namespace {

// Qt's modifier bits (Qt::KeyboardModifier) and the keypad flag, which names no other key here.
constexpr int kQtShift = 0x02000000;
constexpr int kQtCtrl = 0x04000000;
constexpr int kQtAlt = 0x08000000;
constexpr int kQtMeta = 0x10000000;
constexpr int kQtKeypad = 0x20000000;
constexpr int kQtModifiers = kQtShift | kQtCtrl | kQtAlt | kQtMeta | kQtKeypad;
constexpr int kQtF1 = 0x01000030;
constexpr int kQtF35 = 0x01000052;

constexpr std::array<std::pair<int, std::uint8_t>, 4> kModifierBits{{
    {kQtCtrl, kModCtrl},
    {kQtAlt, kModAlt},
    {kQtShift, kModShift},
    {kQtMeta, kModSuper},
}};

// Qt::Key of the named keys (Enter is the main keyboard's Return, as KDE records it).
constexpr std::array<std::pair<NamedKey, int>, 18> kNamedKeys{{
    {NamedKey::Space, 0x20},
    {NamedKey::Escape, 0x01000000},
    {NamedKey::Tab, 0x01000001},
    {NamedKey::Backspace, 0x01000003},
    {NamedKey::Enter, 0x01000004},
    {NamedKey::Insert, 0x01000006},
    {NamedKey::Delete, 0x01000007},
    {NamedKey::Pause, 0x01000008},
    {NamedKey::PrintScreen, 0x01000009},
    {NamedKey::Home, 0x01000010},
    {NamedKey::End, 0x01000011},
    {NamedKey::Left, 0x01000012},
    {NamedKey::Up, 0x01000013},
    {NamedKey::Right, 0x01000014},
    {NamedKey::Down, 0x01000015},
    {NamedKey::PageUp, 0x01000016},
    {NamedKey::PageDown, 0x01000017},
    {NamedKey::ContextMenu, 0x01000055},
}};

}  // namespace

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

int qt_key_code(const Hotkey& hotkey) {
  int key = 0;
  switch (hotkey.key.kind) {
    case HotkeyKey::Kind::Character:
      // Qt codes a character key by its character (letters upper case, as the parser keeps them);
      // a space is the named key's code.
      key = hotkey.key.character > 0x20 && hotkey.key.character < 0x01000000
                ? static_cast<int>(hotkey.key.character)
                : 0;
      break;
    case HotkeyKey::Kind::Named:
      for (const auto& [named, code] : kNamedKeys) {
        if (named == hotkey.key.named) key = code;
      }
      break;
    case HotkeyKey::Kind::Function:
      key = kQtF1 + hotkey.key.function - 1;
      if (key < kQtF1 || key > kQtF35) key = 0;
      break;
  }
  if (key == 0) return 0;
  for (const auto& [bit, modifier] : kModifierBits) {
    if ((hotkey.modifiers & modifier) != 0) key |= bit;
  }
  return key;
}

std::optional<Hotkey> hotkey_of_qt_key_code(int code) {
  const int key = code & ~kQtModifiers;
  if (key == 0) return std::nullopt;
  Hotkey hotkey;
  for (const auto& [bit, modifier] : kModifierBits) {
    if ((code & bit) != 0) hotkey.modifiers |= modifier;
  }
  if (key >= kQtF1 && key <= kQtF35) {
    hotkey.key.kind = HotkeyKey::Kind::Function;
    hotkey.key.function = key - kQtF1 + 1;
    return hotkey;
  }
  for (const auto& [named, named_code] : kNamedKeys) {
    if (named_code == key) {
      hotkey.key.kind = HotkeyKey::Kind::Named;
      hotkey.key.named = named;
      return hotkey;
    }
  }
  // The other codes below Qt's special keys are characters; above them are keys without a name
  // here (media keys, Launch...).
  if (key > 0x20 && key < 0x01000000) {
    hotkey.key.kind = HotkeyKey::Kind::Character;
    hotkey.key.character = static_cast<char32_t>(key);
    return hotkey;
  }
  return std::nullopt;
}

}  // namespace pv
