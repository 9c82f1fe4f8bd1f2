// The payload rules of the three families, fed payload by payload without a server.
#include <gtest/gtest.h>

#include "providers/provider_family.hpp"

namespace pv {
namespace {

using nlohmann::json;

constexpr auto kOpenAi = ProviderKind::OpenAiCompatible;
constexpr auto kAnthropic = ProviderKind::Anthropic;
constexpr auto kGemini = ProviderKind::Google;

// What one run of a reader leaves behind. The vector of texts is shared with the callback inside
// the reader, so moving a Fed out of feed() leaves that callback writing to the same vector that
// pieces() reads.
struct Fed {
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<StreamReader> reader;
  // Stays Continue when there are no payloads, and also when the stream ran out without a payload
  // that ended it.
  PayloadAction last = PayloadAction::Continue;
  std::string error;
  const std::vector<std::string>& pieces() const { return *texts; }
};

// Builds the reader through the family table and hands it the payloads in order. The reader is
// returned still alive, so a test calls finish_turn() itself, also after a stream that had no end
// marker.
Fed feed(ProviderKind kind, bool with_tools, const std::vector<std::string>& payloads) {
  auto texts = std::make_shared<std::vector<std::string>>();
  // The lambda takes its own copy of the shared pointer, since the reader that keeps the lambda
  // outlives this function. Capturing a local by reference would leave it dangling.
  Fed fed{texts,
          provider_family(kind).make_reader(
              with_tools, [texts](std::string_view t) { texts->emplace_back(t); }),
          PayloadAction::Continue,
          {}};
  for (const auto& p : payloads) {
    // Action and error are overwritten for each payload, so Fed holds those of the last payload
    // the reader was given.
    auto outcome = fed.reader->handle_payload(p);
    fed.last = outcome.action;
    fed.error = outcome.error;
    // Payloads after the first outcome other than Continue are never offered to the reader. Tests
    // put text after an end marker to show that the marker itself stopped the run.
    if (outcome.action != PayloadAction::Continue) break;
  }
  return fed;
}

// --- OpenAI-compatible -------------------------------------------------------------------------

std::string tool_piece(const std::string& inner) {
  // The inner text is spliced into the tool_calls array as it stands, so it may hold several
  // objects separated by commas, which then arrive in one chunk.
  return R"({"choices":[{"delta":{"tool_calls":[)" + inner + "]}}]}";
}

struct OpenAiTurnCase {
  const char* name;
  std::vector<std::string> payloads;
  const char* stop_reason;
  json calls;  // [[id, name, arguments], ...]
};

class OpenAiTurnRules : public ::testing::TestWithParam<OpenAiTurnCase> {};

// No case sends [DONE], so the turn has to be complete from the payloads alone.
TEST_P(OpenAiTurnRules, StopReasonAndCalls) {
  auto fed = feed(kOpenAi, true, GetParam().payloads);
  const StreamTurn turn = fed.reader->finish_turn();
  EXPECT_EQ(turn.stop_reason, GetParam().stop_reason);
  // Starts as an empty array because a default json is null, which would not equal the
  // json::array() of the cases without calls.
  json calls = json::array();
  for (const auto& c : turn.tool_calls) calls.push_back({c.id, c.name, c.arguments});
  EXPECT_EQ(calls, GetParam().calls);
}

// The stop reason follows the pieces seen, not the calls that survive: a piece without id and one
// without name are both dropped, yet the turn still ends with "tool_calls", and a finish reason of
// "length" gives way to a call. Pieces with the same index merge: "old" with name "n", then "new"
// with "[1]", give ["new","n",[1]], so arguments need not be an object. Index -3 and index "2"
// both count as 0, so the second piece supplies arguments to call "a". Missing or cut arguments
// become {}, and an unused slot 0 yields no call.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAiTurnRules,
    ::testing::Values(
        OpenAiTurnCase{"text_only",
                       {R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})"},
                       "end_turn",
                       json::array()},
        OpenAiTurnCase{"finish_tool_calls_without_pieces",
                       {R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"},
                       "tool_calls",
                       json::array()},
        OpenAiTurnCase{
            "index_1_before_0",
            {tool_piece(R"({"index":1,"id":"b","function":{"name":"n","arguments":"{}"}})")},
            "tool_calls",
            json::parse(R"([["b","n",{}]])")},
        OpenAiTurnCase{
            "cut_arguments",
            {tool_piece(R"({"index":0,"id":"a","function":{"name":"n","arguments":"{"}})")},
            "tool_calls",
            json::parse(R"([["a","n",{}]])")},
        OpenAiTurnCase{"no_id_or_no_name_dropped",
                       {tool_piece(R"({"index":0,"function":{"name":"n"}},{"index":1,"id":"x"})")},
                       "tool_calls",
                       json::array()},
        OpenAiTurnCase{"later_id_replaces_earlier",
                       {tool_piece(R"({"index":0,"id":"old","function":{"name":"n"}})"),
                        tool_piece(R"({"index":0,"id":"new","function":{"arguments":"[1]"}})")},
                       "tool_calls",
                       json::parse(R"([["new","n",[1]]])")},
        OpenAiTurnCase{
            "negative_or_text_index_is_0",
            {tool_piece(
                R"({"index":-3,"id":"a","function":{"name":"n"}},{"index":"2","function":{"arguments":"{}"}})")},
            "tool_calls",
            json::parse(R"([["a","n",{}]])")},
        // An absurd index is ignored instead of growing the list to it.
        OpenAiTurnCase{"huge_index_ignored",
                       {tool_piece(R"({"index":4000000000,"id":"a","function":{"name":"n"}})")},
                       "end_turn",
                       json::array()},
        OpenAiTurnCase{"other_finish_reason_with_call",
                       {tool_piece(R"({"index":0,"id":"a","function":{"name":"n"}})"),
                        R"({"choices":[{"delta":{},"finish_reason":"length"}]})"},
                       "tool_calls",
                       json::parse(R"([["a","n",{}]])")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenAiReader, UsageRulesAndDoneMarker) {
  // The fourth payload sets the final counts, 9 and 10. "[DONE]" is not JSON but the end marker,
  // and feed() stops there, so the sixth payload is not read.
  auto fed = feed(kOpenAi, false,
                  {R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":6}})",
                   R"({"choices":[{"delta":{"content":""}}],"usage":null})",
                   R"({"usage":{"prompt_tokens":7.0,"completion_tokens":"8"}})",
                   R"({"usage":{"prompt_tokens":9,"completion_tokens":10}})", "[DONE]",
                   R"({"choices":[{"delta":{"content":"after done"}}]})"});
  EXPECT_EQ(fed.last, PayloadAction::End);
  // Counts are replaced, not added; fractional and text counts read as 0.
  EXPECT_EQ(fed.reader->finish_turn().input_tokens, 9u);
  // Asking for the turn a second time still gives the counts; finish_turn() does not clear them.
  EXPECT_EQ(fed.reader->finish_turn().output_tokens, 10u);
  // Empty content must not reach the text callback, not even as an empty piece.
  EXPECT_TRUE(fed.pieces().empty());

  // Here an explicit null usage comes last and resets the earlier 9 and 10 to 0, where a chunk
  // without the usage key would have nothing to replace them with.
  auto nulled =
      feed(kOpenAi, false,
           {R"({"usage":{"prompt_tokens":9,"completion_tokens":10}})", R"({"usage":null})"});
  EXPECT_EQ(nulled.reader->finish_turn().input_tokens, 0u);
  EXPECT_EQ(nulled.reader->finish_turn().output_tokens, 0u);
}

// --- Anthropic ---------------------------------------------------------------------------------

TEST(AnthropicReader, PlainStreamTakesAnyDeltaText) {
  // Without tools the delta's own type is ignored: a thinking_delta carrying "A" is passed on as
  // text. The empty text gives no piece, the ping and the object without a type are passed over,
  // and message_stop ends the run before "late".
  auto fed = feed(kAnthropic, false,
                  {R"({"type":"content_block_delta","delta":{"type":"thinking_delta","text":"A"}})",
                   R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
                   R"({"type":"ping"})", R"({"no":"type"})", R"({"type":"message_stop"})",
                   R"({"type":"content_block_delta","delta":{"text":"late"}})"});
  EXPECT_EQ(fed.pieces(), std::vector<std::string>{"A"});
  EXPECT_EQ(fed.last, PayloadAction::End);
}

struct AnthropicTurnCase {
  const char* name;
  std::vector<std::string> payloads;
  const char* stop_reason;
  json calls;
};

class AnthropicTurnRules : public ::testing::TestWithParam<AnthropicTurnCase> {};

// The same comparison as for the OpenAI-compatible reader, but the calls here come from content
// blocks, and the stop reason for them is "tool_use".
TEST_P(AnthropicTurnRules, StopReasonAndCalls) {
  auto fed = feed(kAnthropic, true, GetParam().payloads);
  const StreamTurn turn = fed.reader->finish_turn();
  EXPECT_EQ(turn.stop_reason, GetParam().stop_reason);
  json calls = json::array();
  for (const auto& c : turn.tool_calls) calls.push_back({c.id, c.name, c.arguments});
  EXPECT_EQ(calls, GetParam().calls);
}

// Opens a tool block without any input. Followed directly by kStop it makes a finished call with
// {} as arguments.
const std::string kToolStart =
    R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t1","name":"open_app"}})";
// Finishes the block that is open. Only this turns a tool block into a call; after a text block it
// adds nothing.
const std::string kStop = R"({"type":"content_block_stop"})";

// A finished call outweighs the reported reason, so "max_tokens" becomes "tool_use", while a block
// that never stops leaves no call and the reason "end_turn". A missing name is kept as an empty
// string, where the OpenAI-compatible reader drops the call. Input pieces are joined before
// parsing: {"a": and 1} are each broken alone but give {"a":1} together. Input that is still
// broken at the stop becomes {}.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnthropicTurnRules,
    ::testing::Values(
        AnthropicTurnCase{
            "max_tokens_with_a_finished_call",
            {kToolStart, kStop, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"},
            "tool_use",
            json::parse(R"([["t1","open_app",{}]])")},
        AnthropicTurnCase{"tool_use_reason_without_calls",
                          {R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"},
                          "tool_use",
                          json::array()},
        AnthropicTurnCase{"block_never_stopped", {kToolStart}, "end_turn", json::array()},
        AnthropicTurnCase{
            "text_block_stop_adds_nothing",
            {R"({"type":"content_block_start","content_block":{"type":"text"}})", kStop},
            "end_turn",
            json::array()},
        AnthropicTurnCase{
            "start_without_name",
            {R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"t2"}})",
             R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
             R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"1}"}})",
             kStop},
            "tool_use",
            json::parse(R"([["t2","",{"a":1}]])")},
        AnthropicTurnCase{
            "broken_input_is_empty_object",
            {kToolStart,
             R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a"}})",
             kStop},
            "tool_use",
            json::parse(R"([["t1","open_app",{}]])")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnthropicReader, TokenCountsFromStartAndDelta) {
  // The output count is replaced by each message_delta: adding -1 and 12 would give 11, not the 12
  // expected below.
  auto fed = feed(kAnthropic, true,
                  {R"({"type":"message_start","message":{"usage":{"input_tokens":4294967296}}})",
                   R"({"type":"message_delta","usage":{"output_tokens":-1}})",
                   R"({"type":"message_delta","usage":{"output_tokens":12}})"});
  EXPECT_EQ(fed.reader->finish_turn().input_tokens, 0u);  // low 32 bits of 2^32
  EXPECT_EQ(fed.reader->finish_turn().output_tokens, 12u);
}

// --- Gemini ------------------------------------------------------------------------------------

TEST(GeminiReader, TurnReadsEveryPartAndMakesACallPerFunctionCall) {
  // The four parts give two texts and three calls, since the first part holds both a text and a
  // call. The presence of the functionCall key is what counts, so the part where it is null makes
  // a call too. The final payload with an error object changes neither texts, calls nor counts.
  auto fed = feed(
      kGemini, true,
      {R"({"candidates":[{"content":{"parts":[{"text":"a","functionCall":{"name":"open_app","args":{"app_name":"x"}}},{"functionCall":{"args":null}},{"functionCall":null},{"text":"b"}]}}]})",
       R"({"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":4}})",
       R"({"error":{"code":500,"message":"in-stream error objects are not recognised"}})"});
  EXPECT_EQ(fed.pieces(), (std::vector<std::string>{"a", "b"}));
  const StreamTurn turn = fed.reader->finish_turn();
  // No payload names a finish reason; the calls alone decide this value.
  EXPECT_EQ(turn.stop_reason, "tool_calls");
  ASSERT_EQ(turn.tool_calls.size(), 3u);
  EXPECT_EQ(turn.tool_calls[0].name, "open_app");
  EXPECT_EQ(turn.tool_calls[0].arguments, json({{"app_name", "x"}}));
  // A call without a name is kept with an empty one, to be told apart from a dropped call by the
  // size check above.
  EXPECT_EQ(turn.tool_calls[1].name, "");
  EXPECT_TRUE(turn.tool_calls[1].arguments.is_null());  // an explicit null stays null
  // The null functionCall has no args key at all, which reads as an empty object, unlike the
  // explicit null before it.
  EXPECT_EQ(turn.tool_calls[2].arguments, json::object());
  EXPECT_EQ(turn.input_tokens, 3u);
  EXPECT_EQ(turn.output_tokens, 4u);
}

TEST(GeminiReader, PlainStreamReadsOnlyTheFirstPart) {
  // Only the first part of the first candidate is read: "two" and the second candidate's "3" are
  // lost. The function call in the next payload gives neither text nor a call, because the reader
  // was made without tools.
  auto fed = feed(
      kGemini, false,
      {R"({"candidates":[{"content":{"parts":[{"text":"one"},{"text":"two"}]}},{"content":{"parts":[{"text":"3"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"n"}}]}}]})"});
  EXPECT_EQ(fed.pieces(), std::vector<std::string>{"one"});
  EXPECT_EQ(fed.reader->finish_turn().tool_calls.size(), 0u);
}

// --- All three --------------------------------------------------------------------------------

// Arguments nested deeper than any real call are arguments that do not parse: an empty object
// for the two families that stream them as text. Gemini sends them inside the chunk, which then
// does not parse and is skipped like any other broken chunk.
TEST(StreamReaders, DeeplyNestedToolArgumentsCountAsUnparsable) {
  // Balanced brackets, so only the depth can make the text unparsable: deep(2) is [[]].
  const auto deep = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // 127 and 128 lie on either side of the limit: with the object around them they make 128 levels,
  // which parse, and 129, which do not. The 100,000 levels check that very deep input is refused
  // without exhausting the stack.
  for (std::size_t depth : {std::size_t{127}, std::size_t{128}, std::size_t{100'000}}) {
    SCOPED_TRACE(depth);
    const bool kept = depth < 128;  // the object around the array is one level more
    const std::string args = R"({"a":)" + deep(depth) + "}";
    const json escaped = args;  // as the text of a JSON string

    // dump() writes the arguments as a quoted, escaped JSON string. The chunk itself therefore
    // stays shallow and parses at every depth, and only the later parse of the joined arguments
    // meets the nesting.
    auto openai = feed(kOpenAi, true,
                       {tool_piece(R"({"index":0,"id":"c","function":{"name":"n","arguments":)" +
                                   escaped.dump() + "}}")});
    auto anthropic = feed(
        kAnthropic, true,
        {kToolStart,
         R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":)" +
             escaped.dump() + "}}",
         kStop});
    for (auto turn : {openai.reader->finish_turn(), anthropic.reader->finish_turn()}) {
      // The call survives even when its arguments are refused; only the arguments fall back to {}.
      ASSERT_EQ(turn.tool_calls.size(), 1u);
      const auto& arguments = turn.tool_calls[0].arguments;
      EXPECT_EQ(arguments.is_object() && arguments.contains("a"), kept);
      if (!kept) {
        EXPECT_EQ(arguments, json::object());
      }
      const json copy = arguments;  // a copy and a dump of what was kept stay within the stack
      EXPECT_FALSE(copy.dump().empty());
    }

    // The chunk wraps the arguments in seven more levels.
    auto gemini =
        feed(kGemini, true,
             {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"n","args":{"a":)" +
              deep(depth - 7) + "}}}]}}]}"});
    // At depth 127 the chunk has 7 wrapping levels, the args object and 120 arrays, 128 in all,
    // and the call is kept. At 128 it has 129 levels, so the whole chunk is skipped and no call
    // remains, not even one with empty arguments.
    EXPECT_EQ(gemini.reader->finish_turn().tool_calls.size(), kept ? 1u : 0u);
  }
}

}  // namespace
}  // namespace pv
