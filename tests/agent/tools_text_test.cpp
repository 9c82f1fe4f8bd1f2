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

}  // namespace
}  // namespace pv
