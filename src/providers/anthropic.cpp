// The Anthropic Messages family: requests go to "{base_url}/messages" with the "x-api-key" and
// "anthropic-version" headers; the key test posts a one-token message to "/v1/messages" of the
// base URL's host.
#include <utility>

#include <fmt/format.h>

#include "framework/json_parse.hpp"
#include "providers/key_probe.hpp"
#include "providers/provider_family.hpp"

namespace pv {
namespace {

constexpr std::string_view kLogTarget = "pimvorra_lib::providers::anthropic";
constexpr std::string_view kErrorFormat = "Anthropic API error ({}): {}";
constexpr std::string_view kApiVersion = "2023-06-01";
constexpr int kMaxTokens = 4096;

// Null for a missing value as well as for one that is not a string, so a chain of member() lookups
// can be passed straight in. The pointer leads into the JSON value and is valid only while that
// value lives unchanged.
const std::string* text_of(const nlohmann::json* value) {
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// --- Requests ------------------------------------------------------------------------------------

nlohmann::json body_of(std::string_view model, nlohmann::json messages, const std::string& system) {
  nlohmann::json body = {{"max_tokens", kMaxTokens},
                         {"messages", std::move(messages)},
                         {"model", model},
                         {"stream", true}};
  // The key is left out, not sent as an empty string, when the conversation has no system text.
  if (!system.empty()) body["system"] = system;
  return body;
}

StreamCall make_call(const StreamRequest& request, nlohmann::json body,
                     std::string_view log_prefix) {
  StreamCall call;
  call.url = fmt::format("{}/messages", request.provider.base_url);
  call.headers.emplace_back("x-api-key", std::string(request.api_key));
  call.headers.emplace_back("anthropic-version", std::string(kApiVersion));
  // The key is listed for redaction only when there is one; its header is sent either way.
  if (!request.api_key.empty()) call.redact.emplace_back(request.api_key);
  call.body = std::move(body);
  call.error_format = kErrorFormat;
  call.log_target = kLogTarget;
  call.log_prefix = log_prefix;
  return call;
}

// Renames the schema field: a tool's `parameters` goes out as `input_schema`, with name and
// description unchanged.
nlohmann::json to_anthropic_tools(const std::vector<ToolDefinition>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tools) {
    out.push_back(
        {{"description", t.description}, {"input_schema", t.parameters}, {"name", t.name}});
  }
  return out;
}

// Only the last system message is sent, as `system`, and not among the messages.
StreamCall plain_request(const StreamRequest& request, const std::vector<ChatMessage>& messages) {
  std::string system;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) {
    if (m.role == "system") {
      // Overwrites instead of joining: with system messages A and then B, only B is sent.
      system = m.content;
    } else {
      out.push_back({{"content", m.content}, {"role", m.role}});
    }
  }
  return make_call(request, body_of(request.model, std::move(out), system), "[anthropic::stream] ");
}

// Works on raw JSON messages, so entries shaped by assistant_entry and append_tool_result pass
// through unchanged. The system text is lifted out as in plain_request.
StreamCall tools_request(const StreamRequest& request, const std::vector<nlohmann::json>& messages,
                         const std::vector<ToolDefinition>& tools) {
  std::string system;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) {
    const std::string* role = text_of(member(&m, "role"));
    if (role && *role == "system") {
      // A system message whose content is not a string leaves the earlier system text standing,
      // but is still dropped from the list.
      if (const std::string* content = text_of(member(&m, "content"))) system = *content;
      continue;
    }
    out.push_back(m);
  }
  nlohmann::json body = body_of(request.model, std::move(out), system);
  if (!tools.empty()) body["tools"] = to_anthropic_tools(tools);
  return make_call(request, std::move(body), "[anthropic::stream_with_tools] ");
}

// --- Stream --------------------------------------------------------------------------------------

class Reader final : public StreamReader {
 public:
  Reader(bool with_tools, TextSink on_text)
      : with_tools_(with_tools),
        on_text_(std::move(on_text)),
        budget_(kLogTarget, "[anthropic::stream_with_tools] ") {}

  // Handles one stream event. State builds up across calls: a tool block opens at
  // content_block_start, gathers its input from deltas and becomes a ToolCall at
  // content_block_stop. Payloads that do not parse, or have no string `type`, change nothing, and
  // neither do unknown types.
  PayloadOutcome handle_payload(std::string_view payload) override {
    const auto value = parse_json(payload);
    if (value.is_discarded()) return {};
    const std::string* type = text_of(member(&value, "type"));
    if (type == nullptr) return {};

    if (*type == "message_start") {
      const auto* message = member(&value, "message");
      if (message && message->is_object() && message->contains("usage")) {
        input_tokens_ = token_count(member(member(message, "usage"), "input_tokens"));
      }
    } else if (*type == "content_block_start") {
      if (!with_tools_) return {};
      const auto* block = member(&value, "content_block");
      const std::string* block_type = text_of(member(block, "type"));
      if (block_type && *block_type == "tool_use") {
        // A block past the bound is read as no tool block at all: its input is not kept.
        const bool taken = budget_.may_take(calls_.size());
        // With the bound reached, id and name stay null, so block_id_ ends up empty and the deltas
        // and stop of this block are passed over. The bound is tested against finished calls, as
        // this one is added only at its stop.
        const std::string* id = taken ? text_of(member(block, "id")) : nullptr;
        const std::string* name = taken ? text_of(member(block, "name")) : nullptr;
        if (auto error = ToolCallBudget::check_names(id ? *id : std::string_view(),
                                                     name ? *name : std::string_view())) {
          return {PayloadAction::Broken, std::move(*error)};
        }
        // A non-empty block_id_ is the mark that a tool block is open; a block that came without
        // an id is therefore ignored too.
        block_id_ = id ? *id : std::string();
        block_name_ = name ? *name : std::string();
        block_input_.clear();
      }
    } else if (*type == "content_block_delta") {
      const auto* delta = member(&value, "delta");
      const std::string* delta_type = text_of(member(delta, "type"));
      // Without tools, a delta of whatever type counts as long as it carries non-empty text; with
      // tools it must be a text_delta.
      if (!with_tools_ || (delta_type && *delta_type == "text_delta")) {
        if (const std::string* text = non_empty_text(member(delta, "text"))) {
          text_ += *text;
          if (on_text_) on_text_(*text);
        }
      } else if (delta_type && *delta_type == "input_json_delta") {
        const std::string* json = text_of(member(delta, "partial_json"));
        if (json && !block_id_.empty()) {
          // Checked with the size held so far and the size of the new piece before appending, so a
          // refused piece is never stored.
          if (auto error = budget_.add_arguments(block_input_.size(), json->size())) {
            return {PayloadAction::Broken, std::move(*error)};
          }
          block_input_ += *json;
        }
      }
    } else if (*type == "content_block_stop") {
      if (!with_tools_) return {};
      if (!block_id_.empty()) {
        // The pieces are fragments of one JSON text, such as {"city": and "Oslo"}, so they can be
        // parsed only once joined. Input that does not parse becomes an empty object, and the call
        // is still reported.
        auto arguments = parse_json(block_input_);
        if (arguments.is_discarded()) arguments = nlohmann::json::object();
        calls_.push_back(
            ToolCall{std::move(block_id_), std::move(block_name_), std::move(arguments)});
      }
      // Cleared for text blocks too, and after the moves above, which leave the strings in an
      // unspecified state. A leftover id would make later deltas look like tool input.
      block_id_.clear();
      block_name_.clear();
      block_input_.clear();
    } else if (*type == "message_delta") {
      if (with_tools_) {
        if (const std::string* reason = text_of(member(member(&value, "delta"), "stop_reason"))) {
          stop_reason_ = *reason;
        }
      }
      if (value.is_object() && value.contains("usage")) {
        // Assigned, not added, because the API reports a running total: 12 followed by 40 means 40
        // tokens, not 52.
        output_tokens_ = token_count(member(member(&value, "usage"), "output_tokens"));
      }
    } else if (*type == "message_stop") {
      return {PayloadAction::End, {}};
    } else if (*type == "error") {
      const std::string* message = text_of(member(member(&value, "error"), "message"));
      return {PayloadAction::Fail, message ? *message : std::string("Unknown Anthropic error")};
    }
    return {};
  }

  // Hands over the collected text and calls by moving them out, so it is meant to be called once,
  // at the end. A tool block that never got its stop event is not among the calls.
  StreamTurn finish_turn() override {
    StreamTurn turn;
    // The condition is the whole `||` expression. A stop reason of max_tokens gives "end_turn"
    // with no calls, but "tool_use" once a call was finished. Without tools both parts are false.
    turn.stop_reason = stop_reason_ == "tool_use" || !calls_.empty() ? "tool_use" : "end_turn";
    turn.tool_calls = std::move(calls_);
    calls_.clear();
    turn.text = std::move(text_);
    turn.input_tokens = input_tokens_;
    turn.output_tokens = output_tokens_;
    return turn;
  }

 private:
  bool with_tools_;
  TextSink on_text_;
  std::string text_;
  std::uint32_t input_tokens_ = 0;
  std::uint32_t output_tokens_ = 0;
  std::string stop_reason_;
  // The tool block now open, if there is one; these three are set and cleared together.
  std::string block_id_;
  std::string block_name_;
  std::string block_input_;
  std::vector<ToolCall> calls_;
  ToolCallBudget budget_;
};

std::unique_ptr<StreamReader> make_reader(bool with_tools, TextSink on_text) {
  return std::make_unique<Reader>(with_tools, std::move(on_text));
}

// --- Tool turn -----------------------------------------------------------------------------------

nlohmann::json assistant_entry(const StreamTurn& turn) {
  auto content = nlohmann::json::array();
  if (!turn.text.empty()) content.push_back({{"type", "text"}, {"text", turn.text}});
  for (const auto& call : turn.tool_calls) {
    content.push_back(
        {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.arguments}});
  }
  return {{"role", "assistant"}, {"content", std::move(content)}};
}

// A result travels as a user message and is matched to its call by tool_use_id alone, so the
// ToolCall is not needed here. Each call appends one message.
void append_tool_result(std::vector<nlohmann::json>& list, const ToolCall& /*call*/,
                        const ToolResult& result) {
  auto content = nlohmann::json::array({{{"type", "tool_result"},
                                         {"tool_use_id", result.tool_call_id},
                                         {"content", result.content}}});
  // The image must already be base64 text of a JPEG: it is labelled so and nothing is converted
  // here. It follows the tool_result block in the same message.
  if (result.image) {
    content.push_back(
        {{"type", "image"},
         {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", *result.image}}}});
    content.push_back({{"type", "text"}, {"text", "Here is the captured screenshot. Analyze it."}});
  }
  list.push_back({{"role", "user"}, {"content", std::move(content)}});
}

// --- Key test ------------------------------------------------------------------------------------

Result<bool> test_key(const ProviderInfo& provider, const std::string& key,
                      std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.url = key_probe::api_origin(provider) + "/v1/messages";
  request.headers = {{"Content-Type", "application/json"},
                     {"x-api-key", key},
                     {"anthropic-version", std::string(kApiVersion)}};
  // nlohmann::json keeps object keys in byte order, and dump() writes compact text.
  nlohmann::json body;
  body["max_tokens"] = 1;
  body["messages"] = nlohmann::json::array({{{"content", "hi"}, {"role", "user"}}});
  body["model"] = "claude-3-haiku-20240307";
  request.body = body.dump();
  request.redact = {key};
  // 429 (rate limited) and 400 naming the model both prove the key was accepted; 400 needs its
  // body, so only the statuses below are decided without reading it.
  auto decided_without_body = [](long status) {
    return key_probe::is_2xx(status) || status == 429;
  };
  // The same predicate tells send when the body can be skipped and then settles the result below,
  // so the body is looked at only for the other statuses.
  auto sent = key_probe::send(request, timeout, "Connection failed: ", decided_without_body);
  if (!sent) return fail(sent.error());
  if (decided_without_body(sent->status)) return true;
  // For example, a 400 complaining about the model name passes, while a 400 without that word, or
  // a 401, goes on to reject.
  if (sent->status == 400 && key_probe::raw_body(*sent).find("model") != std::string_view::npos) {
    return true;
  }
  return key_probe::reject(*sent, key, kLogTarget, "[anthropic::test] ");
}

}  // namespace

// A const at namespace scope has internal linkage by default; `extern` lets other source files
// link to this table, through which the functions above are reached.
extern const ProviderFamily kAnthropicFamily{
    .kind = ProviderKind::Anthropic,
    .plain_request = plain_request,
    .tools_request = tools_request,
    .make_reader = make_reader,
    .assistant_entry = assistant_entry,
    .append_tool_result = append_tool_result,
    .test_key = test_key,
};

}  // namespace pv
