#include "commands/chat_events.hpp"

#include <gtest/gtest.h>

namespace pv {
namespace {

using nlohmann::json;

struct ReadCase {
  const char* name;
  const char* input;
  // Either the messages read, or the error text.
  std::vector<ChatMessage> messages;
  const char* error;
};

class ChatMessageList : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ChatMessageList, ReadsOrNamesTheFault) {
  const auto& c = GetParam();
  const auto result = chat_messages_from_json(json::parse(c.input));
  if (c.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.messages);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatMessageList,
    ::testing::Values(
        ReadCase{"empty_list", "[]", {}, nullptr},
        ReadCase{"extra_member_ignored",
                 R"([{"role":"user","content":"hi","id":"x1"},{"role":"Kobold","content":""}])",
                 {{"user", "hi"}, {"Kobold", ""}},
                 nullptr},
        ReadCase{"array_form", R"([["system","be brief"]])", {{"system", "be brief"}}, nullptr},
        ReadCase{"only_content", R"([{"content":"hi"}])", {}, "missing field `role`"},
        ReadCase{"only_role", R"([{"role":"user"}])", {}, "missing field `content`"},
        ReadCase{"empty_object", R"([{}])", {}, "missing field `role`"},
        ReadCase{"content_number",
                 R"([{"role":"user","content":5}])",
                 {},
                 "invalid type: integer `5`, expected a string"},
        ReadCase{"role_null",
                 R"([{"role":null,"content":"a"}])",
                 {},
                 "invalid type: null, expected a string"},
        ReadCase{"content_array",
                 R"([["user",["a"]]])",
                 {},
                 "invalid type: sequence, expected a string"},
        ReadCase{"short_array",
                 R"([["user"]])",
                 {},
                 "invalid length 1, expected struct ChatMessage with 2 elements"},
        ReadCase{"long_array",
                 R"([["user","a","b"]])",
                 {},
                 "invalid length 3, expected fewer elements in array"},
        ReadCase{"element_string",
                 R"(["hello"])",
                 {},
                 "invalid type: string \"hello\", expected struct ChatMessage"},
        ReadCase{"first_bad_element_wins",
                 R"([{"role":"user","content":"ok"},true,{}])",
                 {},
                 "invalid type: boolean `true`, expected struct ChatMessage"},
        ReadCase{"not_a_list",
                 R"({"role":"user","content":"hi"})",
                 {},
                 "invalid type: map, expected a sequence"},
        ReadCase{
            "float_list", "1.5", {}, "invalid type: floating point `1.5`, expected a sequence"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatEventPayloads, AreCompactWithFieldsInRecordOrder) {
  EXPECT_EQ(serialize_chat_chunk({"c-1", "Gr\xC3\xBC\xC3\x9F \"q\""}),
            R"({"conversation_id":"c-1","content":"Grüß \"q\""})");
  EXPECT_EQ(serialize_chat_done({"c-1", ""}), R"({"conversation_id":"c-1","full_content":""})");
  EXPECT_EQ(serialize_chat_usage({"c-1", 4294967295u, 2147483648u}),
            R"({"conversation_id":"c-1","input_tokens":4294967295,"output_tokens":2147483648})");
  EXPECT_EQ(serialize_chat_error({"c-1", "API error (401 Unauthorized): "}),
            R"({"conversation_id":"c-1","error":"API error (401 Unauthorized): "})");
}

}  // namespace
}  // namespace pv
