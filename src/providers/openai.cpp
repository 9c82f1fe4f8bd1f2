// The OpenAI-compatible chat-completions family: every OpenAI-compatible provider, built-in and
// custom. Requests go to "{base_url}/chat/completions" with a Bearer key when the key is not empty;
// the key test asks "{base_url}/models".
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "framework/json_parse.hpp"
#include "providers/key_probe.hpp"
#include "providers/provider_family.hpp"

namespace pv {
namespace {

constexpr std::string_view kLogTarget = "pimvorra_lib::providers::openai";
constexpr std::string_view kErrorFormat = "API error ({}): {}";

// --- Requests ------------------------------------------------------------------------------------

nlohmann::json base_body(std::string_view model, nlohmann::json messages) {
  // `include_usage` asks the server to report token counts within the stream;
  // `Reader::handle_payload` takes them from the "usage" member.
  return {{"messages", std::move(messages)},
          {"model", model},
          {"stream", true},
          {"stream_options", {{"include_usage", true}}}};
}

StreamCall make_call(const StreamRequest& request, nlohmann::json body,
                     std::string_view log_prefix) {
  StreamCall call;
  call.url = fmt::format("{}/chat/completions", request.provider.base_url);
  // With an empty key no Authorization header is sent at all, rather than a bare "Bearer ". A key
  // that is sent is also listed for redaction, so failure texts can leave it out.
  if (!request.api_key.empty()) {
    call.headers.emplace_back("Authorization", fmt::format("Bearer {}", request.api_key));
    call.redact.emplace_back(request.api_key);
  }
  call.body = std::move(body);
  call.error_format = kErrorFormat;
  call.log_target = kLogTarget;
  call.log_prefix = log_prefix;
  return call;
}

nlohmann::json to_openai_messages(const std::vector<ChatMessage>& messages) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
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

StreamCall plain_request(const StreamRequest& request, const std::vector<ChatMessage>& messages) {
  return make_call(request, base_body(request.model, to_openai_messages(messages)),
                   "[openai::stream] ");
}

StreamCall tools_request(const StreamRequest& request, const std::vector<nlohmann::json>& messages,
                         const std::vector<ToolDefinition>& tools) {
  // These messages are already in wire form, as `assistant_entry` and `append_tool_result` build
  // them, so they are wrapped in an array unchanged.
  nlohmann::json body = base_body(request.model, nlohmann::json(messages));
  // The "tools" member is left out entirely when there are none, instead of being sent as an empty
  // array.
  if (!tools.empty()) body["tools"] = to_openai_tools(tools);
  return make_call(request, std::move(body), "[openai::stream_with_tools] ");
}

// --- Stream --------------------------------------------------------------------------------------

// The accumulator of one tool call while its pieces stream in.
struct PartialToolCall {
  std::string id;         // replaced by each string piece
  std::string name;       // replaced by each string piece
  std::string arguments;  // raw JSON text; each piece is appended
};

// An entry without an id or a name gives no call; this also drops the blank entries that
// `add_piece` creates when an index skips ahead. Arguments that do not parse, such as a cut-off
// `{"a":`, become an empty object, so the call itself is kept.
std::optional<ToolCall> finish_partial_tool_call(PartialToolCall partial) {
  if (partial.id.empty() || partial.name.empty()) return std::nullopt;
  auto arguments = parse_json(partial.arguments);
  if (arguments.is_discarded()) arguments = nlohmann::json::object();
  return ToolCall{std::move(partial.id), std::move(partial.name), std::move(arguments)};
}

// Collects one streamed turn. Each payload adds to the text, the partial tool calls and the token
// counts, and `finish_turn` moves the result out once the stream is over, so a reader serves a
// single turn.
class Reader final : public StreamReader {
 public:
  Reader(bool with_tools, TextSink on_text)
      : with_tools_(with_tools),
        on_text_(std::move(on_text)),
        budget_(kLogTarget, "[openai::stream_with_tools] ") {}

  PayloadOutcome handle_payload(std::string_view payload) override {
    if (payload == "[DONE]") return {PayloadAction::End, {}};
    const auto value = parse_json(payload);
    // A payload that is not JSON is skipped with the default outcome instead of breaking the
    // stream.
    if (value.is_discarded()) return {};

    // Only the first choice is read. The lookups are chained without checks in between, so they
    // rely on the helpers accepting the null of a missing level; a chunk that carries only usage
    // has no choice to find.
    const nlohmann::json* choice = element(member(&value, "choices"), 0);
    const nlohmann::json* delta = member(choice, "delta");
    if (with_tools_) {
      // Chunks before the last usually carry a null reason; testing for a string keeps those from
      // touching the stored one.
      if (const auto* reason = member(choice, "finish_reason"); reason && reason->is_string()) {
        finish_reason_ = reason->get<std::string>();
      }
    }
    if (const std::string* text = non_empty_text(member(delta, "content"))) {
      // The text is kept for the finished turn as well as passed on live, because
      // `assistant_entry` needs it whole.
      text_ += *text;
      if (on_text_) on_text_(*text);
    }
    if (with_tools_) {
      if (const auto* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
        for (const auto& piece : *calls) {
          // A passed bound ends the turn as broken at once; later pieces of the same payload are
          // not looked at.
          if (auto error = add_piece(piece)) return {PayloadAction::Broken, std::move(*error)};
        }
      }
    }
    // This stands apart from the choice handling because usage can arrive in a chunk whose choices
    // are empty. Counts are replaced, not summed, so the last chunk with a "usage" member decides.
    if (value.is_object() && value.contains("usage")) {
      const auto* usage = member(&value, "usage");
      input_tokens_ = token_count(member(usage, "prompt_tokens"));
      output_tokens_ = token_count(member(usage, "completion_tokens"));
    }
    return {};
  }

  StreamTurn finish_turn() override {
    StreamTurn turn;
    // Collected pieces count as much as the reported reason: "stop" with one partial call still
    // gives "tool_calls", while "length" with none gives "end_turn". This must be read before
    // `partials_` is cleared below.
    turn.stop_reason =
        finish_reason_ == "tool_calls" || !partials_.empty() ? "tool_calls" : "end_turn";
    for (auto& partial : partials_) {
      if (auto call = finish_partial_tool_call(std::move(partial))) {
        turn.tool_calls.push_back(std::move(*call));
      }
    }
    partials_.clear();
    turn.text = std::move(text_);
    turn.input_tokens = input_tokens_;
    turn.output_tokens = output_tokens_;
    return turn;
  }

 private:
  // The "Stream error" text when the piece's arguments pass a bound.
  std::optional<std::string> add_piece(const nlohmann::json& piece) {
    // A non-negative integer index, else 0 (nlohmann reads non-negative integers as unsigned).
    std::uint64_t index = 0;
    if (const auto* i = member(&piece, "index"); i && i->is_number_unsigned()) {
      index = i->get<std::uint64_t>();
    }
    // The index names the call: one past the bound is ignored, so a hostile index can neither
    // add calls nor make the list of partial calls huge.
    if (!budget_.may_take(
            static_cast<std::size_t>(std::min<std::uint64_t>(index, kMaxToolCallsPerTurn)))) {
      return std::nullopt;
    }
    // The cast loses nothing here, as the index has passed the bound. The check clamps before its
    // own cast for the same reason: with a 32-bit size_t, 4294967296 would otherwise wrap to 0 and
    // count as the first call.
    const auto slot = static_cast<std::size_t>(index);
    // Pieces are placed by index, not by arrival: index 2 on an empty list makes three entries,
    // the first two blank until their own pieces come. The reference taken next stays valid
    // because nothing below resizes the list.
    if (partials_.size() <= slot) partials_.resize(slot + 1);
    PartialToolCall& partial = partials_[slot];
    // Gives a pointer into the piece, or null when the member is missing or not a string, so
    // absent fields leave the stored values alone.
    const auto text = [](const nlohmann::json* v) {
      return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
    };
    const std::string* id = text(member(&piece, "id"));
    const auto* function = member(&piece, "function");
    const std::string* name = text(member(function, "name"));
    // The names are checked before anything is stored, so a refused piece leaves the partial call
    // as it was.
    if (auto error = ToolCallBudget::check_names(id ? *id : std::string_view(),
                                                 name ? *name : std::string_view())) {
      return error;
    }
    if (id) partial.id = *id;
    if (name) partial.name = *name;
    if (const auto* args = member(function, "arguments"); args && args->is_string()) {
      const auto& text = args->get_ref<const std::string&>();
      // The budget gets the length held so far and the length of the new piece, and must agree
      // before the append, so the text does not grow past the bound first.
      if (auto error = budget_.add_arguments(partial.arguments.size(), text.size())) return error;
      partial.arguments += text;
    }
    return std::nullopt;
  }

  bool with_tools_;
  TextSink on_text_;
  std::string text_;
  std::uint32_t input_tokens_ = 0;
  std::uint32_t output_tokens_ = 0;
  // Stays empty when the reader was made without tools.
  std::string finish_reason_;
  // The position in this list is the call's index in the stream, which also sets the order of the
  // finished calls.
  std::vector<PartialToolCall> partials_;
  ToolCallBudget budget_;
};

std::unique_ptr<StreamReader> make_reader(bool with_tools, TextSink on_text) {
  return std::make_unique<Reader>(with_tools, std::move(on_text));
}

// --- Tool turn -----------------------------------------------------------------------------------

nlohmann::json assistant_entry(const StreamTurn& turn) {
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& c : turn.tool_calls) {
    // The API takes arguments as a string holding JSON, not as a nested object, so {"x":1} travels
    // as "{\"x\":1}". The `replace` handler turns invalid UTF-8 into U+FFFD, where the default
    // handler would throw.
    calls.push_back({{"function",
                      {{"arguments",
                        c.arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)},
                       {"name", c.name}}},
                     {"id", c.id},
                     {"type", "function"}});
  }
  nlohmann::json entry = {{"role", "assistant"}, {"tool_calls", std::move(calls)}};
  // The "content" member is present either way: a turn with calls but no text sends null rather
  // than an empty string.
  entry["content"] = turn.text.empty() ? nlohmann::json(nullptr) : nlohmann::json(turn.text);
  return entry;
}

void append_tool_result(std::vector<nlohmann::json>& list, const ToolCall& /*call*/,
                        const ToolResult& result) {
  list.push_back(
      {{"role", "tool"}, {"tool_call_id", result.tool_call_id}, {"content", result.content}});
  // The tool message carries only text, so an image follows as a user message of its own. Its data
  // is appended to the URL prefix as it stands and must therefore already be base64 of a JPEG.
  if (result.image) {
    list.push_back(
        {{"role", "user"},
         {"content",
          nlohmann::json::array(
              {{{"type", "text"}, {"text", "Here is the captured screenshot. Analyze it:"}},
               {{"type", "image_url"},
                {"image_url", {{"url", "data:image/jpeg;base64," + *result.image}}}}})}});
  }
}

// --- Key test ------------------------------------------------------------------------------------

Result<bool> test_key(const ProviderInfo& provider, const std::string& key,
                      std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  request.url = provider.base_url + "/models";
  if (!key.empty()) request.headers = {{"Authorization", "Bearer " + key}};
  request.redact = {key};
  // The same predicate decides here which bodies are read and below which statuses pass, so
  // `reject` gets a response whose body was asked for. The result is either true or an error; a
  // refused key is not reported as false.
  auto sent = key_probe::send(request, timeout, "Connection failed: ", key_probe::is_2xx);
  if (!sent) return fail(sent.error());
  if (key_probe::is_2xx(sent->status)) return true;
  return key_probe::reject(*sent, key, kLogTarget, "[openai::test] ");
}

}  // namespace

// A const at namespace scope has internal linkage by default; `extern` makes the table visible to
// other sources, which reach the functions above through it. The designated initializers must keep
// the order in which `ProviderFamily` declares its members.
extern const ProviderFamily kOpenAiFamily{
    .kind = ProviderKind::OpenAiCompatible,
    .plain_request = plain_request,
    .tools_request = tools_request,
    .make_reader = make_reader,
    .assistant_entry = assistant_entry,
    .append_tool_result = append_tool_result,
    .test_key = test_key,
};

}  // namespace pv
