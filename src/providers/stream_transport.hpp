#pragma once
// What the six streamed operations share: one POST with a compact JSON body through the shared
// client, the family's error text on an error status, the cancel test at every received chunk,
// the line buffer, and the failure texts "Request failed: {}" and "Stream error: {}".
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/chat_events.hpp"
#include "framework/result.hpp"
#include "providers/http_client.hpp"

namespace pv {

class App;

// What a family's payload handling tells the reader after one payload.
enum class PayloadAction { Continue, End, Fail };

struct PayloadOutcome {
  PayloadAction action = PayloadAction::Continue;
  std::string error;  // for Fail: the error text; run_stream sends it as "chat:error"
};

struct StreamCall {
  App* app = nullptr;
  HttpClient* http = nullptr;
  std::string url;
  HttpHeaders headers;  // besides "Content-Type: application/json"
  nlohmann::json body;  // written compact, keys in byte order
  std::string conversation_id;
  const std::atomic<bool>* cancel = nullptr;
  std::string_view error_format;    // e.g. "API error ({}): {}"
  std::string_view log_target;      // e.g. "pimvorra_lib::providers::openai"
  std::string_view log_prefix;      // e.g. "[openai::stream] "
  std::vector<std::string> redact;  // the API key
};

// Sends the request and feeds every data payload to `on_payload` until the body ends, the
// handler ends it, or the cancel flag is found set (a normal end; it is looked at as each chunk
// arrives and, between chunks, at every round of the transfer). Returns
// success at a normal end, else the error text; on an error status it has logged the text and
// sent "chat:error". An SSE line longer than SseLineBuffer::kMaxLineBytes ends it with
// "Stream error: ..." too.
Result<void> run_stream(const StreamCall& call,
                        const std::function<PayloadOutcome(std::string_view payload)>& on_payload);

// Token counts: a non-negative integer gives its low 32 bits, anything else 0.
std::uint32_t token_count(const nlohmann::json* value);

// Member lookup that reads a missing member (or a non-object) as nothing.
const nlohmann::json* member(const nlohmann::json* value, std::string_view key);
const nlohmann::json* element(const nlohmann::json* value, std::size_t index);
// The value when it is a non-empty string.
const std::string* non_empty_text(const nlohmann::json* value);

// The plain answer of any family's reader: its text goes out piece by piece as "chat:chunk", the
// whole answer as "chat:done", then the counts as "chat:usage" when either is not zero.
template <class Reader>
Result<std::string> run_plain_stream(App& app, const StreamCall& call,
                                     std::string_view conversation_id) {
  Reader reader(false, [&](std::string_view text) { emit_chat_chunk(app, conversation_id, text); });
  auto done = run_stream(call, [&](std::string_view p) { return reader.handle_payload(p); });
  if (!done) return fail(std::move(done.error()));
  emit_chat_done(app, conversation_id, reader.text());
  if (reader.input_tokens() != 0 || reader.output_tokens() != 0) {
    emit_chat_usage(app, conversation_id, reader.input_tokens(), reader.output_tokens());
  }
  return reader.take_text();
}

}  // namespace pv
