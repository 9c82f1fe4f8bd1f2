#pragma once
// Standard Base64 (alphabet A-Z a-z 0-9 + /), always padded with "=" to a multiple of four.
// The decoder is strict: it accepts exactly the texts the encoder writes and nothing else, so a
// value either round-trips bit for bit or is recognised as not being Base64 at all.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// The bytes of a canonical padded Base64 text, or none. Rejected: a length that is not a multiple
// of four, any character outside the alphabet (blanks and line breaks included), "=" anywhere but
// the last one or two places, and set bits in the unused low bits of the last character before
// the padding. The empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace pv
