/*
 * Holds the project's JSON readers against nlohmann's parser, from which they may differ only in
 * refusing text nested deeper than kMaxJsonNesting. parse_json and parse_ordered_json report a
 * refusal as a discarded value, while parse_json_or_throw throws, with out_of_range for depth and
 * parse_error for syntax. The tests run the same texts through all three, so a change to one
 * reader that the others do not follow shows up here.
 */
#include "framework/json_parse.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pv {
namespace {

// `depth` arrays or objects inside one another, innermost holding 1.
std::string nested(std::size_t depth, bool objects) {
  // Writes no blanks, so the result equals what dump() gives back: depth 2 with objects is
  // {"k":{"k":1}}, and depth 0 is just 1.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"k":)" : "[";
  text += "1";
  text.append(depth, objects ? '}' : ']');
  return text;
}

TEST(JsonParse, NestingUpToTheBoundIsReadDeeperIsUnparsable) {
  struct Case {
    std::size_t depth;
    bool accepted;
  };
  // The pair at kMaxJsonNesting and one above it fixes the bound as inclusive.
  const Case cases[] = {{0, true},
                        {1, true},
                        {kMaxJsonNesting, true},
                        {kMaxJsonNesting + 1, false},
                        {100'000, false}};
  for (const auto& c : cases) {
    for (bool objects : {false, true}) {
      SCOPED_TRACE(std::to_string(c.depth) + (objects ? " objects" : " arrays"));
      const auto text = nested(c.depth, objects);
      EXPECT_EQ(!parse_json(text).is_discarded(), c.accepted);
      EXPECT_EQ(!parse_ordered_json(text).is_discarded(), c.accepted);
      if (c.accepted) {
        EXPECT_EQ(parse_json_or_throw(text).dump(), text);
      } else {
        try {
          (void)parse_json_or_throw(text);
          // Reached only when nothing was thrown. An exception of another type passes the handler
          // below and fails the test too.
          ADD_FAILURE() << "accepted";
        } catch (const nlohmann::json::out_of_range& e) {
          // The number is spelled out in the expected text, so changing the bound means changing
          // this line as well.
          EXPECT_NE(std::string(e.what()).find("nesting deeper than 128 levels"),
                    std::string::npos);
        }
      }
    }
  }
}

TEST(JsonParse, SyntaxErrorsStayWhatTheyWere) {
  for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "nul"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_json(text).is_discarded());
    EXPECT_TRUE(parse_ordered_json(text).is_discarded());
    EXPECT_THROW((void)parse_json_or_throw(text), nlohmann::json::parse_error);
  }
  // Deep nesting after a syntax error is still the syntax error.
  EXPECT_THROW((void)parse_json_or_throw("[1 " + nested(200, false) + "]"),
               nlohmann::json::parse_error);
  // Many siblings are not depth.
  std::string wide = "[";
  // Gives 1001 empty arrays side by side at depth two. A counter that went up at each '[' without
  // coming down at ']' would pass the bound and refuse this.
  for (int i = 0; i < 1000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_FALSE(parse_json(wide).is_discarded());
  // Brackets inside strings are not depth either.
  EXPECT_FALSE(parse_json("\"" + std::string(1000, '[') + "\"").is_discarded());
}

// Within the bound the reader is nlohmann's own parser: the same values, in the same key order,
// and the same refusals with the same texts.
TEST(JsonParse, WithinTheBoundTheValueAndTheErrorTextAreNlohmanns) {
  std::string wide_objects = R"({"choices":[{"delta":{"content":"Hi"}}],"junk":[)";
  for (int i = 0; i < 20'000; ++i) wide_objects += i == 0 ? "{}" : ",{}";
  wide_objects += "]}";
  const std::string texts[] = {
      R"({"b":1,"a":[true,false,null],"c":{"d":"\u00fc\ud83d\ude80"}})",
      R"({"k":1,"k":2,"j":{"x":[]},"k":3})",  // a repeated key keeps its last value
      R"(["[{\"", "}]", "\\", 1.5e300, -0, 18446744073709551615, -9223372036854775808])",
      "  \n 42 \t",
      R"("a string with [brackets] and {braces}")",
      wide_objects,
      nested(kMaxJsonNesting, true) + " ",
      "",
      "[1,]",
      R"({"a" 1})",
      R"(["\ud800"])",
      "[1] [2]",
      "[\"tab\there\"]",
      "{\"a\":1}\n}",
      "[" + nested(kMaxJsonNesting - 1, false) + ",",
  };
  for (const auto& text : texts) {
    // Cut short because wide_objects is about 60,000 characters long and would swamp a failure
    // message.
    SCOPED_TRACE(text.substr(0, 60));
    std::string expected;
    std::string expected_ordered;
    // The expectation is taken from the library at run time instead of being written down, so it
    // follows whichever nlohmann release the tests are built with.
    try {
      expected = nlohmann::json::parse(text).dump();
      // json sorts its keys while ordered_json keeps them as read, so each needs its own expected
      // text.
      expected_ordered = nlohmann::ordered_json::parse(text).dump();
    } catch (const nlohmann::json::parse_error& e) {
      expected = expected_ordered = std::string("error: ") + e.what();
    }
    std::string got;
    try {
      got = parse_json_or_throw(text).dump();
    } catch (const nlohmann::json::parse_error& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, expected);
    // No JSON value begins with the letter e, so this prefix cannot be mistaken for a dumped
    // value.
    const bool refused = expected.starts_with("error: ");
    EXPECT_EQ(parse_json(text).is_discarded(), refused);
    const auto ordered = parse_ordered_json(text);
    // A discarded value carries no message, so for this reader only the fact of the refusal is
    // compared.
    EXPECT_EQ(ordered.is_discarded() ? std::string("error") : ordered.dump(),
              refused ? std::string("error") : expected_ordered);
  }
}

}  // namespace
}  // namespace pv
