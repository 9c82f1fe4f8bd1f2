/*
 * Runs parse_hotkey and format_hotkey over tables of texts, accepted ones with their canonical
 * form and refused ones with their error. Accepted texts go through parse, format and parse again,
 * so the canonical form has to be stable as well as correct. A separate test looks into the parsed
 * description itself, since a round trip alone would miss a mistake that both functions share.
 * Error texts are compared whole, so a change of wording in the parser has to be repeated here.
 */
#include "framework/hotkey_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pv {
namespace {

struct Accepted {
  std::string text;
  std::string canonical;
};

// Every form the settings page's recorder writes, typed variants and the "+" key itself.
TEST(HotkeyText, AcceptsRecorderAndTypedForms) {
  // Modifiers come out as Ctrl, Alt, Shift, Super whatever order was typed, and aliases collapse
  // to one name: "Shift+Ctrl+k" gives "Ctrl+Shift+K", and "Meta+F24" gives "Super+F24".
  const Accepted cases[] = {
      {"Alt+Space", "Alt+Space"},
      {"alt+space", "Alt+Space"},
      {"ALT+SPACE", "Alt+Space"},
      {"Ctrl+Shift+K", "Ctrl+Shift+K"},
      {"ctrl+shift+k", "Ctrl+Shift+K"},
      {"Shift+Ctrl+k", "Ctrl+Shift+K"},
      {"Control+Alt+Delete", "Ctrl+Alt+Delete"},
      {"Ctrl+Alt+Shift+Super+F12", "Ctrl+Alt+Shift+Super+F12"},
      {"Meta+F24", "Super+F24"},
      {"Alt+Up", "Alt+Up"},
      {"Alt+ArrowLeft", "Alt+Left"},
      {"Ctrl+PageDown", "Ctrl+PageDown"},
      {"Ctrl+Escape", "Ctrl+Escape"},
      {"Ctrl+Return", "Ctrl+Enter"},
      {"Ctrl+1", "Ctrl+1"},
      {"Ctrl+/", "Ctrl+/"},
      {"Shift+!", "Shift+!"},
      {"Ctrl+\xC3\xA9", "Ctrl+\xC3\xA9"},  // é from a French layout
      {"Ctrl++", "Ctrl++"},
      {"Ctrl+Shift++", "Ctrl+Shift++"},
      {"Ctrl + K", "Ctrl+K"},
      {"F5", "F5"},  // no modifier at all
  };
  for (const auto& c : cases) {
    auto parsed = parse_hotkey(c.text);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(format_hotkey(*parsed), c.canonical) << c.text;
    // The canonical text reads back to the same description.
    auto again = parse_hotkey(format_hotkey(*parsed));
    ASSERT_TRUE(again) << c.canonical;
    EXPECT_EQ(*again, *parsed) << c.canonical;
  }
}

TEST(HotkeyText, DescribesModifiersAndKeyKind) {
  auto parsed = parse_hotkey("Super+Alt+F7");
  ASSERT_TRUE(parsed);
  // The modifiers are a bit mask, so the order in which they were typed leaves no trace.
  EXPECT_EQ(parsed->modifiers, kModSuper | kModAlt);
  EXPECT_EQ(parsed->key.kind, HotkeyKey::Kind::Function);
  EXPECT_EQ(parsed->key.function, 7);

  parsed = parse_hotkey("Alt+Space");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key.kind, HotkeyKey::Kind::Named);
  EXPECT_EQ(parsed->key.named, NamedKey::Space);

  parsed = parse_hotkey("ctrl+k");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->key.kind, HotkeyKey::Kind::Character);
  // The typed lower case k is already stored as U'K', so two descriptions compare equal whatever
  // the case of the letter was.
  EXPECT_EQ(parsed->key.character, U'K');
}

struct Refused {
  std::string text;
  std::string error;
};

TEST(HotkeyText, RefusesWithReadableText) {
  // A '+' counts as the key only when it ends the text after a separator: "Ctrl++" is accepted
  // above, while "Ctrl+" and "Ctrl++K" leave an empty name. Function keys stop at F24 and take no
  // leading zero.
  const Refused cases[] = {
      {"", "the hotkey is empty"},
      {"   ", "the hotkey is empty"},
      {"Ctrl+NoSuchKey", "unknown key name 'NoSuchKey'"},
      {"Hyper+K", "unknown modifier 'Hyper'"},
      {"Ctrl+Alt", "no key after the modifiers"},
      {"Ctrl", "no key after the modifiers"},
      {"Ctrl+", "a name between '+' signs is empty"},
      {"+K", "a name between '+' signs is empty"},
      {"Ctrl++K", "a name between '+' signs is empty"},
      {"Ctrl+Ctrl+K", "modifier 'Ctrl' is given twice"},
      {"Ctrl+A+B", "only one key may follow the modifiers, found 'A' before 'B'"},
      {"Ctrl+F0", "unknown key name 'F0'"},
      {"Ctrl+F25", "unknown key name 'F25'"},
      {"Ctrl+F05", "unknown key name 'F05'"},
      {"Ctrl+\xC3", "unknown key name '\xC3'"},  // a cut UTF-8 sequence
      {"Ctrl+\t", "a name between '+' signs is empty"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_hotkey(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace pv
