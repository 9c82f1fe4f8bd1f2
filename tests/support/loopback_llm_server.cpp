/*
 * Serves scripted replies over a loopback port: the front of a queue is taken for each routed
 * request, and the reply goes out as an error, one fixed body or a stream of pieces. The test's
 * thread and httplib's handler threads share their state under one mutex, with one condition
 * variable for every change. wait_released() parks a handler, and release(), rearm(),
 * wait_paused() and the destructor steer or watch it. The released flag stays set once raised, so
 * a test that wants a second pause must call release() and then rearm() before the next stream.
 */
#include "support/loopback_llm_server.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace pv::test {

const char* provider_of(Family family) {
  switch (family) {
    case Family::OpenAi:
      return "openai";
    case Family::Anthropic:
      return "anthropic";
    case Family::Gemini:
      return "google";
  }
  return "openai";
}
namespace {

bool is_stream_path(Family family, const std::string& path) {
  switch (family) {
    case Family::OpenAi:
      return path == "/v1/chat/completions";
    case Family::Anthropic:
      return path == "/v1/messages";
    case Family::Gemini: {
      const std::string prefix = "/v1beta/models/";
      const std::string suffix = ":streamGenerateContent";
      // The strict size test demands a model name of at least one character and keeps the
      // subtraction below from wrapping. The prefix has 15 characters and the suffix 22, so the
      // shortest accepted path has 38.
      return path.size() > prefix.size() + suffix.size() && path.rfind(prefix, 0) == 0 &&
             path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
  }
  return false;
}

// A missing header or query parameter yields an empty string, which then fails the comparison with
// any non-empty required key.
std::string key_of(Family family, const httplib::Request& req) {
  switch (family) {
    case Family::OpenAi: {
      const std::string auth = req.get_header_value("Authorization");
      // Without the "Bearer " prefix, 7 characters long, the header counts as no key at all, so a
      // bare key is refused.
      return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    }
    case Family::Anthropic:
      return req.get_header_value("x-api-key");
    case Family::Gemini:
      return req.get_param_value("key");
  }
  return {};
}

}  // namespace

std::string family_error_body(Family family, int status) {
  // The ordered variant keeps the fields in the order they are assigned; plain nlohmann::json
  // would sort them by name.
  nlohmann::ordered_json body;
  switch (family) {
    case Family::OpenAi: {
      // A status not named here, such as the 404 for an unknown path, takes the last branch.
      const char* code = status == 401   ? "invalid_api_key"
                         : status == 403 ? "unsupported_country_region_territory"
                         : status == 429 ? "rate_limit_exceeded"
                                         : "server_error";
      const char* message =
          status == 401   ? "Incorrect API key provided: sk-te****7890. You can find your API key "
                            "at https://platform.openai.com/account/api-keys."
          : status == 403 ? "Country, region, or territory not supported"
          : status == 429
              ? "Rate limit reached for gpt-4o-mini in organization org-test on "
                "requests per min (RPM): Limit 3, Used 3, Requested 1."
              : "The server had an error while processing your request. Sorry about that!";
      // A braced list made up only of pairs that start with a string becomes a JSON object, not an
      // array.
      body["error"] = {{"message", message},
                       {"type", status == 429 ? "requests" : "invalid_request_error"},
                       {"param", nullptr},
                       {"code", code}};
      break;
    }
    case Family::Anthropic: {
      const char* type = status == 401   ? "authentication_error"
                         : status == 403 ? "permission_error"
                         : status == 429 ? "rate_limit_error"
                         : status == 529 ? "overloaded_error"
                                         : "api_error";
      const char* message = status == 401   ? "invalid x-api-key"
                            : status == 403 ? "Your API key does not have permission to use the "
                                              "specified resource."
                            : status == 429 ? "Number of request tokens has exceeded your "
                                              "per-minute rate limit"
                            : status == 529 ? "Overloaded"
                                            : "Internal server error";
      body["type"] = "error";
      body["error"] = {{"type", type}, {"message", message}};
      break;
    }
    case Family::Gemini: {
      const char* state = status == 400   ? "INVALID_ARGUMENT"
                          : status == 401 ? "UNAUTHENTICATED"
                          : status == 403 ? "PERMISSION_DENIED"
                          : status == 429 ? "RESOURCE_EXHAUSTED"
                                          : "INTERNAL";
      const char* message =
          status == 400   ? "API key not valid. Please pass a valid API key."
          : status == 403 ? "Method doesn't allow unregistered callers (callers without "
                            "established identity). Please use API Key or other form of API "
                            "consumer identity to call this API."
          : status == 429 ? "Resource has been exhausted (e.g. check quota)."
                          : "An internal error has occurred. Please retry or report in "
                            "https://developers.generativeai.google/guide/troubleshooting";
      // The HTTP status is repeated as a number in the body, so both must come from the same
      // argument.
      body["error"] = {{"code", status}, {"message", message}, {"status", state}};
      break;
    }
  }
  return body.dump(2);
}

LoopbackLlmServer::LoopbackLlmServer(Family family) : family_(family) {
  // Pooled client connections that stay open hold a server thread in its keep-alive wait; a
  // short wait keeps the server's shutdown quick.
  server_.set_keep_alive_timeout(1);
  // Only POST is routed here; httplib answers other methods itself, and they leave no entry in
  // seen_.
  server_.Post(".*",
               [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  // Binding happens before the thread starts, so the port is known when the constructor returns,
  // and an early connection waits in the socket's backlog.
  port_ = server_.bind_to_any_port("127.0.0.1");
  // This must throw before thread_ is started: the destructor does not run for a half-built
  // object, and destroying a joinable std::thread ends the process.
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

// Parked handlers are woken first, because the listening thread cannot finish while one of them
// still waits. The loop must also be running before stop(), or the stop would have no effect and
// join() would hang.
LoopbackLlmServer::~LoopbackLlmServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_ = true;
  }
  changed_.notify_all();
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_.stop();
  thread_.join();
}

std::string LoopbackLlmServer::base_url() const {
  const std::string root = "http://127.0.0.1:" + std::to_string(port_);
  return root + (family_ == Family::Gemini ? "/v1beta" : "/v1");
}

// Scripts are used first in, first out.
void LoopbackLlmServer::push(ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

void LoopbackLlmServer::require_key(std::string key) {
  std::lock_guard lock(mutex_);
  required_key_ = std::move(key);
}

void LoopbackLlmServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// Waiting for paused_ to reach 0 matters: if released_ were cleared while a woken handler had not
// yet rechecked it, that handler would go back to sleep. On a timeout released_ stays as it was.
bool LoopbackLlmServer::rearm(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return paused_ == 0; })) return false;
  released_ = false;
  return true;
}

// Returns at once when a handler is already parked.
bool LoopbackLlmServer::wait_paused(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return paused_ > 0; });
}

// Parks the calling handler thread until release() or shutdown, and passes straight through when
// released_ is already set. False means the server is stopping and the caller should give up its
// response.
bool LoopbackLlmServer::wait_released() {
  std::unique_lock lock(mutex_);
  ++paused_;
  // Wakes wait_paused(), which looks for a count above 0.
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
  --paused_;
  // Wakes rearm(), which needs the count back at 0.
  changed_.notify_all();
  return !stopping_;
}

std::vector<SeenRequest> LoopbackLlmServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// Entry i belongs to entry i of requests(), since both are appended under the same lock.
std::vector<int> LoopbackLlmServer::client_ports() const {
  std::lock_guard lock(mutex_);
  return ports_;
}

std::size_t LoopbackLlmServer::holds_ended() const {
  std::lock_guard lock(mutex_);
  return holds_ended_;
}

std::vector<std::chrono::steady_clock::time_point> LoopbackLlmServer::write_times() const {
  std::lock_guard lock(mutex_);
  return write_times_;
}

void LoopbackLlmServer::handle(const httplib::Request& req, httplib::Response& res) {
  ScriptedResponse script;
  std::optional<std::string> required;
  {
    // The lock covers only the bookkeeping. It must be free before the waits below, which take it
    // again.
    std::lock_guard lock(mutex_);
    seen_.push_back({req.method, req.target, req.headers, req.body});
    ports_.push_back(req.remote_port);
    // The script is taken before the path and key checks, so a refused request uses one up too.
    if (!queue_.empty()) {
      script = std::move(queue_.front());
      queue_.pop_front();
    }
    required = required_key_;
  }
  if (!is_stream_path(family_, req.path)) {
    res.status = 404;
    res.set_content(family_error_body(family_, 404), "application/json");
    return;
  }
  if (required && key_of(family_, req) != *required) {
    // Gemini reports a bad key as 400, the other two families as 401.
    const int status = family_ == Family::Gemini ? 400 : 401;
    res.status = status;
    res.set_content(family_error_body(family_, status), "application/json");
    return;
  }
  if (script.never_answer) {
    // The result is ignored because release and shutdown end alike here: the client finally gets
    // an empty 200.
    wait_released();
    res.status = 200;
    return;
  }
  res.status = script.status;
  for (const auto& [name, value] : script.headers) res.set_header(name, value);
  // In this branch generate, the pauses, the delays, close_mid_stream and hold_open have no
  // effect.
  if (script.fixed_length) {
    std::string body;
    for (const auto& piece : script.chunks) body += piece;
    res.set_content(body, script.content_type.c_str());
    return;
  }
  // The provider runs after handle() has returned, so the script must live on the heap, owned by
  // the lambda.
  auto shared = std::make_shared<ScriptedResponse>(std::move(script));
  // A single call of the provider writes the entire body, so the offset is not used. Returning
  // false makes httplib drop the connection.
  res.set_chunked_content_provider(
      shared->content_type.c_str(), [this, shared](std::size_t, httplib::DataSink& sink) {
        std::size_t written = 0;
        auto write = [&](const std::string& piece) {
          // The check comes before the write: with pause_after 2 and three pieces, two go out, the
          // stream pauses, then the third follows. A value of 0 pauses before the first piece.
          if (shared->pause_after && written == *shared->pause_after && !wait_released()) {
            return false;
          }
          // No delay precedes the first piece, so three pieces with 50 ms between them take about
          // 100 ms.
          if (written > 0 && shared->delay_between.count() > 0) {
            std::this_thread::sleep_for(shared->delay_between);
          }
          // A failed write means the client has gone, which ends the stream early.
          if (!sink.write(piece.data(), piece.size())) return false;
          {
            std::lock_guard lock(mutex_);
            write_times_.push_back(std::chrono::steady_clock::now());
          }
          ++written;
          return true;
        };
        for (const auto& piece : shared->chunks) {
          if (!write(piece)) return false;
        }
        if (shared->generate) {
          std::string piece;
          // The index restarts at 0 whatever the number of chunks. The same string is passed each
          // time, so it still holds the previous piece when the generator is called.
          for (std::size_t i = 0; shared->generate(i, piece); ++i) {
            if (!write(piece)) return false;
            {
              std::lock_guard lock(mutex_);
              // Lets the destructor end a generator that would otherwise go on without limit.
              if (stopping_) return false;
            }
          }
        }
        // Covers a pause after the very last piece, such as pause_after 3 with three pieces, where
        // no further write would trigger it.
        if (shared->pause_after && written == *shared->pause_after && !wait_released()) {
          return false;
        }
        // Leaving without sink.done() omits the closing zero-length chunk, so the client sees a
        // truncated body.
        if (shared->close_mid_stream) return false;
        if (shared->hold_open.count() > 0) {
          std::unique_lock lock(mutex_);
          // Only shutdown cuts this wait short; release() does not. A wait that is cut short is
          // not counted in holds_ended_.
          if (changed_.wait_for(lock, shared->hold_open, [&] { return stopping_; })) return false;
          ++holds_ended_;
        }
        sink.done();
        return true;
      });
}

std::string load_stream_fixture(const std::string& name) {
  const std::string path = std::string(PIMVORRA_TEST_DATA_DIR) + "/streams/" + name;
  // Binary mode keeps the recorded line endings byte for byte.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split_every(std::string_view bytes, std::size_t size) {
  std::vector<std::string> pieces;
  // Empty input gives no pieces at all, even with size 0, because the loop then never starts.
  if (size == 0) size = bytes.size();
  // substr() shortens the last piece: 10 bytes with size 4 give pieces of 4, 4 and 2.
  for (std::size_t i = 0; i < bytes.size(); i += size) pieces.emplace_back(bytes.substr(i, size));
  return pieces;
}

// The blank line ends the event, so the JSON must itself be free of line breaks.
std::string sse_data(std::string_view json) {
  return "data: " + std::string(json) + "\n\n";
}

// The tool name is pasted in unescaped, so it must not contain quotes, backslashes or control
// characters.
ScriptedResponse openai_tool_call_turn(std::string_view tool) {
  ScriptedResponse r;
  r.chunks = {sse_data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1",)"
                       R"("type":"function","function":{"name":")" +
                       std::string(tool) + R"(","arguments":"{}"}}]}}]})"),
              sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
              "data: [DONE]\n\n"};
  return r;
}

ScriptedResponse openai_text_turn(std::string_view text) {
  ScriptedResponse r;
  // dump() adds the quotes and escapes the text; it throws when the text is not valid UTF-8.
  r.chunks = {sse_data(R"({"choices":[{"index":0,"delta":{"content":)" +
                       nlohmann::json(std::string(text)).dump() + "}}]}"),
              "data: [DONE]\n\n"};
  return r;
}

}  // namespace pv::test
