#include "framework/json_parse.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pv {
namespace {

// `depth` arrays or objects inside one another, innermost holding 1.
std::string nested(std::size_t depth, bool objects) {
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
          ADD_FAILURE() << "accepted";
        } catch (const nlohmann::json::out_of_range& e) {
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
  for (int i = 0; i < 1000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_FALSE(parse_json(wide).is_discarded());
  // Brackets inside strings are not depth either.
  EXPECT_FALSE(parse_json("\"" + std::string(1000, '[') + "\"").is_discarded());
}

}  // namespace
}  // namespace pv
