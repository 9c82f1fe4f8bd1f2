#include "providers/google.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/json_parse.hpp"
#include "framework/uuid.hpp"

namespace pv::google {
namespace {

constexpr std::string_view kErrorFormat = "Gemini API error ({}): {}";

std::string endpoint(std::string_view api_base, std::string_view model, std::string_view key) {
  // Model and key go in as given, without escaping.
  return fmt::format("{}/models/{}:streamGenerateContent?alt=sse&key={}", api_base, model, key);
}

const std::string* text_of(const nlohmann::json* value) {
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

nlohmann::json text_parts(const std::string& text) {
  return nlohmann::json::array({{{"text", text}}});
}

nlohmann::json body_of(nlohmann::json contents, const std::string* system) {
  nlohmann::json body = {{"contents", std::move(contents)}};
  if (system) body["systemInstruction"] = {{"parts", text_parts(*system)}};
  return body;
}

StreamCall make_call(App& app, HttpClient& http, std::string_view api_key, std::string_view model,
                     std::string_view conversation_id, const std::atomic<bool>& cancel,
                     nlohmann::json body, std::string_view log_prefix, std::string_view api_base) {
  StreamCall call;
  call.app = &app;
  call.http = &http;
  call.url = endpoint(api_base, model, api_key);
  if (!api_key.empty()) call.redact.emplace_back(api_key);
  call.body = std::move(body);
  call.conversation_id = std::string(conversation_id);
  call.cancel = &cancel;
  call.error_format = kErrorFormat;
  call.log_target = kLogTarget;
  call.log_prefix = log_prefix;
  return call;
}

}  // namespace

std::string new_call_id() {
  return "gemini_" + random_uuid_v4();
}

nlohmann::json to_google_function_declarations(const std::vector<ToolDefinition>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tools) {
    out.push_back({{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}});
  }
  return out;
}

nlohmann::json plain_body(const std::vector<ChatMessage>& messages) {
  std::optional<std::string> system;
  nlohmann::json contents = nlohmann::json::array();
  for (const auto& m : messages) {
    if (m.role == "system") {
      system = m.content;
    } else {
      contents.push_back(
          {{"parts", text_parts(m.content)}, {"role", m.role == "assistant" ? "model" : "user"}});
    }
  }
  return body_of(std::move(contents), system ? &*system : nullptr);
}

nlohmann::json tools_body(const std::vector<nlohmann::json>& messages,
                          const std::vector<ToolDefinition>& tools) {
  std::optional<std::string> system;
  nlohmann::json contents = nlohmann::json::array();
  for (const auto& m : messages) {
    const std::string* role = text_of(member(&m, "role"));
    if (role && *role == "system") {
      if (const std::string* content = text_of(member(&m, "content"))) system = *content;
      continue;
    }
    if (role && *role == "function") {
      contents.push_back(m);
      continue;
    }
    const char* wire_role = role && (*role == "model" || *role == "assistant") ? "model" : "user";
    const auto* content = member(&m, "content");
    if (const auto* parts = member(&m, "parts")) {
      contents.push_back({{"parts", *parts}, {"role", wire_role}});
    } else if (const std::string* text = text_of(content)) {
      contents.push_back({{"parts", text_parts(*text)}, {"role", wire_role}});
    } else if (content && content->is_array()) {
      contents.push_back({{"parts", *content}, {"role", wire_role}});
    }
  }
  nlohmann::json body = body_of(std::move(contents), system ? &*system : nullptr);
  if (!tools.empty()) {
    body["tools"] = nlohmann::json::array(
        {{{"function_declarations", to_google_function_declarations(tools)}}});
  }
  return body;
}

StreamReader::StreamReader(bool with_tools, std::function<void(std::string_view)> on_text)
    : with_tools_(with_tools), on_text_(std::move(on_text)) {}

PayloadOutcome StreamReader::handle_payload(std::string_view payload) {
  const auto value = parse_json(payload);
  if (value.is_discarded()) return {};
  const auto* parts = member(member(element(member(&value, "candidates"), 0), "content"), "parts");
  auto add_text = [&](const nlohmann::json* part) {
    if (const std::string* text = non_empty_text(member(part, "text"))) {
      text_ += *text;
      if (on_text_) on_text_(*text);
    }
  };
  if (!with_tools_) {
    add_text(element(parts, 0));
  } else if (parts && parts->is_array()) {
    for (const auto& part : *parts) {
      add_text(&part);
      if (part.is_object() && part.contains("functionCall")) {
        const auto* call = member(&part, "functionCall");
        const std::string* name = text_of(member(call, "name"));
        const auto* args = member(call, "args");
        calls_.push_back(ToolCall{new_call_id(), name ? *name : std::string(),
                                  args ? *args : nlohmann::json::object()});
      }
    }
  }
  if (value.is_object() && value.contains("usageMetadata")) {
    const auto* usage = member(&value, "usageMetadata");
    input_tokens_ = token_count(member(usage, "promptTokenCount"));
    output_tokens_ = token_count(member(usage, "candidatesTokenCount"));
  }
  return {};
}

StreamTurn StreamReader::finish_turn() {
  StreamTurn turn;
  turn.stop_reason = calls_.empty() ? "end_turn" : "tool_calls";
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
  StreamCall call = make_call(app, http, api_key, model, conversation_id, cancel,
                              plain_body(messages), "[google::stream] ", api_base);
  return run_plain_stream<StreamReader>(app, call, conversation_id);
}

Result<StreamTurn> stream_with_tools(App& app, HttpClient& http, std::string_view api_key,
                                     std::string_view model,
                                     const std::vector<nlohmann::json>& messages,
                                     std::string_view conversation_id,
                                     const std::vector<ToolDefinition>& tools,
                                     const std::atomic<bool>& cancel, std::string_view api_base) {
  StreamCall call =
      make_call(app, http, api_key, model, conversation_id, cancel, tools_body(messages, tools),
                "[google::stream_with_tools] ", api_base);
  StreamReader reader(true,
                      [&](std::string_view text) { emit_chat_chunk(app, conversation_id, text); });
  auto done = run_stream(call, [&](std::string_view p) { return reader.handle_payload(p); });
  if (!done) return fail(std::move(done.error()));
  StreamTurn turn = reader.finish_turn();
  if (turn.stop_reason == "end_turn") emit_chat_done(app, conversation_id, turn.text);
  return turn;
}

}  // namespace pv::google
