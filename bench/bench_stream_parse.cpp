// Parsing speed of streamed answers: 100 MB of realistic event-stream bytes of each family, fed
// in 16 KiB pieces (what curl hands its write callback), through
//   (a) a bare memchr line split of the same bytes (the floor),
//   (b) SseLineBuffer alone (UTF-8 decoding, trimming, the "data: " test),
//   (c) SseLineBuffer and the family's payload reader (JSON parsing and the event rules).
// Prints MB/s and ns per event for each, side by side. Plain timed program; run it from a
// Release build.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "best_time.hpp"
#include "providers/provider_family.hpp"
#include "providers/sse_line_buffer.hpp"

namespace {

constexpr std::size_t kTarget = 100u << 20;
constexpr std::size_t kPiece = 16u << 10;

// Answer pieces as models send them: short words, punctuation, some accented and CJK text.
const char* const kWords[] = {"The",         " quick",  " answer", " is",           " \u00fcber",
                              " 42",         ".",       "\\n\\n",  "```cpp",        "\\n",
                              " int",        " main()", " {",      " \u4e16\u754c", " caf\u00e9",
                              " \U0001F680", ",",       " and",    " then",         " some"};

std::string openai_stream(std::size_t& events) {
  std::string out;
  out.reserve(kTarget + 4096);
  std::size_t i = 0;
  while (out.size() < kTarget) {
    out +=
        R"(data: {"id":"chatcmpl-AQ3kx7","object":"chat.completion.chunk","created":1730800000,)"
        R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,)"
        R"("delta":{"content":")";
    out += kWords[i++ % std::size(kWords)];
    out += R"("},"logprobs":null,"finish_reason":null}],"usage":null})";
    out += "\n\n";
    ++events;
  }
  out += "data: [DONE]\n\n";
  return out;
}

std::string anthropic_stream(std::size_t& events) {
  std::string out;
  out.reserve(kTarget + 4096);
  std::size_t i = 0;
  while (out.size() < kTarget) {
    out += "event: content_block_delta\n";
    out += R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
    out += kWords[i++ % std::size(kWords)];
    out += "\"}}\n\n";
    ++events;
  }
  out += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

std::string gemini_stream(std::size_t& events) {
  std::string out;
  out.reserve(kTarget + 4096);
  std::size_t i = 0;
  while (out.size() < kTarget) {
    out += R"(data: {"candidates": [{"content": {"parts": [{"text": ")";
    // Gemini sends longer pieces per event.
    for (int k = 0; k < 8; ++k) out += kWords[i++ % std::size(kWords)];
    out += R"("}],"role": "model"},"index": 0}],"usageMetadata": {"promptTokenCount": 8,)"
           R"("totalTokenCount": 8},"modelVersion": "gemini-1.5-flash-002"})";
    out += "\r\n\r\n";
    ++events;
  }
  return out;
}

volatile std::size_t g_sink = 0;

std::size_t bare_split(std::string_view body) {
  // Lines are cut with memchr; a line cut by a piece boundary is carried over like a real
  // splitter must.
  std::string carry;
  std::size_t lines = 0;
  for (std::size_t off = 0; off < body.size(); off += kPiece) {
    std::string_view piece = body.substr(off, kPiece);
    while (true) {
      const void* lf = std::memchr(piece.data(), '\n', piece.size());
      if (!lf) {
        carry.append(piece);
        break;
      }
      const auto n = static_cast<std::size_t>(static_cast<const char*>(lf) - piece.data());
      if (!carry.empty()) {
        carry.append(piece.substr(0, n));
        g_sink += carry.size();
        carry.clear();
      } else {
        g_sink += n;
      }
      ++lines;
      piece.remove_prefix(n + 1);
    }
  }
  return lines;
}

std::size_t line_buffer(std::string_view body) {
  pv::SseLineBuffer buffer;
  std::size_t payloads = 0;
  for (std::size_t off = 0; off < body.size(); off += kPiece) {
    buffer.append_chunk(body.substr(off, kPiece));
    while (auto p = buffer.next_payload()) {
      g_sink += p->size();
      ++payloads;
    }
  }
  return payloads;
}

template <pv::ProviderKind kind>
std::size_t full_parse(std::string_view body) {
  pv::SseLineBuffer buffer;
  std::size_t pieces = 0;
  auto reader = pv::provider_family(kind).make_reader(false, [&](std::string_view t) {
    g_sink += t.size();
    ++pieces;
  });
  for (std::size_t off = 0; off < body.size(); off += kPiece) {
    buffer.append_chunk(body.substr(off, kPiece));
    while (auto p = buffer.next_payload()) {
      if (reader->handle_payload(*p).action != pv::PayloadAction::Continue) return pieces;
    }
  }
  return pieces;
}

void report(const char* family, std::string_view body, std::size_t events,
            const std::function<std::size_t(std::string_view)>& parse) {
  const double mb = static_cast<double>(body.size()) / (1u << 20);
  std::size_t n = 0;
  const double t_split = pv::bench::best_seconds([&] { n = bare_split(body); }, 3);
  const double t_buffer = pv::bench::best_seconds([&] { n = line_buffer(body); }, 3);
  const double t_full = pv::bench::best_seconds([&] { n = parse(body); }, 2);
  const double e = static_cast<double>(events);
  std::printf(
      "%-10s %7.1f MB %9zu events | split %8.0f MB/s %6.1f ns/ev | buffer %8.0f MB/s "
      "%6.1f ns/ev (%.2fx split) | buffer+parse %6.0f MB/s %7.1f ns/ev (%.1fx split)\n",
      family, mb, events, mb / t_split, t_split * 1e9 / e, mb / t_buffer, t_buffer * 1e9 / e,
      t_buffer / t_split, mb / t_full, t_full * 1e9 / e, t_full / t_split);
}

}  // namespace

int main() {
  std::size_t events = 0;
  std::string body = openai_stream(events);
  report("openai", body, events, full_parse<pv::ProviderKind::OpenAiCompatible>);
  events = 0;
  body = anthropic_stream(events);
  report("anthropic", body, events, full_parse<pv::ProviderKind::Anthropic>);
  events = 0;
  body = gemini_stream(events);
  report("gemini", body, events, full_parse<pv::ProviderKind::Google>);
  return 0;
}
