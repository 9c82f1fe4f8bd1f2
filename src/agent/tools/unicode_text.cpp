#include "agent/tools/unicode_text.hpp"

#include <clocale>
#include <cstdint>
#include <cwctype>

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <fmt/format.h>

#include "framework/utf8.hpp"

namespace pv::text {

namespace {

using utf8::decode_at;
using utf8::Decoded;

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The process locale may be anything (the toolkit sets it from the environment); the case
// tables of C.UTF-8 are the same everywhere.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

// Characters that show no glyph of their own (see escape_invisible), as inclusive ranges.
struct Range {
  char32_t first, last;
};
constexpr Range kInvisible[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
    {0x2800, 0x2800},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool invisible(char32_t cp) {
  for (const auto& r : kInvisible) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

// A mark that takes no column of its own and is drawn onto the character before it (an accent,
// an enclosing circle, a vowel sign of an Indic script): glibc's width tables of C.UTF-8 give
// these, and only these among the characters invisible() lets through, the width 0.
bool combining(char32_t cp) {
  if (cp < 0x300) return false;  // the first marks
  const locale_t previous = uselocale(utf8_locale());
  const int width = wcwidth(static_cast<wchar_t>(cp));
  uselocale(previous);
  return width == 0;
}

// Whether a mark that follows `text` is drawn onto a character of it: the last character that is
// no mark is a visible one other than white space.
bool ends_in_base(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const Decoded d = decode_at(text, start);
    if (!d.valid || start + d.length != text.size() || invisible(d.cp)) return false;
    if (!combining(d.cp)) return !is_space(d.cp);
    text.remove_suffix(d.length);
  }
  return false;
}

}  // namespace

std::string escape_invisible(std::string_view text, std::string_view before) {
  std::string out;
  out.reserve(text.size());
  bool base = ends_in_base(before);  // a mark here would be drawn onto a character
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid && (invisible(d.cp) || (!base && combining(d.cp)))) {
      out += d.cp > 0xFFFF ? fmt::format("\\u{{{:X}}}", static_cast<std::uint32_t>(d.cp))
                           : fmt::format("\\u{:04X}", static_cast<std::uint32_t>(d.cp));
      base = false;
    } else {
      out.append(text.substr(i, d.length));
      if (!d.valid) {
        base = false;
      } else if (!combining(d.cp)) {
        base = !is_space(d.cp);
      }
    }
    i += d.length;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += decode_at(text, i).length;
  return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += decode_at(text, i).length;
  return text.substr(0, i);
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!d.valid) {
      out.append(text.substr(i, d.length));
    } else if (d.cp < 0x80) {
      out += static_cast<char>(d.cp >= 'A' && d.cp <= 'Z' ? d.cp + 32 : d.cp);
    } else if (d.cp == 0x130) {
      // The one unconditional mapping to more than one character.
      out += 'i';
      utf8::append(out, 0x307);
    } else {
      char32_t mapped = d.cp;
      if (locale_t locale = utf8_locale())
        mapped = static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.cp), locale));
      utf8::append(out, mapped);
    }
    i += d.length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.valid || !is_space(d.cp)) break;
    begin += d.length;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Decoded d = decode_at(text, i);
    i += d.length;
    if (!d.valid || !is_space(d.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid && is_space(d.cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace pv::text
