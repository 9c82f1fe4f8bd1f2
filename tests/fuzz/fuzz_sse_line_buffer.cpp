// Arbitrary body bytes cut into arbitrary chunks: the line buffer must hand on only valid UTF-8
// payloads, never hold more than its line limit, and give the same payloads however the bytes
// are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/utf8.hpp"
#include "providers/sse_line_buffer.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  return pv::utf8::is_valid(s);
}

std::vector<std::string> run(std::string_view body, std::size_t step, std::size_t limit) {
  pv::SseLineBuffer buffer(limit);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < body.size(); i += step) {
    buffer.append_chunk(body.substr(i, step));
    // Whatever arrives, the buffer holds at most one over-long line's worth before it gives up.
    if (buffer.buffered() > limit + 4 * step + 4) std::abort();
    while (auto payload = buffer.next_payload()) {
      if (!valid_utf8(*payload)) std::abort();
      out.emplace_back(*payload);
    }
  }
  if (buffer.overflowed()) out.push_back("<overflow>");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kLimit = 1024;
  const auto cut = run(body, step, kLimit);
  const auto whole = run(body, body.empty() ? 1 : body.size(), kLimit);
  // Overflow depends on how much arrives at once only through the open line, so the payloads
  // agree whenever neither run overflowed.
  const bool overflow = (!cut.empty() && cut.back() == "<overflow>") ||
                        (!whole.empty() && whole.back() == "<overflow>");
  if (!overflow && cut != whole) std::abort();
  return 0;
}
