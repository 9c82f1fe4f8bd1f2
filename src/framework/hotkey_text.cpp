/*
 * Turns hotkey text into a set of modifier bits plus one key, and turns such a value back into
 * canonical text. Parsing cuts the text at the '+' signs, tries a piece as a modifier first and as
 * a key second, and stops with an error at the first piece that fits neither role or stands in the
 * wrong place. One table accepts lower-case spellings with their aliases, the other holds a single
 * display name per key, so "ctrl+return" comes back as "Ctrl+Enter". Nothing is remembered between
 * calls.
 */
#include "framework/hotkey_text.hpp"
#include "framework/utf8.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pv {
namespace {

struct NamedEntry {
  // Has to be lower case: key_of lowers the input before comparing, so an entry with a capital
  // would never match.
  std::string_view name;  // lower case
  NamedKey key;
};

// The first entry of each key is its canonical name (in the table below written as shown).
constexpr std::array<std::pair<NamedKey, std::string_view>, 18> kCanonical{{
    {NamedKey::Space, "Space"},
    {NamedKey::Enter, "Enter"},
    {NamedKey::Tab, "Tab"},
    {NamedKey::Backspace, "Backspace"},
    {NamedKey::Delete, "Delete"},
    {NamedKey::Escape, "Escape"},
    {NamedKey::Insert, "Insert"},
    {NamedKey::Home, "Home"},
    {NamedKey::End, "End"},
    {NamedKey::PageUp, "PageUp"},
    {NamedKey::PageDown, "PageDown"},
    {NamedKey::Up, "Up"},
    {NamedKey::Down, "Down"},
    {NamedKey::Left, "Left"},
    {NamedKey::Right, "Right"},
    {NamedKey::PrintScreen, "PrintScreen"},
    {NamedKey::Pause, "Pause"},
    {NamedKey::ContextMenu, "ContextMenu"},
}};

// Names the settings page's recorder writes, plus the usual alternatives.
constexpr std::array<NamedEntry, 27> kNamed{{
    {"space", NamedKey::Space},
    {"enter", NamedKey::Enter},
    {"return", NamedKey::Enter},
    {"tab", NamedKey::Tab},
    {"backspace", NamedKey::Backspace},
    {"delete", NamedKey::Delete},
    {"del", NamedKey::Delete},
    {"escape", NamedKey::Escape},
    {"esc", NamedKey::Escape},
    {"insert", NamedKey::Insert},
    {"home", NamedKey::Home},
    {"end", NamedKey::End},
    {"pageup", NamedKey::PageUp},
    {"pagedown", NamedKey::PageDown},
    {"up", NamedKey::Up},
    {"down", NamedKey::Down},
    {"left", NamedKey::Left},
    {"right", NamedKey::Right},
    {"arrowup", NamedKey::Up},
    {"arrowdown", NamedKey::Down},
    {"arrowleft", NamedKey::Left},
    {"arrowright", NamedKey::Right},
    {"printscreen", NamedKey::PrintScreen},
    {"print", NamedKey::PrintScreen},
    {"pause", NamedKey::Pause},
    {"contextmenu", NamedKey::ContextMenu},
    {"menu", NamedKey::ContextMenu},
}};

// Touches A to Z alone, so the bytes of longer UTF-8 sequences pass unchanged and the locale plays
// no part.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Aliases give the same bit, which is how parse_hotkey notices that "ctrl+control" repeats a
// modifier.
std::optional<std::uint8_t> modifier_of(std::string_view name) {
  const std::string lower = lower_ascii(name);
  if (lower == "ctrl" || lower == "control") return kModCtrl;
  if (lower == "alt") return kModAlt;
  if (lower == "shift") return kModShift;
  if (lower == "super" || lower == "meta") return kModSuper;
  return std::nullopt;
}

// Decodes `text` when it is exactly one well-formed UTF-8 scalar value.
std::optional<char32_t> single_scalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const utf8::Decoded d = utf8::decode_at(text, 0);
  // The length test turns away longer names: "up" decodes one byte of two and is left to the name
  // lookup.
  if (!d.valid || d.length != text.size()) return std::nullopt;
  return d.cp;
}

// Tries a single character, then the name table, then the function keys. A lone "f" is therefore
// the letter key F and never reaches the function key branch.
std::optional<HotkeyKey> key_of(std::string_view name) {
  HotkeyKey key;
  if (auto cp = single_scalar(name)) {
    // Control characters and the blank have no printable name; "Space" names the blank.
    if (*cp < 0x21 || *cp == 0x7F) return std::nullopt;
    key.kind = HotkeyKey::Kind::Character;
    // Makes "k" and "K" the same key: 0x6B - 0x61 + 0x41 = 0x4B. Letters outside ASCII keep their
    // case, so "é" and "É" stay two different keys.
    key.character = (*cp >= 'a' && *cp <= 'z') ? *cp - 'a' + 'A' : *cp;
    return key;
  }
  const std::string lower = lower_ascii(name);
  for (const auto& entry : kNamed) {
    if (entry.name == lower) {
      key.kind = HotkeyKey::Kind::Named;
      key.named = entry.key;
      return key;
    }
  }
  // At most two digits can follow the 'f', so the sum cannot overflow: "f12" gives 1, then 1 * 10
  // + 2 = 12.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < lower.size(); ++i) {
      if (lower[i] < '0' || lower[i] > '9') return std::nullopt;
      number = number * 10 + (lower[i] - '0');
    }
    // Each function key has one spelling: "f5" is read, while "f05", "f0" and "f25" are refused.
    if (lower[1] == '0' || number < 1 || number > 24) return std::nullopt;
    key.kind = HotkeyKey::Kind::Function;
    key.function = number;
    return key;
  }
  return std::nullopt;
}

}  // namespace

Result<Hotkey> parse_hotkey(std::string_view text) {
  if (trim_blanks(text).empty()) return fail("the hotkey is empty");

  // "+" as the key itself: "Ctrl++" or a lone "+".
  std::string_view prefix = text;
  std::optional<std::string_view> plus_key;
  if (trim_blanks(text) == "+") {
    prefix = {};
    plus_key = "+";
  } else if (text.size() >= 2 && text.substr(text.size() - 2) == "++") {
    // Of the two signs one joins and one is the key: "Ctrl++" leaves the prefix "Ctrl", and the
    // "+" is appended after the split.
    prefix = text.substr(0, text.size() - 2);
    plus_key = "+";
  }

  std::vector<std::string_view> names;
  // Splitting an empty prefix would yield one empty name and an error, so a "+" without modifiers
  // skips the split.
  if (!prefix.empty() || !plus_key) {
    std::size_t start = 0;
    while (true) {
      const std::size_t cut = prefix.find('+', start);
      // On the last piece `cut` is npos, and substr clamps the huge count to the end. The names
      // are views into the caller's text.
      names.push_back(trim_blanks(prefix.substr(start, cut - start)));
      if (cut == std::string_view::npos) break;
      start = cut + 1;
    }
  }
  if (plus_key) names.push_back(*plus_key);

  Hotkey hotkey;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    // Catches "Ctrl++K", which splits into "Ctrl", "" and "K".
    if (name.empty()) return fail("a name between '+' signs is empty");
    const bool last = i + 1 == names.size();
    if (auto mod = modifier_of(name)) {
      if (last) return fail("no key after the modifiers");
      if (hotkey.modifiers & *mod) return fail(fmt::format("modifier '{}' is given twice", name));
      hotkey.modifiers |= *mod;
      continue;
    }
    auto key = key_of(name);
    // Looked up even when the piece is not the last, just to choose the message: "A+B" has one key
    // too many, "Foo+B" an unknown modifier.
    if (!last) {
      if (key)
        return fail(fmt::format("only one key may follow the modifiers, found '{}' before '{}'",
                                name, names.back()));
      return fail(fmt::format("unknown modifier '{}'", name));
    }
    if (!key) return fail(fmt::format("unknown key name '{}'", name));
    // Reached for the last name alone, and there is at least one name, so leaving the loop means
    // that a key was set.
    hotkey.key = *key;
  }
  return hotkey;
}

std::string key_name(const HotkeyKey& key) {
  switch (key.kind) {
    case HotkeyKey::Kind::Character: {
      std::string out;
      utf8::append(out, key.character);
      return out;
    }
    case HotkeyKey::Kind::Function:
      return fmt::format("F{}", key.function);
    case HotkeyKey::Kind::Named:
      for (const auto& [named, name] : kCanonical) {
        if (named == key.named) return std::string(name);
      }
      break;
  }
  // No parsed hotkey ends here, because the keys in kNamed all have an entry in kCanonical. A new
  // NamedKey needs a row in both tables.
  return "?";
}

std::string format_hotkey(const Hotkey& hotkey) {
  return format_hotkey(hotkey, "Super");
}

// The order is fixed whatever the user typed: "shift+ctrl+k" is shown as "Ctrl+Shift+K". The
// result parses again as long as `super_name` is a word that modifier_of knows, such as "Super" or
// "Meta".
std::string format_hotkey(const Hotkey& hotkey, std::string_view super_name) {
  std::string out;
  if (hotkey.modifiers & kModCtrl) out += "Ctrl+";
  if (hotkey.modifiers & kModAlt) out += "Alt+";
  if (hotkey.modifiers & kModShift) out += "Shift+";
  if (hotkey.modifiers & kModSuper) {
    out += super_name;
    out += "+";
  }
  out += key_name(hotkey.key);
  return out;
}

}  // namespace pv
