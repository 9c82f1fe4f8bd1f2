// What one agent turn may carry, in each family against its loopback server: at most 128 tool
// calls (the rest ignored, with one log line), at most 1 MiB of arguments per call and 4 MiB in
// all, names and ids of at most 256 bytes; past an argument or name bound the turn fails with a
// "Stream error" and sends no error event.
#include <gtest/gtest.h>

#include "commands/chat_stream.hpp"
#include "providers/provider_family.hpp"
#include "stream_fixture.hpp"

namespace pv {
namespace {

using nlohmann::json;
using test::Family;
using test::ScriptedResponse;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One call as the model streams it: its arguments' JSON text in pieces.
struct StreamedCall {
  std::string id;
  std::vector<std::string> argument_pieces;
  std::string name = "get_system_info";
};

// The call at an index, made as the server comes to write it, so a turn of thousands of calls or
// megabytes of arguments is never held whole.
using CallSource = std::function<StreamedCall(std::size_t index)>;

ScriptedResponse tool_turn(Family family, std::size_t count, CallSource source) {
  // The pieces of the turn: per call its start, its argument pieces, its end; then the turn's end.
  struct Cursor {
    std::size_t call = 0;
    std::size_t piece = 0;  // 0: the call's start, then 1 + each argument piece
    std::optional<StreamedCall> current;
    bool ended = false;
  };
  auto cursor = std::make_shared<Cursor>();
  ScriptedResponse response;
  response.generate = [family, count, source = std::move(source), cursor](std::size_t,
                                                                          std::string& out) {
    Cursor& c = *cursor;
    if (c.ended) return false;
    if (c.call == count) {
      c.ended = true;
      switch (family) {
        case Family::OpenAi:
          out = test::sse_data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") +
                "data: [DONE]\n\n";
          break;
        case Family::Anthropic:
          out = test::sse_data(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") +
                test::sse_data(R"({"type":"message_stop"})");
          break;
        case Family::Gemini:
          out = test::sse_data(R"({"usageMetadata":{"promptTokenCount":1}})");
          break;
      }
      return true;
    }
    if (!c.current) c.current = source(c.call);
    const StreamedCall& call = *c.current;
    const std::size_t pieces = call.argument_pieces.size();
    switch (family) {
      case Family::OpenAi: {
        json piece = {{"index", c.call}};
        if (c.piece == 0) {
          piece["id"] = call.id;
          piece["function"] = {{"name", call.name}};
        } else {
          piece["function"] = {{"arguments", call.argument_pieces[c.piece - 1]}};
        }
        out = test::sse_data(json{{"choices", {{{"delta", {{"tool_calls", {piece}}}}}}}}.dump());
        ++c.piece;
        break;
      }
      case Family::Anthropic: {
        if (c.piece == 0) {
          out = test::sse_data(
              json{{"type", "content_block_start"},
                   {"content_block", {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}}}}
                  .dump());
        } else if (c.piece <= pieces) {
          out = test::sse_data(json{
              {"type", "content_block_delta"},
              {"delta",
               {{"type", "input_json_delta"}, {"partial_json", call.argument_pieces[c.piece - 1]}}}}
                                   .dump());
        } else {
          out = test::sse_data(R"({"type":"content_block_stop"})");
        }
        ++c.piece;
        break;
      }
      case Family::Gemini: {
        // The service sends a call whole, its arguments as a JSON value.
        std::string text;
        for (const auto& p : call.argument_pieces) text += p;
        out = test::sse_data(json{
            {"candidates",
             {{{"content",
                {{"parts",
                  {{{"functionCall", {{"name", call.name}, {"args", json::parse(text)}}}}}}}}}}}}
                                 .dump());
        c.piece = pieces + 2;
        break;
      }
    }
    if (c.piece >= pieces + (family == Family::OpenAi ? 1 : 2)) {
      ++c.call;
      c.piece = 0;
      c.current.reset();
    }
    return true;
  };
  return response;
}

// Arguments `{"t":"xx…"}` of exactly `bytes` bytes of JSON text, in pieces of 64 KiB.
std::vector<std::string> arguments_of(std::size_t bytes) {
  const std::string text = R"({"t":")" + std::string(bytes - 8, 'x') + R"("})";
  return test::split_every(text, 64 * 1024);
}

ProviderKind kind_of(Family family) {
  switch (family) {
    case Family::OpenAi:
      return ProviderKind::OpenAiCompatible;
    case Family::Anthropic:
      return ProviderKind::Anthropic;
    case Family::Gemini:
      return ProviderKind::Google;
  }
  return ProviderKind::OpenAiCompatible;
}

class ToolTurnBounds : public test::StreamFixture, public ::testing::WithParamInterface<Family> {
 protected:
  Result<StreamTurn> run_turn(ScriptedResponse response) {
    serve(GetParam()).push(std::move(response));
    return stream_agent_turn(app(), http(),
                             test::provider_at(kind_of(GetParam()), server().base_url()),
                             "sk-test-1234567890", "model-1",
                             {json{{"role", "user"}, {"content", "go"}}}, "conv-1", {}, cancel_);
  }
  std::vector<test::LogRecord> logs_at(log::Level level) const {
    std::vector<test::LogRecord> out;
    for (const auto& r : logs()) {
      if (r.level == level) out.push_back(r);
    }
    return out;
  }
};

TEST_P(ToolTurnBounds, ATurnTakesTheFirst128CallsOfThousandsAndSaysSoOnce) {
  auto turn = run_turn(tool_turn(GetParam(), 2000, [](std::size_t i) {
    return StreamedCall{"call_" + std::to_string(i), {json{{"n", i}}.dump()}};
  }));
  ASSERT_TRUE(turn) << turn.error();
  EXPECT_TRUE(turn->wants_tools());
  ASSERT_EQ(turn->tool_calls.size(), kMaxToolCallsPerTurn);
  for (std::size_t i = 0; i < turn->tool_calls.size(); ++i) {
    EXPECT_EQ(turn->tool_calls[i].arguments, json({{"n", i}}));
  }
  const auto warnings = logs_at(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target,
            std::string("pimvorra_lib::providers::") + test::provider_of(GetParam()));
  EXPECT_NE(warnings[0].message.find("more than 128 tool calls in one turn"), std::string::npos)
      << warnings[0].message;
}

TEST_P(ToolTurnBounds, ArgumentsPastTheirBoundsFailTheTurnWithAStreamError) {
  const std::string per_call = "Stream error: the arguments of a tool call are longer than 1 MiB";
  const std::string per_turn =
      "Stream error: the tool calls of one turn carry more than 4 MiB of arguments";
  struct Case {
    const char* name;
    std::size_t calls;
    std::size_t bytes_each;
    std::string error;  // empty: the turn succeeds
  } cases[] = {
      {"at both bounds", 4, kMiB, ""},
      {"one byte past a call's bound", 1, kMiB + 1, per_call},
      // 40 pieces of 8 MiB once grew the process by more than a gigabyte.
      {"eight MiB in one call", 1, 8 * kMiB, per_call},
      {"one call more than the turn's bound", 5, kMiB, per_turn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t events_before = events().size();
    auto turn = run_turn(tool_turn(GetParam(), c.calls, [&](std::size_t i) {
      return StreamedCall{"call_" + std::to_string(i), arguments_of(c.bytes_each)};
    }));
    if (c.error.empty()) {
      ASSERT_TRUE(turn) << turn.error();
      ASSERT_EQ(turn->tool_calls.size(), c.calls);
      EXPECT_EQ(turn->tool_calls.back().arguments.at("t").get_ref<const std::string&>().size(),
                c.bytes_each - 8);
      continue;
    }
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error(), c.error);
    // Like a broken connection: said in the answer and the log, no error event.
    for (std::size_t i = events_before; i < events().size(); ++i) {
      EXPECT_NE(events()[i].name, "chat:error");
    }
    const auto errors = logs_at(log::Level::Error);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().message.find(c.error), std::string::npos) << errors.back().message;
  }
}

TEST_P(ToolTurnBounds, NamesAndIdsPastTheirBoundFailTheTurnWithAStreamError) {
  const std::string long_name = "Stream error: the name of a tool call is longer than 256 bytes";
  const std::string long_id = "Stream error: the id of a tool call is longer than 256 bytes";
  // Gemini makes its own ids: only the name comes from the service.
  const bool ids_from_service = GetParam() != Family::Gemini;
  struct Case {
    const char* name;
    std::size_t calls;
    std::string id;
    std::string tool_name;
    std::string error;  // empty: the turn succeeds
  } cases[] = {
      {"both at the bound", 3, std::string(256, 'i'), std::string(256, 'n'), ""},
      {"a name one byte past it", 1, "call_1", std::string(257, 'n'), long_name},
      // 128 names of a megabyte took the driver past a gigabyte, and the next request repeated
      // them all to the service.
      {"128 names of a megabyte", 128, "call_1", std::string(kMiB, 'n'), long_name},
      {"an id one byte past it", 1, std::string(257, 'i'), "get_system_info",
       ids_from_service ? long_id : ""},
      {"128 ids of a megabyte", 128, std::string(kMiB, 'i'), "get_system_info",
       ids_from_service ? long_id : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t events_before = events().size();
    auto turn = run_turn(tool_turn(GetParam(), c.calls, [&](std::size_t i) {
      return StreamedCall{c.id, {json{{"n", i}}.dump()}, c.tool_name};
    }));
    if (c.error.empty()) {
      ASSERT_TRUE(turn) << turn.error().substr(0, 200);
      ASSERT_EQ(turn->tool_calls.size(), c.calls);
      EXPECT_EQ(turn->tool_calls.back().name, c.tool_name);
      if (ids_from_service) {
        EXPECT_EQ(turn->tool_calls.back().id, c.id);
      }
      continue;
    }
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error(), c.error);
    std::size_t event_bytes = 0;
    for (std::size_t i = events_before; i < events().size(); ++i) {
      EXPECT_NE(events()[i].name, "chat:error");
      event_bytes += events()[i].payload.dump().size();
    }
    EXPECT_LT(event_bytes, 4096u);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ToolTurnBounds,
                         ::testing::Values(Family::OpenAi, Family::Anthropic, Family::Gemini),
                         [](const auto& info) {
                           return std::string(test::provider_of(info.param));
                         });

}  // namespace
}  // namespace pv
