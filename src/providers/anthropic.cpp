#include "providers/anthropic.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/json_parse.hpp"

namespace pv::anthropic {
namespace {

constexpr std::string_view kErrorFormat = "Anthropic API error ({}): {}";
constexpr int kMaxTokens = 4096;

std::string endpoint(std::string_view api_base) {
  return fmt::format("{}/messages", api_base);
}

nlohmann::json body_of(std::string_view model, nlohmann::json messages, const std::string& system) {
  nlohmann::json body = {{"max_tokens", kMaxTokens},
                         {"messages", std::move(messages)},
                         {"model", model},
                         {"stream", true}};
  if (!system.empty()) body["system"] = system;
  return body;
}

StreamCall make_call(App& app, HttpClient& http, std::string_view api_key,
                     std::string_view conversation_id, const std::atomic<bool>& cancel,
                     nlohmann::json body, std::string_view log_prefix, std::string_view api_base) {
  StreamCall call;
  call.app = &app;
  call.http = &http;
  call.url = endpoint(api_base);
  call.headers.emplace_back("x-api-key", std::string(api_key));
  call.headers.emplace_back("anthropic-version", "2023-06-01");
  if (!api_key.empty()) call.redact.emplace_back(api_key);
  call.body = std::move(body);
  call.conversation_id = std::string(conversation_id);
  call.cancel = &cancel;
  call.error_format = kErrorFormat;
  call.log_target = kLogTarget;
  call.log_prefix = log_prefix;
  return call;
}

const std::string* text_of(const nlohmann::json* value) {
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

nlohmann::json to_anthropic_tools(const std::vector<ToolDefinition>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tools) {
    out.push_back(
        {{"description", t.description}, {"input_schema", t.parameters}, {"name", t.name}});
  }
  return out;
}

nlohmann::json plain_body(std::string_view model, const std::vector<ChatMessage>& messages) {
  std::string system;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) {
    if (m.role == "system") {
      system = m.content;
    } else {
      out.push_back({{"content", m.content}, {"role", m.role}});
    }
  }
  return body_of(model, std::move(out), system);
}

nlohmann::json tools_body(std::string_view model, const std::vector<nlohmann::json>& messages,
                          const std::vector<ToolDefinition>& tools) {
  std::string system;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) {
    const std::string* role = text_of(member(&m, "role"));
    if (role && *role == "system") {
      if (const std::string* content = text_of(member(&m, "content"))) system = *content;
      continue;
    }
    out.push_back(m);
  }
  nlohmann::json body = body_of(model, std::move(out), system);
  if (!tools.empty()) body["tools"] = to_anthropic_tools(tools);
  return body;
}

StreamReader::StreamReader(bool with_tools, std::function<void(std::string_view)> on_text)
    : with_tools_(with_tools), on_text_(std::move(on_text)) {}

PayloadOutcome StreamReader::handle_payload(std::string_view payload) {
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
      const std::string* id = text_of(member(block, "id"));
      const std::string* name = text_of(member(block, "name"));
      block_id_ = id ? *id : std::string();
      block_name_ = name ? *name : std::string();
      block_input_.clear();
    }
  } else if (*type == "content_block_delta") {
    const auto* delta = member(&value, "delta");
    const std::string* delta_type = text_of(member(delta, "type"));
    if (!with_tools_ || (delta_type && *delta_type == "text_delta")) {
      if (const std::string* text = non_empty_text(member(delta, "text"))) {
        text_ += *text;
        if (on_text_) on_text_(*text);
      }
    } else if (delta_type && *delta_type == "input_json_delta") {
      if (const std::string* json = text_of(member(delta, "partial_json"))) block_input_ += *json;
    }
  } else if (*type == "content_block_stop") {
    if (!with_tools_) return {};
    if (!block_id_.empty()) {
      auto arguments = parse_json(block_input_);
      if (arguments.is_discarded()) arguments = nlohmann::json::object();
      calls_.push_back(
          ToolCall{std::move(block_id_), std::move(block_name_), std::move(arguments)});
    }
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

StreamTurn StreamReader::finish_turn() {
  StreamTurn turn;
  turn.stop_reason = stop_reason_ == "tool_use" || !calls_.empty() ? "tool_use" : "end_turn";
  turn.tool_calls = std::move(calls_);
  calls_.clear();
  turn.text = std::move(text_);
  turn.input_tokens = input_tokens_;
  turn.output_tokens = output_tokens_;
  return turn;
}

Result<std::string> stream(App& app, HttpClient& http, std::string_view api_key,
                           std::string_view model, const std::vector<ChatMessage>& messages,
                           std::string_view conversation_id, const std::atomic<bool>& cancel,
                           std::string_view api_base) {
  StreamCall call = make_call(app, http, api_key, conversation_id, cancel,
                              plain_body(model, messages), "[anthropic::stream] ", api_base);
  return run_plain_stream<StreamReader>(app, call, conversation_id);
}

Result<StreamTurn> stream_with_tools(App& app, HttpClient& http, std::string_view api_key,
                                     std::string_view model,
                                     const std::vector<nlohmann::json>& messages,
                                     std::string_view conversation_id,
                                     const std::vector<ToolDefinition>& tools,
                                     const std::atomic<bool>& cancel, std::string_view api_base) {
  StreamCall call =
      make_call(app, http, api_key, conversation_id, cancel, tools_body(model, messages, tools),
                "[anthropic::stream_with_tools] ", api_base);
  StreamReader reader(true,
                      [&](std::string_view text) { emit_chat_chunk(app, conversation_id, text); });
  auto done = run_stream(call, [&](std::string_view p) { return reader.handle_payload(p); });
  if (!done) return fail(std::move(done.error()));
  StreamTurn turn = reader.finish_turn();
  if (turn.stop_reason == "end_turn") emit_chat_done(app, conversation_id, turn.text);
  return turn;
}

}  // namespace pv::anthropic
