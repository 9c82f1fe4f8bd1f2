#include "framework/page_message.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/json_parse.hpp"

namespace pv {
namespace {

TEST(PageMessageHead, FindsTheIdAndNameOfMessagesTheReaderRefuses) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
    std::string name;
  };
  const Case cases[] = {
      // What the page's channel writes: name, id, then the arguments.
      {R"({"cmd":"save_settings","id":7,"args":{"x":"\ud800"}})", 7, "save_settings"},
      {R"({"op":"plugin:event|emit","id":12,"args":{"payload":)" + deep + "}}", 12,
       "plugin:event|emit"},
      // Members after the arguments, brackets and quotes inside strings, blanks between tokens.
      {R"({"args":{"a":["}]\"{",{"b":"]"}]} , "id" : 3 , "cmd" : "get_settings"})", 3,
       "get_settings"},
      {R"({"cmd":"x","id":1,"id":2})", 2, "x"},  // the later duplicate wins
      {R"({"cmd":"x","id":18446744073709551615,"args":[)", 18446744073709551615u, "x"},
      // No usable id: not an unsigned integer, out of range, absent, or not an object at all.
      {R"({"cmd":"x","id":-1})", std::nullopt, "x"},
      {R"({"cmd":"x","id":1.5})", std::nullopt, "x"},
      {R"({"cmd":"x","id":01})", std::nullopt, "x"},
      {R"({"cmd":"x","id":18446744073709551616})", std::nullopt, "x"},
      {R"({"cmd":"x","id":"7"})", std::nullopt, "x"},
      {R"({"cmd":"x","args":{"id":7}})", std::nullopt, "x"},
      {R"({"cmd":"x","args":{"a":"\"}, "id":7})", std::nullopt, "x"},  // cut inside a string
      {R"(["cmd","x","id",7])", std::nullopt, ""},
      {"", std::nullopt, ""},
      // A name spelled with escapes is no name the program has.
      {R"({"cmd":"get\u005fsettings","id":4})", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const PageMessageHead head = read_page_message_head(c.text);
    EXPECT_EQ(head.id, c.id);
    EXPECT_EQ(head.name, c.name);
  }
  // The first two are the refusals this is for.
  EXPECT_TRUE(parse_json(cases[0].text).is_discarded());
  EXPECT_TRUE(parse_json(cases[1].text).is_discarded());
}

}  // namespace
}  // namespace pv
