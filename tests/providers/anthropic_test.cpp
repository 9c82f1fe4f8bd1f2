#include "commands/chat_stream.hpp"

#include <gtest/gtest.h>

#include "agent/tool_definitions.hpp"
#include "commands/provider_catalogue.hpp"
#include "stream_fixture.hpp"
#include "support/service_options.hpp"

namespace pv {
namespace {

using test::Family;
using test::ScriptedResponse;

class AnthropicStream : public test::StreamFixture {
 protected:
  Result<std::string> run(const std::vector<ChatMessage>& messages = {{"user", "hi"}},
                          std::string_view key = "sk-ant-test-123456") {
    return stream_plain_answer(app(), http(), at(server().base_url()), key,
                               "claude-3-5-sonnet-20241022", messages, "conv-a", cancel_);
  }
  Result<StreamTurn> run_turn(const std::vector<nlohmann::json>& messages,
                              const std::vector<ToolDefinition>& tools) {
    return stream_agent_turn(app(), http(), at(server().base_url()), "sk-ant-test-123456", "claude",
                             messages, "conv-a", tools, cancel_);
  }
  static ProviderInfo at(std::string base_url) {
    return test::provider_at(ProviderKind::Anthropic, std::move(base_url));
  }
};

TEST_F(AnthropicStream, RecordedStreamWithEventLinesAndPing) {
  serve(Family::Anthropic)
      .push(ScriptedResponse{
          .chunks = test::split_every(test::load_stream_fixture("anthropic_plain.sse"), 5)});
  auto answer = run({{"system", "first"}, {"user", "hi"}, {"system", "be brief"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Hallo! Grüß dich 👋, 世界.");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"chat:chunk", "chat:chunk", "chat:chunk",
                                                     "chat:chunk", "chat:done", "chat:usage"}));
  EXPECT_EQ(events().back().payload.dump(),
            R"({"conversation_id":"conv-a","input_tokens":25,"output_tokens":15})");

  const auto request = server().requests().at(0);
  EXPECT_EQ(request.target, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), "sk-ant-test-123456");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  // Only the last system message is sent, as `system`, and not among the messages.
  EXPECT_EQ(request.body,
            R"({"max_tokens":4096,"messages":[{"content":"hi","role":"user"}],)"
            R"("model":"claude-3-5-sonnet-20241022","stream":true,"system":"be brief"})");
}

TEST_F(AnthropicStream, EmptySystemAndEmptyKeyAreSentAsTheServiceExpects) {
  serve(Family::Anthropic)
      .push(ScriptedResponse{.chunks = {"data: {\"type\":\"message_stop\"}\n"}});
  ASSERT_TRUE(run({{"system", "earlier"}, {"system", ""}, {"user", "q"}}, ""));
  const auto request = server().requests().at(0);
  // The header goes out even when empty (the wire form is checked with the client); an empty
  // last system text sends no `system` member.
  EXPECT_EQ(request.header("x-api-key"), "");
  EXPECT_FALSE(nlohmann::json::parse(request.body).contains("system"));
}

TEST_F(AnthropicStream, ErrorEventAfterTextEndsWithItsMessage) {
  serve(Family::Anthropic)
      .push(ScriptedResponse{.chunks = {test::load_stream_fixture("anthropic_error_event.sse")}});
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Overloaded");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"chat:chunk", "chat:error"}));
  EXPECT_EQ(events()[1].payload.dump(), R"({"conversation_id":"conv-a","error":"Overloaded"})");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].message, "[anthropic::stream] Overloaded");
}

TEST_F(AnthropicStream, ErrorEventWithoutMessage) {
  serve(Family::Anthropic).push(ScriptedResponse{.chunks = {"data: {\"type\":\"error\"}\n"}});
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Unknown Anthropic error");
}

TEST_F(AnthropicStream, ErrorStatusesCarryTheServiceBody) {
  auto& server = serve(Family::Anthropic);
  for (int status : {401, 403, 429, 500, 529}) {
    const std::string body = test::family_error_body(Family::Anthropic, status);
    server.push(
        ScriptedResponse{.status = status, .content_type = "application/json", .chunks = {body}});
    auto answer = run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Anthropic API error (" + http_status_text(status) + "): " + body);
    // The record holds the body on one line.
    EXPECT_EQ(logs().back().message, log::printable("[anthropic::stream] " + answer.error()));
    EXPECT_EQ(logs().back().target, "pimvorra_lib::providers::anthropic");
  }
  EXPECT_EQ(http_status_text(529), "529 <unknown status code>");
}

TEST_F(AnthropicStream, ToolTurnCollectsToolUseBlocks) {
  serve(Family::Anthropic)
      .push(ScriptedResponse{
          .chunks = test::split_every(test::load_stream_fixture("anthropic_tools.sse"), 13)});
  const std::vector<nlohmann::json> messages = {
      {{"role", "system"}, {"content", "agent prompt"}},
      {{"role", "system"}, {"content", {{"not", "text"}}}},
      {{"role", "user"}, {"content", "read my notes"}},
      {{"role", "user"},
       {"content", {{{"type", "tool_result"}, {"tool_use_id", "t0"}, {"content", "ok"}}}}}};
  auto turn = run_turn(messages, {tool_definitions()[5]});
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->text, "Ich lese die Datei.");
  EXPECT_EQ(turn->stop_reason, "tool_use");
  ASSERT_EQ(turn->tool_calls.size(), 2u);
  EXPECT_EQ(turn->tool_calls[0].id, "toolu_01A09q90qw90lq917835lq9");
  EXPECT_EQ(turn->tool_calls[0].name, "read_file");
  EXPECT_EQ(turn->tool_calls[0].arguments, nlohmann::json({{"path", "desktop/nötes.txt"}}));
  // A tool without input deltas gets empty-object arguments.
  EXPECT_EQ(turn->tool_calls[1].arguments, nlohmann::json::object());
  EXPECT_EQ(turn->input_tokens, 472u);
  EXPECT_EQ(turn->output_tokens, 89u);
  EXPECT_EQ(event_names(), std::vector<std::string>{"chat:chunk"});

  const auto body = nlohmann::json::parse(server().requests().at(0).body);
  EXPECT_EQ(body.at("system"), "agent prompt");
  EXPECT_EQ(body.at("messages"), nlohmann::json({messages[2], messages[3]}));
  EXPECT_EQ(body.at("tools").at(0).at("name"), "read_file");
  EXPECT_TRUE(body.at("tools").at(0).contains("input_schema"));
}

TEST_F(AnthropicStream, TheEndpointIsTheProvidersBaseUrlAndMessages) {
  auto& server = serve(Family::Anthropic);
  test::options_of(app()).base_urls["anthropic"] = server.base_url();
  auto provider = resolve_provider(app(), "anthropic");
  ASSERT_TRUE(provider);
  server.push(ScriptedResponse{.chunks = {"data: {\"type\":\"message_stop\"}\n"}});
  auto answer = stream_plain_answer(app(), http(), *provider, "k", "m", {}, "conv-a", cancel_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(server.requests().at(0).target, "/v1/messages");
  EXPECT_EQ(builtin_provider("anthropic")->base_url, "https://api.anthropic.com/v1");
}

}  // namespace
}  // namespace pv
