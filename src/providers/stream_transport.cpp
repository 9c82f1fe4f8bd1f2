#include "providers/stream_transport.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "framework/utf8.hpp"
#include "providers/response_text.hpp"
#include "providers/sse_line_buffer.hpp"

namespace pv {
namespace {

// An error body is read whole but kept to this size: real services answer with a few hundred
// bytes, and a hostile one must not make the program hold (and log) an unbounded text.
constexpr std::size_t kMaxErrorBody = 1u << 20;

// After the family's end marker the rest of the body is read and thrown away, so the connection
// can go back to the pool, but never more than this much or for longer than this.
constexpr std::size_t kMaxDrainBytes = 64u << 10;
constexpr std::chrono::milliseconds kMaxDrainTime{250};

// A body that held no event at all is shown by its first characters, so the user can tell a
// sign-in page or a wrong address from a broken service.
constexpr std::size_t kShownBodyBytes = 512;
constexpr std::size_t kShownBodyCharacters = 100;

// The media type of a content type, without its parameters, is that of an event stream.
bool is_event_stream_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  const auto first = media.find_first_not_of(" \t");
  media.remove_prefix(first == std::string_view::npos ? media.size() : first);
  media = media.substr(0, media.find_last_not_of(" \t") + 1);
  constexpr std::string_view kEventStream = "text/event-stream";
  return media.size() == kEventStream.size() &&
         std::equal(media.begin(), media.end(), kEventStream.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// A body that held no event and is no event stream, by its content type or by its lines: the
// text says which, and shows the body's first characters.
std::string not_an_event_stream(long status, std::string_view content_type,
                                std::string_view body_start,
                                const std::vector<std::string>& redact) {
  const auto first = body_start.find_first_not_of(" \t\r\n");
  body_start.remove_prefix(first == std::string_view::npos ? body_start.size() : first);
  // Escapes keep a binary body (gzip, say) readable and on one line.
  std::string shown(
      response_text::first_characters(log::printable(body_start), kShownBodyCharacters));
  for (const auto& secret : redact) shown = redact_secret(std::move(shown), secret);
  const std::string type = log::printable(content_type);
  std::string what;
  if (content_type.empty()) {
    what = "without a content type, not as an event stream (text/event-stream)";
  } else if (!is_event_stream_type(content_type)) {
    what = fmt::format("with content type {}, not an event stream (text/event-stream)", type);
  } else {
    what =
        fmt::format("with the content type of an event stream ({}), but its body is not one", type);
  }
  return fmt::format("The service answered {} {}: {}", http_status_text(status), what, shown);
}

Result<void> stream_once(
    const StreamCall& call,
    const std::function<PayloadOutcome(std::string_view payload)>& on_payload) {
  HttpRequest request;
  request.method = "POST";
  request.url = call.url;
  request.headers.emplace_back("Content-Type", "application/json");
  for (const auto& header : call.headers) request.headers.push_back(header);
  request.body = call.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.redact = call.redact;

  long status = 0;
  bool streaming = false;
  std::string error_body;
  SseLineBuffer lines;
  PayloadOutcome ended;
  bool failed_payload = false;
  bool draining = false;
  std::size_t drained = 0;
  std::size_t payloads = 0;
  std::size_t body_bytes = 0;
  std::string body_start;
  std::chrono::steady_clock::time_point drain_start;

  HttpStreamHandlers handlers;
  handlers.on_head = [&](long head_status) {
    status = head_status;
    streaming = status >= 200 && status <= 299;
  };
  handlers.on_body = [&](std::string_view bytes) {
    if (draining) {
      drained += bytes.size();
      return drained <= kMaxDrainBytes;
    }
    if (!streaming) {
      const std::size_t room = kMaxErrorBody - error_body.size();
      error_body.append(bytes.substr(0, room));
      return bytes.size() < room;
    }
    // The cancel flag is looked at as each chunk arrives: a set flag drops the chunk and ends
    // the reading as if the body had ended.
    if (call.cancel && call.cancel->load()) return false;
    body_bytes += bytes.size();
    if (body_start.size() < kShownBodyBytes) {
      body_start.append(bytes.substr(0, kShownBodyBytes - body_start.size()));
    }
    lines.append_chunk(bytes);
    if (lines.overflowed()) return false;
    while (auto payload = lines.next_payload()) {
      ++payloads;
      PayloadOutcome outcome = on_payload(*payload);
      if (outcome.action == PayloadAction::Continue) continue;
      failed_payload =
          outcome.action == PayloadAction::Fail || outcome.action == PayloadAction::Broken;
      ended = std::move(outcome);
      if (failed_payload) return false;
      // The end marker: nothing after it is read, but a body that ends right behind it keeps
      // its connection.
      draining = true;
      drain_start = std::chrono::steady_clock::now();
      return true;
    }
    return true;
  };
  // Between chunks too: a stream the server holds silent ends at once when cancelled, and the
  // drain after the end marker keeps its time bound.
  handlers.on_progress = [&] {
    if (draining) return std::chrono::steady_clock::now() - drain_start < kMaxDrainTime;
    return !(call.cancel && call.cancel->load());
  };

  auto end = call.http->stream(request, std::move(handlers));
  // Cancelled before the response head arrived: a normal end without any text.
  if (end && end->stopped && status == 0 && call.cancel && call.cancel->load()) return {};
  if (!end && !end.error().after_head()) {
    return fail(fmt::format("Request failed: {}", end.error().message));
  }
  if (!streaming) {
    // An error status: the body (empty when reading it failed) goes into the family's text.
    std::string body = end ? utf8::to_valid(error_body) : std::string();
    // A service that echoes the key back must not put it into the log or the page.
    for (const auto& secret : call.redact) body = redact_secret(std::move(body), secret);
    std::string text = fmt::format(fmt::runtime(call.error_format), http_status_text(status), body);
    if (call.on_error) call.on_error(text);
    return fail(std::move(text));
  }
  if (lines.overflowed()) {
    return fail(fmt::format("Stream error: an event-stream line is longer than {} MiB",
                            SseLineBuffer::kMaxLineBytes >> 20));
  }
  if (failed_payload) {
    if (ended.action == PayloadAction::Fail && call.on_error) call.on_error(ended.error);
    return fail(std::move(ended.error));
  }
  // A failure after the end marker (the server dropped the connection) changes nothing, and a
  // failing chunk meets the cancel test first like any other: a set flag ends normally.
  const bool cancelled = call.cancel && call.cancel->load();
  if (!end && !draining && !cancelled) {
    return fail(fmt::format("Stream error: {}", end.error().message));
  }
  // A body that ended without a single event is an empty answer when it is an event stream by
  // its content type and its lines (a service that sent only comments or keep-alive lines);
  // anything else (a web page, a compressed body, one JSON answer) is no empty answer but a
  // wrong one, and fails like an error status.
  if (end && !cancelled && payloads == 0 && body_bytes > 0 &&
      !(is_event_stream_type(end->content_type) && lines.only_keep_alive_lines())) {
    std::string text = not_an_event_stream(status, end->content_type, body_start, call.redact);
    if (call.on_error) call.on_error(text);
    return fail(std::move(text));
  }
  return {};
}

}  // namespace

Result<void> run_stream(const StreamCall& call,
                        const std::function<PayloadOutcome(std::string_view payload)>& on_payload) {
  auto ran = stream_once(call, on_payload);
  // Every failure once, whatever its kind: an error status, a failed payload, a connection that
  // could not be made or broke. The texts carry no query string, and the key is taken out.
  if (!ran) {
    std::string text = ran.error();
    for (const auto& secret : call.redact) text = redact_secret(std::move(text), secret);
    log::error(call.log_target, "{}{}", call.log_prefix, text);
  }
  return ran;
}

std::uint32_t token_count(const nlohmann::json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    return static_cast<std::uint32_t>(value->get<std::uint64_t>() & 0xFFFFFFFFu);
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) & 0xFFFFFFFFu);
  }
  return 0;
}

const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

const nlohmann::json* element(const nlohmann::json* value, std::size_t index) {
  if (value == nullptr || !value->is_array() || index >= value->size()) return nullptr;
  return &(*value)[index];
}

const std::string* non_empty_text(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  const auto* text = value->get_ptr<const std::string*>();
  return text->empty() ? nullptr : text;
}

}  // namespace pv
