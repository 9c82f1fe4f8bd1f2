/*
 * Converts between bytes and padded Base64 text by packing three bytes into a 24-bit number and
 * splitting it into four 6-bit values, or the reverse. The encoder handles the one or two bytes
 * left over separately. The decoder counts the padding first, then checks characters and leftover
 * bits group by group, dropping all output at the first violation.
 */
#include "framework/base64.hpp"

#include <array>

namespace pv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for alphabet characters, -1 for everything else ("=" included).
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" packs to 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    std::uint32_t n =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills the first character and two bits of the second; "M" gives 19 and 16, so
    // "TQ==".
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // At most two places count as padding, so in "A===" the first "=" is still looked up in the
  // table and rejected.
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t pad = last ? padding : 0;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // The unsigned cast keeps bytes above 0x7F from becoming negative table indexes.
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (k >= 4 - pad) {
        n <<= 6;  // a padding place; the character is "=" by the test above
        continue;
      }
      std::int8_t v = kDecode[c];
      if (v < 0) return std::nullopt;  // "=" in the middle lands here too
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad == 2) {
      // "TQ==" leaves n at 0x4D0000 and passes, while "TR==" leaves 0x4D1000 and is refused,
      // although both would yield "M".
      if ((n & 0xFFFF) != 0) return std::nullopt;  // bits the encoder leaves clear
      break;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad == 1) {
      // With one "=", two bytes are real and the low eight bits must be clear: "TWE=" passes,
      // "TWF=" leaves 0x40.
      if ((n & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace pv
