// Time of the nesting-bounded JSON reader (`pv::parse_json`) by the size of one hostile text, the
// shape a server can send as one event-stream line: a normal answer chunk with a member holding
// N empty objects, {"choices":[...],"junk":[{},{},...]}. Beside it, on the same texts:
//   (a) nlohmann's own unbounded parse (the floor),
//   (b) the bound through nlohmann's callback parser, the way it was read before, which searches
//       the enclosing array after every closed object (only up to 100,000 objects: it grows with
//       the square of the size and 400,000 took most of a minute).
// Also a text of deep but allowed nesting repeated side by side, and one long string full of
// brackets and escapes. Prints ms and ns per byte; plain timed program, run it from a Release
// build.
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "best_time.hpp"
#include "framework/json_parse.hpp"

namespace {

volatile std::size_t g_sink = 0;

// Keeps the parse from being optimised away.
void keep(const nlohmann::json& value) {
  g_sink = g_sink + value.size();
}

std::string junk_line(std::size_t objects) {
  std::string text = R"({"choices":[{"delta":{"content":"Hello"},"index":0}],"junk":[)";
  text.reserve(text.size() + objects * 3 + 2);
  for (std::size_t i = 0; i < objects; ++i) text += i == 0 ? "{}" : ",{}";
  text += "]}";
  return text;
}

// `groups` copies of 128 levels of arrays side by side in one array: as deep as is allowed.
std::string deep_groups(std::size_t groups) {
  const std::string one = std::string(127, '[') + "1" + std::string(127, ']');
  std::string text = "[";
  for (std::size_t i = 0; i < groups; ++i) text += (i == 0 ? "" : ",") + one;
  return text + "]";
}

std::string bracket_string(std::size_t bytes) {
  std::string text = "\"";
  while (text.size() < bytes) text += R"([{\"\\[)";
  return text + "\"";
}

// The former reader: the bound in a callback of nlohmann's callback parser.
nlohmann::json callback_bound(std::string_view text) {
  auto bound = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) &&
        static_cast<std::size_t>(depth) >= pv::kMaxJsonNesting) {
      throw nlohmann::json::out_of_range::create(406, "too deep", nullptr);
    }
    return true;
  };
  return nlohmann::json::parse(text, bound, false);
}

void row(const char* shape, std::size_t count, const std::string& text, bool with_callback) {
  const int repeats = text.size() > (8u << 20) ? 2 : 3;
  const double bounded = pv::bench::best_seconds([&] { keep(pv::parse_json(text)); }, repeats);
  const double floor = pv::bench::best_seconds([&] { keep(nlohmann::json::parse(text)); }, repeats);
  const double bytes = static_cast<double>(text.size());
  std::printf("%-16s %9zu %8.2f MB | parse_json %9.1f ms %6.1f ns/B | floor %9.1f ms %6.1f ns/B",
              shape, count, bytes / 1e6, bounded * 1e3, bounded * 1e9 / bytes, floor * 1e3,
              floor * 1e9 / bytes);
  if (with_callback) {
    const double before = pv::bench::best_seconds([&] { keep(callback_bound(text)); }, 1);
    std::printf(" | callback (before) %9.1f ms %8.1f ns/B", before * 1e3, before * 1e9 / bytes);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  for (std::size_t objects = 12'500; objects <= 3'200'000; objects *= 2) {
    row("junk objects", objects, junk_line(objects), objects <= 100'000);
  }
  // The longest line the stream reader takes (16 MiB): the longest one parse can hold a prompt.
  row("junk objects", 5'500'000, junk_line(5'500'000), false);
  for (std::size_t groups : {1'000, 10'000, 40'000}) {
    row("128-deep groups", groups, deep_groups(groups), false);
  }
  for (std::size_t megabytes : {1, 4, 16}) {
    row("bracket string", megabytes, bracket_string(megabytes << 20), false);
  }
  return 0;
}
