/*
 * Lower-cases UTF-8 by walking the input one code point at a time: decode reads and checks it, the
 * C library's case table maps it, and encode writes it back. ASCII skips the table and the
 * encoder. The position passed by reference to decode is the only state the loop carries, and
 * decode moves it forward on every path, so the loop ends.
 */
#include "framework/text_case.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace pv {
namespace {

// glibc's C.UTF-8 locale carries the full Unicode case tables; it is opened once.
locale_t utf8_locale() {
  static locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

// Decodes one scalar value at `i`, advancing it; U+FFFD for an invalid sequence.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  // A bad continuation byte skips just the lead byte, so what follows is read afresh: E2 41 gives
  // U+FFFD and then 'A'.
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms and surrogates: E0 80 80 yields 0, below the three-byte minimum 0x800,
  // and ED A0 80 yields 0xD800.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = decode(text, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    // Without the locale, characters beyond ASCII pass through unchanged.
    if (locale != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    encode(cp, out);
  }
  return out;
}

}  // namespace pv
