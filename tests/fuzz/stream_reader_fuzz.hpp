#pragma once
// What the three stream-reader fuzzers share: arbitrary payloads (one per input line) through a
// family's reader, plain and with tools. Nothing may crash, and every text and call it yields
// must be writable as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/utf8.hpp"
#include "providers/chat_types.hpp"
#include "providers/provider_family.hpp"

namespace pv::fuzz {

inline int run_stream_reader(pv::ProviderKind kind, const std::uint8_t* data, std::size_t size) {
  const std::string input =
      pv::utf8::to_valid(std::string_view(reinterpret_cast<const char*>(data), size));
  for (bool with_tools : {false, true}) {
    std::size_t pieces = 0;
    auto reader = pv::provider_family(kind).make_reader(with_tools, [&](std::string_view text) {
      if (text.empty()) std::abort();
      ++pieces;
    });
    std::size_t start = 0;
    while (start <= input.size()) {
      std::size_t end = input.find('\n', start);
      if (end == std::string::npos) end = input.size();
      const auto outcome =
          reader->handle_payload(std::string_view(input).substr(start, end - start));
      if (outcome.action != pv::PayloadAction::Continue) break;
      start = end + 1;
    }
    const pv::StreamTurn turn = reader->finish_turn();
    nlohmann::json out = {{"text", turn.text}, {"stop", turn.stop_reason}};
    for (const auto& call : turn.tool_calls) {
      out["calls"].push_back({{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
    }
    (void)out.dump();
    if (pieces > 0 && turn.text.empty()) std::abort();
  }
  return 0;
}

}  // namespace pv::fuzz
