#include "commands/chat_stream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/tool_definitions.hpp"
#include "stream_fixture.hpp"

namespace pv {
namespace {

using test::Family;
using test::ScriptedResponse;

class OpenAiStream : public test::StreamFixture {
 protected:
  Result<std::string> run(const std::vector<ChatMessage>& messages = {{"user", "hi"}},
                          std::string_view key = "sk-test-1234567890") {
    return stream_plain_answer(app(), http(), at(server().base_url()), key, "gpt-4o-mini", messages,
                               "conv-1", cancel_);
  }
  Result<StreamTurn> run_turn(const std::vector<nlohmann::json>& messages,
                              const std::vector<ToolDefinition>& tools) {
    return stream_agent_turn(app(), http(), at(server().base_url()), "sk-test-1234567890", "gpt-4o",
                             messages, "conv-1", tools, cancel_);
  }
  static ProviderInfo at(std::string base_url) {
    return test::provider_at(ProviderKind::OpenAiCompatible, std::move(base_url));
  }
};

TEST_F(OpenAiStream, RecordedStreamGivesTheSameEventsWhereverTheChunksAreCut) {
  const std::string body = test::load_stream_fixture("openai_plain.sse");
  auto& server = serve(Family::OpenAi);
  for (std::size_t size : {0, 1, 3, 64}) {
    const std::size_t before = events().size();
    server.push(ScriptedResponse{.chunks = test::split_every(body, size)});
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error();
    const std::string expected = "Grüß dich, 世界! 🚀 Ça va?";
    EXPECT_EQ(*answer, expected) << "chunk size " << size;
    const auto all = events();
    const std::vector<test::RecordedEvent> events(all.begin() + static_cast<long>(before),
                                                  all.end());
    ASSERT_EQ(events.size(), 7u) << "chunk size " << size;
    EXPECT_EQ(events[0].payload.dump(), R"({"conversation_id":"conv-1","content":"Grüß"})");
    EXPECT_EQ(events[2].payload.at("content"), ", 世界");
    EXPECT_EQ(events[5].name, "chat:done");
    EXPECT_EQ(events[5].payload.at("full_content"), expected);
    EXPECT_EQ(events[6].payload.dump(),
              R"({"conversation_id":"conv-1","input_tokens":12,"output_tokens":7})");
  }
  // One pooled connection carried all four requests.
  const auto ports = server.client_ports();
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[0], ports[3]);
}

TEST_F(OpenAiStream, SendsTheRequestOfTheChatCompletionsInterface) {
  serve(Family::OpenAi).push(ScriptedResponse{.chunks = {"data: [DONE]\n\n"}});
  ASSERT_TRUE(run({{"system", "be brief"}, {"user", "hi"}, {"tool", "odd role"}}));
  ASSERT_EQ(server().requests().size(), 1u);
  const auto request = server().requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test-1234567890");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body,
            R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"},)"
            R"({"content":"odd role","role":"tool"}],"model":"gpt-4o-mini","stream":true,)"
            R"("stream_options":{"include_usage":true}})");
  // An empty answer still ends with "chat:done", and no usage is sent for zero counts.
  EXPECT_EQ(event_names(), std::vector<std::string>{"chat:done"});
}

TEST_F(OpenAiStream, EmptyKeySendsNoAuthorizationAndTheBaseUrlIsUsedAsGiven) {
  auto& server = serve(Family::OpenAi);
  (void)stream_plain_answer(app(), http(), at(server.base_url() + "/"), "", "llama3", {}, "conv-1",
                            cancel_);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v1//chat/completions");
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
}

TEST_F(OpenAiStream, LocalServerStreamWithCrlfCommentsAndJunkLines) {
  serve(Family::OpenAi)
      .push(ScriptedResponse{
          .chunks = test::split_every(test::load_stream_fixture("openai_crlf_comments.sse"), 7)});
  auto answer = run({{"user", "hi"}}, "");
  ASSERT_TRUE(answer) << answer.error();
  // "data:" without the blank and the invalid JSON line are skipped; the last usage line has no
  // line feed and is lost.
  EXPECT_EQ(*answer, "Hello there!");
  const auto events = this->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload.dump(),
            R"({"conversation_id":"conv-1","input_tokens":3,"output_tokens":2})");
}

struct ErrorCase {
  int status;
  bool json_body;
  const char* status_text;
};

class OpenAiErrorStatus : public OpenAiStream, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(OpenAiErrorStatus, EndsWithTheFamilyTextAsErrorEventAndLogRecord) {
  const auto& c = GetParam();
  const std::string body = c.json_body ? test::family_error_body(Family::OpenAi, c.status)
                                       : "<html><body>upstream gone</body></html>";
  serve(Family::OpenAi)
      .push(ScriptedResponse{.status = c.status,
                             .content_type = c.json_body ? "application/json" : "text/html",
                             .chunks = {body}});
  auto answer = run();
  ASSERT_FALSE(answer);
  const std::string expected = std::string("API error (") + c.status_text + "): " + body;
  EXPECT_EQ(answer.error(), expected);
  ASSERT_EQ(event_names(), std::vector<std::string>{"chat:error"});
  EXPECT_EQ(events()[0].payload.at("error"), expected);
  const auto logs = this->logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, log::Level::Error);
  EXPECT_EQ(logs[0].target, "pimvorra_lib::providers::openai");
  EXPECT_EQ(logs[0].message, log::printable("[openai::stream] " + expected));  // on one line
}

INSTANTIATE_TEST_SUITE_P(Statuses, OpenAiErrorStatus,
                         ::testing::Values(ErrorCase{401, true, "401 Unauthorized"},
                                           ErrorCase{403, true, "403 Forbidden"},
                                           ErrorCase{429, true, "429 Too Many Requests"},
                                           ErrorCase{500, true, "500 Internal Server Error"},
                                           ErrorCase{502, false, "502 Bad Gateway"},
                                           ErrorCase{599, false, "599 <unknown status code>"}));

TEST_F(OpenAiStream, WrongKeyGetsTheServiceRejection) {
  auto& server = serve(Family::OpenAi);
  server.require_key("sk-right");
  auto answer = run({{"user", "hi"}}, "sk-wrong");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("API error (401 Unauthorized): {", 0), 0u) << answer.error();
}

TEST_F(OpenAiStream, ErrorStatusWithEmptyBody) {
  serve(Family::OpenAi).push(ScriptedResponse{.status = 500, .fixed_length = true});
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "API error (500 Internal Server Error): ");
  EXPECT_EQ(event_names(), std::vector<std::string>{"chat:error"});
}

TEST_F(OpenAiStream, ErrorBodyThatIsNotUtf8OrEchoesTheKey) {
  serve(Family::OpenAi)
      .push(ScriptedResponse{.status = 401,
                             .chunks = {"bad \xFF\xFE key sk-test-1234567890 rejected"}});
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "API error (401 Unauthorized): bad \xEF\xBF\xBD\xEF\xBF\xBD key [redacted] rejected");
  EXPECT_EQ(everything_shown().find("sk-test-1234567890"), std::string::npos);
}

TEST_F(OpenAiStream, ServerThatNeverAnswersEndsAtTheClientTimeOut) {
  auto& server = serve(Family::OpenAi);
  server.push(ScriptedResponse{.never_answer = true});
  auto short_lived = HttpClient::create(HttpClient::with_timeout(std::chrono::milliseconds(300)));
  auto answer = stream_plain_answer(app(), **short_lived, at(server.base_url()), "k", "m", {},
                                    "conv-1", cancel_);
  server.release();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Request failed: ", 0), 0u) << answer.error();
  EXPECT_TRUE(events().empty());
}

TEST_F(OpenAiStream, CancelEndsAtTheNextChunkWithThePartialAnswer) {
  auto& server = serve(Family::OpenAi);
  server.push(ScriptedResponse{
      .chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"Part"}}]})"),
                 test::sse_data(R"({"choices":[{"delta":{"content":" dropped"}}]})"),
                 "data: [DONE]\n\n"},
      .pause_after = 1});
  auto answer = std::async(std::launch::async, [&] { return run(); });
  ASSERT_TRUE(server.wait_paused());
  ASSERT_TRUE(wait_for_events(1));  // the first piece has been read
  cancel_ = true;
  server.release();
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Part");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"chat:chunk", "chat:done"}));
  EXPECT_EQ(events()[1].payload.at("full_content"), "Part");
}

TEST_F(OpenAiStream, CancelEndsAStreamThatPausesWithoutWaitingForTheNextChunk) {
  auto& server = serve(Family::OpenAi);
  server.push(ScriptedResponse{
      .chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"Part"}}]})"),
                 test::sse_data(R"({"choices":[{"delta":{"content":" dropped"}}]})")},
      .pause_after = 1});
  auto answer = std::async(std::launch::async, [&] { return run(); });
  ASSERT_TRUE(server.wait_paused());
  ASSERT_TRUE(wait_for_events(1));
  cancel_ = true;
  // The server stays silent until released; a generous bound only keeps a hang from lasting.
  const bool ended = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  server.release();
  ASSERT_TRUE(ended) << "the stream waited for the server's next chunk";
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Part");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"chat:chunk", "chat:done"}));
}

TEST_F(OpenAiStream, ResponseHeldOpenAfterDoneEndsTheAnswerBeforeTheServerEndsIt) {
  auto& server = serve(Family::OpenAi);
  // Held open well past the drain bound, but not so long that curl's own once-a-second wake-up
  // would come first.
  server.push(
      ScriptedResponse{.chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"All"}}]})"),
                                  "data: [DONE]\n\n"},
                       .hold_open = std::chrono::milliseconds(800)});
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "All");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"chat:chunk", "chat:done"}));
  EXPECT_EQ(server.holds_ended(), 0u) << "chat:done waited for the server to end the response";
}

TEST_F(OpenAiStream, CancelledStreamWhoseConnectionThenDropsEndsNormally) {
  auto& server = serve(Family::OpenAi);
  server.push(
      ScriptedResponse{.chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"Part"}}]})")},
                       .pause_after = 1,
                       .close_mid_stream = true});
  auto answer = std::async(std::launch::async, [&] { return run(); });
  ASSERT_TRUE(server.wait_paused());
  ASSERT_TRUE(wait_for_events(1));
  cancel_ = true;
  server.release();
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Part");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"chat:chunk", "chat:done"}));
}

TEST_F(OpenAiStream, CancelBeforeAnyTextGivesAnEmptyAnswer) {
  serve(Family::OpenAi)
      .push(ScriptedResponse{
          .chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"x"}}]})")}});
  cancel_ = true;
  auto answer = run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
  ASSERT_EQ(event_names(), std::vector<std::string>{"chat:done"});
  EXPECT_EQ(events()[0].payload.at("full_content"), "");
}

TEST_F(OpenAiStream, ConnectionDroppedMidStreamIsAStreamError) {
  serve(Family::OpenAi)
      .push(ScriptedResponse{
          .chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"Half"}}]})")},
          .close_mid_stream = true});
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Stream error: ", 0), 0u) << answer.error();
  // The piece already sent stays sent; no "chat:done" follows a failure.
  EXPECT_EQ(event_names(), std::vector<std::string>{"chat:chunk"});
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].message, "[openai::stream] " + answer.error());
}

TEST_F(OpenAiStream, UnreachableServerIsARequestFailure) {
  serve(Family::OpenAi);  // keeps the fixture's order of destruction
  auto answer = stream_plain_answer(
      app(), http(), at("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/v1"),
      "sk-secret-key", "m", {}, "conv-1", cancel_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Request failed: ", 0), 0u) << answer.error();
  EXPECT_EQ(answer.error().find("sk-secret-key"), std::string::npos);
  EXPECT_TRUE(events().empty());
  // Logged once, as the page is told; curl's general text is not said twice.
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].level, log::Level::Error);
  EXPECT_EQ(logs()[0].message, "[openai::stream] " + answer.error());
  const auto general = answer.error().find("Couldn't connect to server");
  ASSERT_NE(general, std::string::npos) << answer.error();
  EXPECT_EQ(answer.error().find("Couldn't connect to server", general + 1), std::string::npos)
      << answer.error();
}

TEST_F(OpenAiStream, EndlessLineWithoutLineFeedEndsWithAClearError) {
  // 1 MiB pieces of one line that never ends: the buffer stops at its limit.
  serve(Family::OpenAi)
      .push(ScriptedResponse{
          .chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"ok"}}]})"), "data: "},
          .generate = [](std::size_t i, std::string& piece) {
            piece.assign(1u << 20, 'x');
            return i < 40;
          }});
  auto answer = run();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Stream error: an event-stream line is longer than 16 MiB");
  EXPECT_EQ(event_names(), std::vector<std::string>{"chat:chunk"});
}

TEST_F(OpenAiStream, OddStreamStartsAreReadOrNamed) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string body = test::sse_data(R"({"choices":[{"delta":{"content":"Hello"}}]})") +
                           test::sse_data(R"({"choices":[{"delta":{"content":" there"}}]})") +
                           "data: [DONE]\n\n";
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string answer;  // empty: the stream fails with `error`
    std::string error;
  } cases[] = {
      {"a byte order mark", {.chunks = {bom + body}}, "Hello there", ""},
      {"a byte order mark cut over three chunks",
       {.chunks = test::split_every(bom + body, 1)},
       "Hello there",
       ""},
      {"a byte order mark before a comment line",
       {.chunks = {bom + ": ping\n\n" + body}},
       "Hello there",
       ""},
      // Only the body's first character may be the mark.
      {"a mark inside the body",
       {.chunks = {body.substr(0, body.find("data: [DONE]")) + bom + "data: [DONE]\n\n"}},
       "Hello there",
       ""},
      {"a response header of a megabyte",
       {.chunks = {body}, .headers = {{"X-Padding", std::string(std::size_t{1} << 20, 'p')}}},
       "",
       "Stream error: error reading the response head: a header field is larger than 100 KiB"},
  };
  auto& server = serve(Family::OpenAi);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(c.response);
    auto answer = run();
    if (c.answer.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().substr(0, c.error.size()), c.error) << answer.error();
      EXPECT_EQ(answer.error().find("Out of memory"), std::string::npos) << answer.error();
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, c.answer);
    }
  }
}

TEST_F(OpenAiStream, HostileChunksNeverCrashAndAreReadAsFarAsTheyMakeSense) {
  serve(Family::OpenAi)
      .push(ScriptedResponse{
          .chunks = {
              "data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xFF\xFE!\"}}]}\n",
              "data: {\"choices\":[{\"delta\":{\"content\":\"\\ud800\"}}]}\n",  // lone surrogate:
                                                                                // skipped
              "data: {\"choices\":{\"delta\":1}}\n",
              "data: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n",
              "data: "
              "{\"choices\":[],\"usage\":{\"prompt_tokens\":-5,\"completion_tokens\":4294967297}}"
              "\n",
          }});
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD!");
  // A negative count reads as 0, a huge one keeps its low 32 bits.
  EXPECT_EQ(events().back().payload.dump(),
            R"({"conversation_id":"conv-1","input_tokens":0,"output_tokens":1})");
}

TEST_F(OpenAiStream, ToolTurnCollectsCallsSpreadOverManyChunks) {
  serve(Family::OpenAi)
      .push(ScriptedResponse{
          .chunks = test::split_every(test::load_stream_fixture("openai_tools.sse"), 11)});
  const std::vector<nlohmann::json> messages = {
      {{"role", "system"}, {"content", "sys"}},
      {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", nlohmann::json::array()}}};
  auto turn = run_turn(messages, {tool_definitions()[8]});
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_EQ(turn->text, "Einen Moment.");
  EXPECT_EQ(turn->stop_reason, "tool_calls");
  ASSERT_EQ(turn->tool_calls.size(), 2u);
  EXPECT_EQ(turn->tool_calls[0].id, "call_Xq1");
  EXPECT_EQ(turn->tool_calls[0].name, "save_file");
  EXPECT_EQ(turn->tool_calls[0].arguments,
            nlohmann::json({{"content", "Grüße ✓"}, {"filename", "notes.txt"}}));
  EXPECT_EQ(turn->tool_calls[1].id, "call_Yz2");
  EXPECT_EQ(turn->tool_calls[1].arguments, nlohmann::json::object());
  EXPECT_EQ(turn->input_tokens, 310u);
  EXPECT_EQ(turn->output_tokens, 42u);
  // A turn with tool calls sends its text but no "chat:done" and no usage.
  EXPECT_EQ(event_names(), std::vector<std::string>{"chat:chunk"});

  const auto body = nlohmann::json::parse(server().requests()[0].body);
  EXPECT_EQ(body.at("messages"), nlohmann::json(messages));
  EXPECT_EQ(body.at("tools").dump(),
            R"([{"function":{"description":"Get basic system information: current time, OS, )"
            R"(and architecture.","name":"get_system_info","parameters":{"properties":{},)"
            R"("required":[],"type":"object"}},"type":"function"}])");
}

TEST_F(OpenAiStream, ToolTurnWithoutCallsEndsTheAnswer) {
  serve(Family::OpenAi)
      .push(ScriptedResponse{
          .chunks = {
              test::sse_data(
                  R"({"choices":[{"delta":{"content":"All done"},"finish_reason":"stop"}]})"),
              "data: [DONE]\n\n"}});
  auto turn = run_turn({{{"role", "user"}, {"content", "hi"}}}, {});
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->stop_reason, "end_turn");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"chat:chunk", "chat:done"}));
  EXPECT_EQ(events()[1].payload.at("full_content"), "All done");
  // No tools: the member is left out.
  EXPECT_FALSE(nlohmann::json::parse(server().requests()[0].body).contains("tools"));
}

TEST_F(OpenAiStream, ToolTurnErrorStatusIsLoggedWithItsOwnPrefix) {
  serve(Family::OpenAi).push(ScriptedResponse{.status = 429, .chunks = {"slow down"}});
  auto turn = run_turn({}, {});
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), "API error (429 Too Many Requests): slow down");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].message, "[openai::stream_with_tools] " + turn.error());
}

TEST(OpenAiConverters, ToolCallsAreWrittenForTheAssistantMessage) {
  StreamTurn turn;
  turn.tool_calls = {{"call_1", "save_file", {{"filename", "a.txt"}, {"content", "x"}}},
                     {"call_2", "read_clipboard", nlohmann::json::object()}};
  const auto entry = provider_family(ProviderKind::OpenAiCompatible).assistant_entry(turn);
  EXPECT_EQ(entry.at("content"), nullptr);
  EXPECT_EQ(entry.at("tool_calls").dump(),
            R"([{"function":{"arguments":"{\"content\":\"x\",\"filename\":\"a.txt\"}",)"
            R"("name":"save_file"},"id":"call_1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"read_clipboard"},"id":"call_2",)"
            R"("type":"function"}])");
}

}  // namespace
}  // namespace pv
