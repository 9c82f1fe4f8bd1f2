#pragma once
// The program's one UTF-8 decoder and validator. Text from outside (provider streams, the X
// clipboard and window titles, file and folder names, page paths, stored rows) is read here.
// An invalid sequence is replaced the way WHATWG's decoder and Unicode's "maximal subpart"
// practice do: each longest prefix that could still have begun a valid sequence (at least one
// byte) becomes one U+FFFD, so "\xE2\x82" + "A" is U+FFFD "A", "\xC0\x80" is two U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pv::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Decoded {
  char32_t cp = 0;         // the scalar value when `valid`
  std::size_t length = 1;  // bytes taken: the sequence, or the maximal subpart to replace
  bool valid = false;
  bool truncated = false;  // invalid only because the bytes end: more could complete it
};

// The sequence at `at` (< bytes.size()).
Decoded decode_at(std::string_view bytes, std::size_t at);

bool is_valid(std::string_view bytes);

// `bytes` with each invalid sequence (a cut one at the end included) replaced by U+FFFD.
std::string to_valid(std::string_view bytes);

// The first invalid sequence: where it starts and how many bytes it spans (its maximal
// subpart), `truncated` when the text ends inside a sequence that more bytes could complete.
struct Fault {
  std::size_t index = 0;
  std::size_t length = 0;
  bool truncated = false;
};
std::optional<Fault> first_fault(std::string_view bytes);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t cp);

}  // namespace pv::utf8
