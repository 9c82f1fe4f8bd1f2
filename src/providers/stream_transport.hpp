#pragma once
// What every family's stream shares: one POST with a compact JSON body through the shared client,
// the family's error text on an error status, the cancel test at every received chunk, the line
// buffer, and the failure texts "Request failed: {}" and "Stream error: {}". It knows nothing of
// its callers: an error the service reports goes to the call's `on_error`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"
#include "providers/http_client.hpp"

namespace pv {

// What a family's payload handling tells the reader after one payload: go on, the normal end,
// an error the service sent (reported through on_error), or a stream the reader cannot go on with
// (a "Stream error: ..." like a broken connection, which sends no error event).
enum class PayloadAction { Continue, End, Fail, Broken };

struct PayloadOutcome {
  PayloadAction action = PayloadAction::Continue;
  std::string error;  // for Fail and Broken: the error text
};

struct StreamCall {
  HttpClient* http = nullptr;
  std::string url;
  HttpHeaders headers;  // besides "Content-Type: application/json"
  nlohmann::json body;  // written compact, keys in byte order
  const std::atomic<bool>* cancel = nullptr;
  std::string_view error_format;    // e.g. "API error ({}): {}"
  std::string_view log_target;      // e.g. "pimvorra_lib::providers::openai"
  std::string_view log_prefix;      // e.g. "[openai::stream] "
  std::vector<std::string> redact;  // the API key
  // An error status or a payload's failure; may be empty.
  std::function<void(std::string_view error)> on_error;
};

// Sends the request and feeds every data payload to `on_payload` until the body ends, the
// handler ends it, or the cancel flag is found set (a normal end; it is looked at as each chunk
// arrives and, between chunks, at every round of the transfer). Returns
// success at a normal end, else the error text, which it has logged at error level; on an error
// status it has passed the text to `on_error` (before logging it), as it passes a payload's
// failure. An SSE line longer than SseLineBuffer::kMaxLineBytes ends it with "Stream error: ..."
// too.
Result<void> run_stream(const StreamCall& call,
                        const std::function<PayloadOutcome(std::string_view payload)>& on_payload);

// Token counts: a non-negative integer gives its low 32 bits, anything else 0.
std::uint32_t token_count(const nlohmann::json* value);

// Member lookup that reads a missing member (or a non-object) as nothing.
const nlohmann::json* member(const nlohmann::json* value, std::string_view key);
const nlohmann::json* element(const nlohmann::json* value, std::size_t index);
// The value when it is a non-empty string.
const std::string* non_empty_text(const nlohmann::json* value);

}  // namespace pv
