#pragma once
// Loopback servers that speak each provider family the way the real services do: the family's
// path, its key check (Bearer header, x-api-key header, key in the query), server-sent events
// written chunk by chunk as scripted, and the family's error bodies. Scripts come from recorded
// fixture files in tests/data/streams/ or are built in a test; a script can pause the stream
// until released (to test cancelling), drop the connection mid-stream, or hold the request
// without ever answering.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/recording_server.hpp"

namespace pv::test {

enum class Family { OpenAi, Anthropic, Gemini };

// The built-in provider of the family: "openai", "anthropic" or "google".
const char* provider_of(Family family);

struct ScriptedResponse {
  int status = 200;
  std::string content_type = "text/event-stream";
  // Body pieces, each written (and flushed as one HTTP chunk) on its own.
  std::vector<std::string> chunks;
  // Produces further pieces after `chunks` until it returns false (for bodies too large to hold).
  std::function<bool(std::size_t index, std::string& piece)> generate;
  std::chrono::milliseconds delay_between{0};
  // After this many pieces the stream pauses until release() (or the server stops).
  std::optional<std::size_t> pause_after;
  // Drop the connection after the pieces instead of ending the chunked body properly.
  bool close_mid_stream = false;
  // Hold the request without a response head until release() (or the server stops).
  bool never_answer = false;
  // Send `chunks` joined as one body with a Content-Length (no chunked encoding).
  bool fixed_length = false;
  // After the pieces the response stays open this long, sending nothing, then ends properly
  // (see holds_ended()).
  std::chrono::milliseconds hold_open{0};
  // Further response header fields, in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

class LoopbackLlmServer {
 public:
  explicit LoopbackLlmServer(Family family);
  ~LoopbackLlmServer();
  LoopbackLlmServer(const LoopbackLlmServer&) = delete;
  LoopbackLlmServer& operator=(const LoopbackLlmServer&) = delete;

  // The base URL in the catalogue's form: ".../v1" (OpenAI-compatible, Anthropic) or ".../v1beta"
  // (Gemini).
  std::string base_url() const;
  int port() const { return port_; }

  // Queues the answer to the next request; with nothing queued a request gets an empty 200 event
  // stream.
  void push(ScriptedResponse response);
  // Requests that do not carry this key get the family's 401 answer.
  void require_key(std::string key);

  // Ends every pause and every held request.
  void release();
  // Once every paused stream has gone on after release(), makes later ones pause again; false when
  // one is still paused after `timeout`.
  bool rearm(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a stream is paused (pause_after reached) or a request is held.
  bool wait_paused(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::vector<SeenRequest> requests() const;
  // The client port of each request, in order (equal ports: one reused connection).
  std::vector<int> client_ports() const;
  // How many hold_open waits have run to their end (the server ended the response itself).
  std::size_t holds_ended() const;
  // Server-side time stamp of each piece's write, for latency figures.
  std::vector<std::chrono::steady_clock::time_point> write_times() const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  bool wait_released();

  Family family_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ScriptedResponse> queue_;
  std::optional<std::string> required_key_;
  std::vector<SeenRequest> seen_;
  std::vector<int> ports_;
  std::vector<std::chrono::steady_clock::time_point> write_times_;
  bool released_ = false;
  bool stopping_ = false;
  std::size_t holds_ended_ = 0;
  int paused_ = 0;
};

// The family's error body for a status, as the service sends it (JSON).
std::string family_error_body(Family family, int status);

// A recorded stream body from tests/data/streams/.
std::string load_stream_fixture(const std::string& name);
// The bytes cut into pieces of `size` bytes (the last one shorter); size 0: one piece.
std::vector<std::string> split_every(std::string_view bytes, std::size_t size);

// One SSE event line of the family's shape ("data: {json}\n\n").
std::string sse_data(std::string_view json);

// OpenAI-shaped turns: one that calls `tool` with no arguments, one that answers `text`.
ScriptedResponse openai_tool_call_turn(std::string_view tool);
ScriptedResponse openai_text_turn(std::string_view text);

}  // namespace pv::test
