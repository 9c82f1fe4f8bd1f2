/*
 * Decodes, checks and repairs UTF-8 around one strict step: decode_at judges a single sequence,
 * first_fault walks a text with it, and is_valid and to_valid build on that walk. Both walks jump
 * over ASCII runs before each decoding step. append goes the other way, from scalar value to
 * bytes, and leaves it to the caller to pass a valid one.
 */
#include "framework/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace pv::utf8 {
namespace {

// The index of the first byte at or after `at` that is not ASCII, eight bytes at a time (most
// text the program reads is ASCII).
std::size_t skip_ascii(std::string_view bytes, std::size_t at) {
  // `at` must not exceed the size, or the unsigned subtraction wraps; decode_at keeps to this by
  // counting only bytes that are present.
  while (bytes.size() - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    // A set top bit marks a non-ASCII byte. The byte loop below then finds which one, so byte
    // order doesn't matter.
    if ((word & 0x8080808080808080ULL) != 0) break;
    at += 8;
  }
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
  return at;
}

}  // namespace

Decoded decode_at(std::string_view bytes, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(bytes[at]);
  if (b0 < 0x80) return {b0, 1, true, false};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false, false};  // a continuation byte, C0, C1 or F5..FF
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (at + taken >= bytes.size()) return {0, taken, false, true};
    const auto b = static_cast<unsigned char>(bytes[at + taken]);
    const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, so the caller decodes it next as a possible start: F0 9F
    // 41 gives length 2 and keeps the 41.
    if (b < min || b > max) return {0, taken, false, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++taken;
  }
  return {cp, taken, true, false};
}

std::optional<Fault> first_fault(std::string_view bytes) {
  for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return Fault{i, d.length, d.truncated};
    i += d.length;
  }
  return std::nullopt;
}

bool is_valid(std::string_view bytes) {
  return !first_fault(bytes).has_value();
}

std::string to_valid(std::string_view bytes) {
  auto fault = first_fault(bytes);
  if (!fault) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t span = 0;  // start of the valid bytes not yet copied
  // Everything before the first fault is known to be valid; `span` stays 0 so the first append
  // copies it.
  std::size_t i = fault->index;
  while (i < bytes.size()) {
    i = skip_ascii(bytes, i);
    if (i >= bytes.size()) break;
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) {
      out.append(bytes.substr(span, i - span));
      out.append(kReplacement);
      span = i + d.length;
    }
    i += d.length;
  }
  // When the text ends in a fault, `span` equals the size and this adds nothing.
  out.append(bytes.substr(span));
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace pv::utf8
