#pragma once
// A protocol family behind one signature. Each family lives in one file, providers/<family>.cpp:
// its request bodies, its stream reader, the shape of a tool turn (the assistant entry and the
// tool results) and its key test. That file defines the family's row of the table in
// provider_family.cpp; the prompt frame, the agent and the key test reach a family only through
// that table, by the provider's `ProviderKind`.
//
// Nothing here knows the App or the page: a stream tells its caller what happens through
// `StreamCallbacks`, and the caller turns that into its events.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "providers/chat_types.hpp"
#include "providers/http_client.hpp"
#include "providers/provider_info.hpp"
#include "providers/stream_transport.hpp"

namespace pv {

using TextSink = std::function<void(std::string_view text)>;

// What a stream reports while it runs. Every member may be empty.
struct StreamCallbacks {
  TextSink on_text;  // each non-empty piece of text, in order
  // The answer ended: a plain answer at its normal end, a tool turn that asked for no tools.
  std::function<void(std::string_view full_text)> on_done;
  // The service answered with an error status or sent an error in its stream; the same text is
  // the request's error. A failure of the connection itself is only returned.
  std::function<void(std::string_view error)> on_error;
};

// One streamed request, apart from its messages.
struct StreamRequest {
  HttpClient& http;
  const ProviderInfo& provider;  // the request goes to its base URL
  std::string_view api_key;      // empty when the provider needs none
  std::string_view model;
  const std::atomic<bool>& cancel;
  StreamCallbacks callbacks;
};

// A family's reading of one response, apart from the transport (tests, fuzzers and benchmarks
// feed it payloads directly).
class StreamReader {
 public:
  StreamReader() = default;
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;
  virtual ~StreamReader() = default;

  virtual PayloadOutcome handle_payload(std::string_view payload) = 0;
  // The turn: its text, stop reason, calls and counts; consumes what the reader collected.
  virtual StreamTurn finish_turn() = 0;
};

// What one agent turn may carry, the same in every family. A turn takes at most
// kMaxToolCallsPerTurn calls and ignores the rest (one log line says so), so a model that asks for
// thousands cannot flood the agent and the page with tool steps. One call's arguments may hold
// kMaxToolArgumentBytes and all calls of the turn together kMaxTurnArgumentBytes; past either the
// turn fails with "Stream error: ...", so pieces appended over many lines cannot grow without
// bound where a single line may not.
inline constexpr std::size_t kMaxToolCallsPerTurn = 128;
inline constexpr std::size_t kMaxToolArgumentBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxTurnArgumentBytes = std::size_t{4} << 20;
// A call's name and id are a few dozen characters; past kMaxToolNameBytes the turn fails with
// "Stream error: ...", so no name or id of megabytes reaches the pages, the log or the next
// request, which repeats them to the model.
inline constexpr std::size_t kMaxToolNameBytes = 256;

// A reader's count of one turn against those bounds.
class ToolCallBudget {
 public:
  // `log_target` and `log_prefix` (e.g. "[anthropic::stream_with_tools] ") name the family in
  // the line that reports ignored calls.
  ToolCallBudget(std::string_view log_target, std::string_view log_prefix)
      : log_target_(log_target), log_prefix_(log_prefix) {}

  // Whether a call may be taken when the turn holds `taken` already; the first refusal of the
  // turn is logged at warning level.
  bool may_take(std::size_t taken);
  // Counts `bytes` more arguments for a call that holds `held` bytes so far: the "Stream error"
  // text when that passes a bound, else nothing.
  std::optional<std::string> add_arguments(std::size_t held, std::size_t bytes);
  // The "Stream error" text when a call's `id` or `name` is longer than kMaxToolNameBytes.
  static std::optional<std::string> check_names(std::string_view id, std::string_view name);

 private:
  std::string_view log_target_;
  std::string_view log_prefix_;
  std::size_t total_ = 0;
  bool refused_ = false;
};

// One family; every member is set.
struct ProviderFamily {
  ProviderKind kind;
  // The request of a plain answer, from the messages exactly as the page sent them: URL, headers,
  // body, the texts to redact, the error text and the log line's target and prefix.
  StreamCall (*plain_request)(const StreamRequest& request,
                              const std::vector<ChatMessage>& messages);
  // The request of one agent turn: the agent's list (entries already in the family's shape) and
  // the tools.
  StreamCall (*tools_request)(const StreamRequest& request,
                              const std::vector<nlohmann::json>& messages,
                              const std::vector<ToolDefinition>& tools);
  // A reader of the family's stream; `with_tools` collects tool calls and the stop reason.
  std::unique_ptr<StreamReader> (*make_reader)(bool with_tools, TextSink on_text);
  // The list entry that repeats a turn with tool calls to the model.
  nlohmann::json (*assistant_entry)(const StreamTurn& turn);
  // Appends the entries that report one call's result (and its screenshot) to the model.
  void (*append_tool_result)(std::vector<nlohmann::json>& list, const ToolCall& call,
                             const ToolResult& result);
  // The API-key test: true when the provider accepts `key`, else the rejection text. Bounded by
  // `timeout` in total; nothing it logs or returns carries the key.
  Result<bool> (*test_key)(const ProviderInfo& provider, const std::string& key,
                           std::chrono::milliseconds timeout);
};

// The row of `kind`.
const ProviderFamily& provider_family(ProviderKind kind);

// The plain answer of the provider's family: text pieces through `on_text`, then `on_done` with
// the whole answer. Gives the turn (its text and token counts), or the error text.
Result<StreamTurn> stream_answer(const StreamRequest& request,
                                 const std::vector<ChatMessage>& messages);

// One agent turn of the provider's family: text pieces through `on_text`, and `on_done` when the
// turn asks for no tools. Gives the turn, or the error text.
Result<StreamTurn> stream_tool_turn(const StreamRequest& request,
                                    const std::vector<nlohmann::json>& messages,
                                    const std::vector<ToolDefinition>& tools);

}  // namespace pv
