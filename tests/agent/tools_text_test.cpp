#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tools/unicode_text.hpp"

namespace pv {
namespace {

TEST(ToolsText, LowerCasesBeyondAsciiAndKeepsBadBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"DESKTOP/Notes", "desktop/notes"},
                        {"ÉCOLE ÜBER", "école über"},
                        {"ΣΟΦΊΑ", "σοφία"},
                        {"ДОКУМЕНТЫ", "документы"},
                        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130 becomes two characters
                        {"A\xFF"
                         "B",
                         "a\xFF"
                         "b"}};
  for (const auto& c : cases) EXPECT_EQ(text::lower(c.in), c.out) << c.in;
}

TEST(ToolsText, CountsAndCutsByCharacters) {
  EXPECT_EQ(text::char_count("héllo"), 5u);
  EXPECT_EQ(text::char_count("😀ж"), 2u);
  EXPECT_EQ(text::first_chars("héllo", 2), "hé");
  EXPECT_EQ(text::first_chars("ab", 5), "ab");
}

TEST(ToolsText, WhiteSpaceIsUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("\u3000 \t x y \u00a0\n"), "x y");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::split_whitespace(" a\u2003b\tc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(text::split_whitespace(" \n ").empty());
}

// What a consent box shows of a name: characters without a glyph of their own as escapes, so an
// override cannot turn a shell script's name into a PDF's and nothing hides in a name unseen.
TEST(ToolsText, InvisibleCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"invoice-\u202Efdp.sh", "invoice-\\u202Efdp.sh"},
      // Every bidirectional control: embeddings and overrides, isolates, marks.
      {"\u202A\u202B\u202C\u202D", "\\u202A\\u202B\\u202C\\u202D"},
      {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"\u200E\u200F\u061C", "\\u200E\\u200F\\u061C"},
      // Zero-width and other format characters, a byte order mark, a tag character.
      {"a\u200Bb\u200Cc\u200Dd\u2060e\uFEFFf\u00ADg",
       "a\\u200Bb\\u200Cc\\u200Dd\\u2060e\\uFEFFf\\u00ADg"},
      {"x\U000E0041y", "x\\u{E0041}y"},
      // Controls and separators: C0, DEL, C1, line and paragraph separators.
      {std::string("a\0b\tc\nd\x7F", 8) + "\u0085\u2028\u2029",
       "a\\u0000b\\u0009c\\u000Ad\\u007F\\u0085\\u2028\\u2029"},
      // Variation selectors, the blank braille pattern and tag characters choose or draw
      // nothing a reader sees.
      {"\u2764\uFE0F \u845B\U000E0100 \u2800 \U000E0067\U000E007F",
       "\u2764\\uFE0F \u845B\\u{E0100} \\u2800 \\u{E0067}\\u{E007F}"},
      // A combining mark on a letter stays; one with nothing to be drawn onto (at the start,
      // after white space, after an escape) is written out.
      {"e\u0301\u0302 \u0938\u093F", "e\u0301\u0302 \u0938\u093F"},
      {"\u0338x \u20DD\u200B\u0301", "\\u0338x \\u20DD\\u200B\\u0301"},
      // Visible text stays as it is: letters of any script, emoji, spaces, a backslash, bytes
      // that are not UTF-8.
      {"Grüße, мир, שלום, سلام 😀 \u2764 a\\b", "Grüße, мир, שלום, سلام 😀 \u2764 a\\b"},
      {"bad\xFF\xC3", "bad\xFF\xC3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escape_invisible(c.in), c.out) << c.in;
  // Escaped piece by piece, a mark is judged by the text it follows.
  EXPECT_EQ(text::escape_invisible("\u0301", "cafe"), "\u0301");
  EXPECT_EQ(text::escape_invisible("\u0301", "cafe\u0300"), "\u0301");
  EXPECT_EQ(text::escape_invisible("\u0301", "line\n"), "\\u0301");
}

}  // namespace
}  // namespace pv
