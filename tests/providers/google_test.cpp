#include "commands/chat_stream.hpp"

#include <gtest/gtest.h>

#include "agent/tool_definitions.hpp"
#include "stream_fixture.hpp"

namespace pv {
namespace {

using test::Family;
using test::ScriptedResponse;

constexpr std::string_view kKey = "AIzaSyTEST-secret-0123456789";

class GeminiStream : public test::StreamFixture {
 protected:
  Result<std::string> run(const std::vector<ChatMessage>& messages = {{"user", "hi"}}) {
    return stream_plain_answer(app(), http(), at(server().base_url()), kKey, "gemini-1.5-flash",
                               messages, "conv-g", cancel_);
  }
  Result<StreamTurn> run_turn(const std::vector<nlohmann::json>& messages,
                              const std::vector<ToolDefinition>& tools) {
    return stream_agent_turn(app(), http(), at(server().base_url()), kKey, "gemini-1.5-pro",
                             messages, "conv-g", tools, cancel_);
  }
  static ProviderInfo at(std::string base_url) {
    return test::provider_at(ProviderKind::Google, std::move(base_url));
  }
};

TEST_F(GeminiStream, RecordedStreamWithCrlfAndUsageInEveryChunk) {
  serve(Family::Gemini)
      .push(ScriptedResponse{
          .chunks = test::split_every(test::load_stream_fixture("gemini_plain.sse"), 3)});
  auto answer = run({{"system", "old"}, {"user", "hi"}, {"assistant", "yo"}, {"system", ""}});
  ASSERT_TRUE(answer) << answer.error();
  // The plain stream reads only the first part of each chunk.
  EXPECT_EQ(*answer, "Hallo Welt, こんにちは 🌍");
  EXPECT_EQ(events().back().payload.dump(),
            R"({"conversation_id":"conv-g","input_tokens":8,"output_tokens":6})");

  const auto request = server().requests().at(0);
  EXPECT_EQ(request.target, "/v1beta/models/gemini-1.5-flash:streamGenerateContent?alt=sse&key=" +
                                std::string(kKey));
  EXPECT_FALSE(request.has_header("Authorization"));
  EXPECT_FALSE(request.has_header("x-api-key"));
  // The last system message wins, even when empty.
  EXPECT_EQ(
      request.body,
      R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},)"
      R"({"parts":[{"text":"yo"}],"role":"model"}],"systemInstruction":{"parts":[{"text":""}]}})");
}

TEST_F(GeminiStream, ToolTurnMakesIdsAndPassesShapedEntriesThrough) {
  serve(Family::Gemini)
      .push(ScriptedResponse{.chunks = {test::load_stream_fixture("gemini_tools.sse")}});
  const nlohmann::json function_result = {
      {"role", "function"},
      {"parts", {{{"functionResponse", {{"name", "x"}, {"response", {{"content", "r"}}}}}}}}};
  const std::vector<nlohmann::json> messages = {{{"role", "system"}, {"content", "agent prompt"}},
                                                {{"role", "tool"}, {"content", "as user"}},
                                                {{"content", {{{"text", "array content"}}}}},
                                                {{"role", "assistant"}, {"parts", nullptr}},
                                                {{"role", "user"}, {"content", 42}},
                                                function_result};
  auto turn = run_turn(messages, {tool_definitions()[1]});
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->text, "Sure. Done");
  EXPECT_EQ(turn->stop_reason, "tool_calls");
  ASSERT_EQ(turn->tool_calls.size(), 2u);
  EXPECT_EQ(turn->tool_calls[0].name, "write_clipboard");
  EXPECT_EQ(turn->tool_calls[0].arguments, nlohmann::json({{"text", "Grüße"}}));
  for (const auto& call : turn->tool_calls) {
    EXPECT_EQ(call.id.size(), 43u);
    EXPECT_EQ(call.id.rfind("gemini_", 0), 0u);
  }
  EXPECT_NE(turn->tool_calls[0].id, turn->tool_calls[1].id);
  EXPECT_EQ(turn->output_tokens, 17u);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"chat:chunk", "chat:chunk"}));

  const auto body = nlohmann::json::parse(server().requests().at(0).body);
  EXPECT_EQ(body.at("systemInstruction"),
            nlohmann::json::parse(R"({"parts":[{"text":"agent prompt"}]})"));
  auto expected_contents = nlohmann::json::parse(R"([{"parts":[{"text":"as user"}],"role":"user"},
      {"parts":[{"text":"array content"}],"role":"user"},{"parts":null,"role":"model"}])");
  expected_contents.push_back(function_result);
  EXPECT_EQ(body.at("contents"), expected_contents);
  EXPECT_EQ(body.at("tools").dump().rfind(R"([{"function_declarations":[{"description":)", 0), 0u);
}

TEST_F(GeminiStream, KeyNeverAppearsInErrorsLogsOrEvents) {
  auto& server = serve(Family::Gemini);
  // A service that echoes the request URL in its error body.
  server.push(
      ScriptedResponse{.status = 400,
                       .content_type = "application/json",
                       .chunks = {R"({"error":{"code":400,"message":"bad url ...?alt=sse&key=)" +
                                  std::string(kKey) + R"(","status":"INVALID_ARGUMENT"}})"}});
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Gemini API error (400 Bad Request): ", 0), 0u);
  EXPECT_EQ(answer.error().find(kKey), std::string::npos) << answer.error();

  // A failure to connect names the URL without its query.
  auto refused = stream_plain_answer(
      app(), http(), at("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/v1beta"),
      kKey, "gemini-1.5-flash", {}, "conv-g", cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Request failed: ", 0), 0u);
  EXPECT_NE(refused.error().find(":streamGenerateContent"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find(kKey), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find("alt=sse"), std::string::npos) << refused.error();

  // A mid-stream failure too.
  server.push(ScriptedResponse{.chunks = {"data: {}\r\n"}, .close_mid_stream = true});
  auto dropped = run();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().rfind("Stream error: ", 0), 0u);
  EXPECT_EQ(dropped.error().find(kKey), std::string::npos) << dropped.error();

  EXPECT_EQ(everything_shown().find(kKey), std::string::npos) << everything_shown();
}

TEST_F(GeminiStream, ErrorStatusesOfTheService) {
  auto& server = serve(Family::Gemini);
  for (int status : {400, 403, 429, 500}) {
    const std::string body = test::family_error_body(Family::Gemini, status);
    server.push(ScriptedResponse{.status = status, .chunks = {body}});
    auto answer = run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Gemini API error (" + http_status_text(status) + "): " + body);
    // The record holds the body on one line.
    EXPECT_EQ(logs().back().message, log::printable("[google::stream] " + answer.error()));
  }
}

}  // namespace
}  // namespace pv
