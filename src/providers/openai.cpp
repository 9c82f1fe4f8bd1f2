#include "providers/openai.hpp"

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/json_parse.hpp"

namespace pv::openai {
namespace {

constexpr std::string_view kErrorFormat = "API error ({}): {}";

nlohmann::json base_body(std::string_view model, nlohmann::json messages) {
  return {{"messages", std::move(messages)},
          {"model", model},
          {"stream", true},
          {"stream_options", {{"include_usage", true}}}};
}

StreamCall make_call(App& app, HttpClient& http, std::string_view base_url,
                     std::string_view api_key, std::string_view conversation_id,
                     const std::atomic<bool>& cancel, nlohmann::json body,
                     std::string_view log_prefix) {
  StreamCall call;
  call.app = &app;
  call.http = &http;
  call.url = fmt::format("{}/chat/completions", base_url);
  if (!api_key.empty()) {
    call.headers.emplace_back("Authorization", fmt::format("Bearer {}", api_key));
    call.redact.emplace_back(api_key);
  }
  call.body = std::move(body);
  call.conversation_id = std::string(conversation_id);
  call.cancel = &cancel;
  call.error_format = kErrorFormat;
  call.log_target = kLogTarget;
  call.log_prefix = log_prefix;
  return call;
}

}  // namespace

nlohmann::json to_openai_messages(const std::vector<ChatMessage>& messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) out.push_back({{"content", m.content}, {"role", m.role}});
  return out;
}

nlohmann::json to_openai_tools(const std::vector<ToolDefinition>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tools) {
    out.push_back(
        {{"function",
          {{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}}},
         {"type", "function"}});
  }
  return out;
}

nlohmann::json to_openai_tool_calls(const std::vector<ToolCall>& calls) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : calls) {
    out.push_back({{"function",
                    {{"arguments",
                      c.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
                     {"name", c.name}}},
                   {"id", c.id},
                   {"type", "function"}});
  }
  return out;
}

std::optional<ToolCall> finish_partial_tool_call(PartialToolCall partial) {
  if (partial.id.empty() || partial.name.empty()) return std::nullopt;
  auto arguments = parse_json(partial.arguments);
  if (arguments.is_discarded()) arguments = nlohmann::json::object();
  return ToolCall{std::move(partial.id), std::move(partial.name), std::move(arguments)};
}

std::vector<ToolCall> collect_tool_calls(std::vector<PartialToolCall> partials) {
  std::vector<ToolCall> calls;
  for (auto& partial : partials) {
    if (auto call = finish_partial_tool_call(std::move(partial))) calls.push_back(std::move(*call));
  }
  return calls;
}

StreamReader::StreamReader(bool with_tools, std::function<void(std::string_view)> on_text)
    : with_tools_(with_tools), on_text_(std::move(on_text)) {}

PayloadOutcome StreamReader::handle_payload(std::string_view payload) {
  if (payload == "[DONE]") return {PayloadAction::End, {}};
  const auto value = parse_json(payload);
  if (value.is_discarded()) return {};

  const nlohmann::json* choice = element(member(&value, "choices"), 0);
  const nlohmann::json* delta = member(choice, "delta");
  if (with_tools_) {
    if (const auto* reason = member(choice, "finish_reason"); reason && reason->is_string()) {
      finish_reason_ = reason->get<std::string>();
    }
  }
  if (const std::string* text = non_empty_text(member(delta, "content"))) {
    text_ += *text;
    if (on_text_) on_text_(*text);
  }
  if (with_tools_) {
    if (const auto* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
      for (const auto& piece : *calls) {
        // A non-negative integer index, else 0 (nlohmann reads non-negative integers as
        // unsigned).
        std::uint64_t index = 0;
        if (const auto* i = member(&piece, "index"); i && i->is_number_unsigned()) {
          index = i->get<std::uint64_t>();
        }
        if (index > static_cast<std::uint64_t>(kMaxToolCallIndex)) continue;
        const auto slot = static_cast<std::size_t>(index);
        if (partials_.size() <= slot) partials_.resize(slot + 1);
        PartialToolCall& partial = partials_[slot];
        if (const auto* id = member(&piece, "id"); id && id->is_string()) {
          partial.id = id->get<std::string>();
        }
        const auto* function = member(&piece, "function");
        if (const auto* name = member(function, "name"); name && name->is_string()) {
          partial.name = name->get<std::string>();
        }
        if (const auto* args = member(function, "arguments"); args && args->is_string()) {
          partial.arguments += args->get_ref<const std::string&>();
        }
      }
    }
  }
  if (value.is_object() && value.contains("usage")) {
    const auto* usage = member(&value, "usage");
    input_tokens_ = token_count(member(usage, "prompt_tokens"));
    output_tokens_ = token_count(member(usage, "completion_tokens"));
  }
  return {};
}

StreamTurn StreamReader::finish_turn() {
  StreamTurn turn;
  turn.stop_reason =
      finish_reason_ == "tool_calls" || !partials_.empty() ? "tool_calls" : "end_turn";
  turn.tool_calls = collect_tool_calls(std::move(partials_));
  partials_.clear();
  turn.text = std::move(text_);
  turn.input_tokens = input_tokens_;
  turn.output_tokens = output_tokens_;
  return turn;
}

Result<std::string> stream(App& app, HttpClient& http, std::string_view base_url,
                           std::string_view api_key, std::string_view model,
                           const std::vector<ChatMessage>& messages,
                           std::string_view conversation_id, const std::atomic<bool>& cancel) {
  StreamCall call = make_call(app, http, base_url, api_key, conversation_id, cancel,
                              base_body(model, to_openai_messages(messages)), "[openai::stream] ");
  return run_plain_stream<StreamReader>(app, call, conversation_id);
}

Result<StreamTurn> stream_with_tools(App& app, HttpClient& http, std::string_view base_url,
                                     std::string_view api_key, std::string_view model,
                                     const std::vector<nlohmann::json>& messages,
                                     std::string_view conversation_id,
                                     const std::vector<ToolDefinition>& tools,
                                     const std::atomic<bool>& cancel) {
  nlohmann::json body = base_body(model, nlohmann::json(messages));
  if (!tools.empty()) body["tools"] = to_openai_tools(tools);
  StreamCall call = make_call(app, http, base_url, api_key, conversation_id, cancel,
                              std::move(body), "[openai::stream_with_tools] ");
  StreamReader reader(true,
                      [&](std::string_view text) { emit_chat_chunk(app, conversation_id, text); });
  auto done = run_stream(call, [&](std::string_view p) { return reader.handle_payload(p); });
  if (!done) return fail(std::move(done.error()));
  StreamTurn turn = reader.finish_turn();
  if (turn.stop_reason == "end_turn") emit_chat_done(app, conversation_id, turn.text);
  return turn;
}

}  // namespace pv::openai
