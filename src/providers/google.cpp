// The Gemini streamGenerateContent family. Requests go to
// "{base_url}/models/{model}:streamGenerateContent?alt=sse&key={key}": the key travels in the query
// string, so no text this family writes (error, log line, event) carries the URL's query. The key
// test lists the models at "/v1beta/models" of the base URL's host.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "framework/json_parse.hpp"
#include "framework/uuid.hpp"
#include "providers/key_probe.hpp"
#include "providers/provider_family.hpp"

namespace pv {
namespace {

// Both constants are shared by the streams and the key test or the error path: the log target is
// also handed to the tool call budget, and the error format is passed on unfilled, with its two
// placeholders, in the call.
constexpr std::string_view kLogTarget = "pimvorra_lib::providers::google";
constexpr std::string_view kErrorFormat = "Gemini API error ({}): {}";

// Points into the JSON value without copying, so the result lives only as long as that document
// stays unchanged. Null means absent or not a string; an empty string still gives a pointer.
const std::string* text_of(const nlohmann::json* value) {
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// "hi" becomes [{"text": "hi"}], the list form Gemini expects wherever a message carries parts.
nlohmann::json text_parts(const std::string& text) {
  return nlohmann::json::array({{{"text", text}}});
}

// --- Requests ------------------------------------------------------------------------------------

nlohmann::json body_of(nlohmann::json contents, const std::string* system) {
  nlohmann::json body = {{"contents", std::move(contents)}};
  // Null leaves the field out, while a pointer to an empty string still writes it. That keeps "no
  // system message" apart from "an empty one".
  if (system) body["systemInstruction"] = {{"parts", text_parts(*system)}};
  return body;
}

StreamCall make_call(const StreamRequest& request, nlohmann::json body,
                     std::string_view log_prefix) {
  StreamCall call;
  // Model and key go in as given, without escaping.
  call.url = fmt::format("{}/models/{}:streamGenerateContent?alt=sse&key={}",
                         request.provider.base_url, request.model, request.api_key);
  // The URL built above contains the key, so the key is handed on as a text to cut out of whatever
  // gets reported.
  if (!request.api_key.empty()) call.redact.emplace_back(request.api_key);
  call.body = std::move(body);
  call.error_format = kErrorFormat;
  call.log_target = kLogTarget;
  call.log_prefix = log_prefix;
  return call;
}

nlohmann::json to_google_function_declarations(const std::vector<ToolDefinition>& tools) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tools) {
    out.push_back({{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}});
  }
  return out;
}

// The last system message wins, even when empty.
StreamCall plain_request(const StreamRequest& request, const std::vector<ChatMessage>& messages) {
  // Optional rather than a plain string, so that an empty system message still counts as given.
  std::optional<std::string> system;
  nlohmann::json contents = nlohmann::json::array();
  for (const auto& m : messages) {
    if (m.role == "system") {
      system = m.content;
    } else {
      // Any role other than "assistant" and "system" is sent as "user", unknown ones included.
      contents.push_back(
          {{"parts", text_parts(m.content)}, {"role", m.role == "assistant" ? "model" : "user"}});
    }
  }
  // The pointer refers to a local, which is fine because body_of copies the text into the JSON
  // before this function returns.
  return make_call(request, body_of(std::move(contents), system ? &*system : nullptr),
                   "[google::stream] ");
}

StreamCall tools_request(const StreamRequest& request, const std::vector<nlohmann::json>& messages,
                         const std::vector<ToolDefinition>& tools) {
  // Messages come here either with a "content" or already in Gemini form with "parts", as
  // assistant_entry and append_tool_result write them.
  std::optional<std::string> system;
  nlohmann::json contents = nlohmann::json::array();
  for (const auto& m : messages) {
    const std::string* role = text_of(member(&m, "role"));
    if (role && *role == "system") {
      // A system message without string content leaves the earlier one in force. Either way it
      // never enters the contents.
      if (const std::string* content = text_of(member(&m, "content"))) system = *content;
      continue;
    }
    // Tool results pass through whole; the role mapping below would turn "function" into "user".
    if (role && *role == "function") {
      contents.push_back(m);
      continue;
    }
    // assistant_entry writes "model" and page messages say "assistant", so both are accepted. A
    // missing role counts as "user".
    const char* wire_role = role && (*role == "model" || *role == "assistant") ? "model" : "user";
    const auto* content = member(&m, "content");
    // "parts" wins over "content". A string is wrapped as one part, an array is taken as the parts
    // themselves, and a message with neither is dropped.
    if (const auto* parts = member(&m, "parts")) {
      contents.push_back({{"parts", *parts}, {"role", wire_role}});
    } else if (const std::string* text = text_of(content)) {
      contents.push_back({{"parts", text_parts(*text)}, {"role", wire_role}});
    } else if (content && content->is_array()) {
      contents.push_back({{"parts", *content}, {"role", wire_role}});
    }
  }
  nlohmann::json body = body_of(std::move(contents), system ? &*system : nullptr);
  // Without tools the field is left out rather than sent as an empty list.
  if (!tools.empty()) {
    body["tools"] = nlohmann::json::array(
        {{{"function_declarations", to_google_function_declarations(tools)}}});
  }
  return make_call(request, std::move(body), "[google::stream_with_tools] ");
}

// --- Stream --------------------------------------------------------------------------------------

// Gemini sends no call ids: "gemini_" and a new random version-4 UUID.
std::string new_call_id() {
  return "gemini_" + random_uuid_v4();
}

// Gathers one turn from its payloads: handle_payload adds text, calls and token counts as they
// arrive, and finish_turn then moves the text and calls out, so it belongs after the last payload.
class Reader final : public StreamReader {
 public:
  Reader(bool with_tools, TextSink on_text)
      : with_tools_(with_tools),
        on_text_(std::move(on_text)),
        budget_(kLogTarget, "[google::stream_with_tools] ") {}

  PayloadOutcome handle_payload(std::string_view payload) override {
    const auto value = parse_json(payload);
    // A payload that is not JSON is skipped and the stream goes on.
    if (value.is_discarded()) return {};
    const auto* parts =
        member(member(element(member(&value, "candidates"), 0), "content"), "parts");
    if (!with_tools_) {
      // The plain stream reads only the first part of each chunk.
      add_text(element(parts, 0));
    } else if (parts && parts->is_array()) {
      for (const auto& part : *parts) {
        add_text(&part);
        // A call the budget does not admit is skipped without an error; text in this and later
        // parts is still read.
        if (part.is_object() && part.contains("functionCall") && budget_.may_take(calls_.size())) {
          const auto* call = member(&part, "functionCall");
          const std::string* name = text_of(member(call, "name"));
          // A missing or non-string name is checked as an empty one. The check comes before the
          // arguments are serialised, and a failure ends the turn as broken.
          if (auto error = ToolCallBudget::check_names({}, name ? *name : std::string_view())) {
            return {PayloadAction::Broken, std::move(*error)};
          }
          // The arguments {"x": 1} count as the 7 bytes of {"x":1}. Absent ones count as 0 and are
          // stored as an empty object.
          const auto* args = member(call, "args");
          // The arguments arrive whole, counted as the JSON text they would be sent back as.
          const std::size_t size =
              args ? args->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size()
                   : 0;
          // Counted before the call is stored, so one that breaks the limit never reaches calls_.
          if (auto error = budget_.add_arguments(0, size)) {
            return {PayloadAction::Broken, std::move(*error)};
          }
          calls_.push_back(ToolCall{new_call_id(), name ? *name : std::string(),
                                    args ? *args : nlohmann::json::object()});
        }
      }
    }
    // Counts replace the earlier ones instead of adding up: chunks reporting 5 and then 12 output
    // tokens give 12, not 17.
    if (value.is_object() && value.contains("usageMetadata")) {
      const auto* usage = member(&value, "usageMetadata");
      input_tokens_ = token_count(member(usage, "promptTokenCount"));
      output_tokens_ = token_count(member(usage, "candidatesTokenCount"));
    }
    return {};
  }

  StreamTurn finish_turn() override {
    StreamTurn turn;
    // Chosen before calls_ is moved away. "tool_calls" is one of the values that make
    // StreamTurn::wants_tools() true.
    turn.stop_reason = calls_.empty() ? "end_turn" : "tool_calls";
    turn.tool_calls = std::move(calls_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    calls_.clear();
    turn.text = std::move(text_);
    turn.input_tokens = input_tokens_;
    turn.output_tokens = output_tokens_;
    return turn;
  }

 private:
  void add_text(const nlohmann::json* part) {
    // Every piece is both kept for the finished turn and passed on at once; the sink may be unset.
    if (const std::string* text = non_empty_text(member(part, "text"))) {
      text_ += *text;
      if (on_text_) on_text_(*text);
    }
  }

  bool with_tools_;
  TextSink on_text_;
  std::string text_;
  std::uint32_t input_tokens_ = 0;
  std::uint32_t output_tokens_ = 0;
  std::vector<ToolCall> calls_;
  ToolCallBudget budget_;
};

std::unique_ptr<StreamReader> make_reader(bool with_tools, TextSink on_text) {
  return std::make_unique<Reader>(with_tools, std::move(on_text));
}

// --- Tool turn -----------------------------------------------------------------------------------

nlohmann::json assistant_entry(const StreamTurn& turn) {
  auto parts = nlohmann::json::array();
  // Text goes before the calls, whatever their order in the stream, and is left out when empty.
  if (!turn.text.empty()) parts.push_back({{"text", turn.text}});
  for (const auto& call : turn.tool_calls) {
    parts.push_back({{"functionCall", {{"name", call.name}, {"args", call.arguments}}}});
  }
  return {{"role", "model"}, {"parts", std::move(parts)}};
}

void append_tool_result(std::vector<nlohmann::json>& list, const ToolCall& call,
                        const ToolResult& result) {
  // The result is tied to its call by function name; the id made by new_call_id is not sent.
  list.push_back(
      {{"role", "function"},
       {"parts", nlohmann::json::array(
                     {{{"functionResponse",
                        {{"name", call.name}, {"response", {{"content", result.content}}}}}}})}});
  // The screenshot follows as a separate user entry, since the function response carries only
  // text.
  if (result.image) {
    list.push_back(
        {{"role", "user"},
         {"parts",
          nlohmann::json::array(
              {{{"text", "Here is the captured screenshot. Analyze it:"}},
               {{"inlineData", {{"mimeType", "image/jpeg"}, {"data", *result.image}}}}})}});
  }
}

// --- Key test ------------------------------------------------------------------------------------

Result<bool> test_key(const ProviderInfo& provider, const std::string& key,
                      std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  // The key goes into the query verbatim; the client keeps the query out of its descriptions and
  // nothing here writes the URL anywhere.
  request.url = key_probe::api_origin(provider) + "/v1beta/models?key=" + key;
  // Has the client cut the key out of its error texts, beyond dropping the query.
  request.redact = {key};
  auto sent = key_probe::send(request, timeout, "Connection failed: ", key_probe::is_2xx);
  // No usable response, such as a failed connection, is an error; a response outside 2xx goes to
  // reject below instead.
  if (!sent) return fail(sent.error());
  if (key_probe::is_2xx(sent->status)) return true;
  return key_probe::reject(*sent, key, kLogTarget, "[google::test] ");
}

}  // namespace

// A const at namespace scope is private to its source file unless declared extern. This table is
// the way to reach the functions above, which sit in the unnamed namespace.
extern const ProviderFamily kGoogleFamily{
    .kind = ProviderKind::Google,
    .plain_request = plain_request,
    .tools_request = tools_request,
    .make_reader = make_reader,
    .assistant_entry = assistant_entry,
    .append_tool_result = append_tool_result,
    .test_key = test_key,
};

}  // namespace pv
