#pragma once
// UTF-8 text helpers the tools share: counting and cutting by characters (Unicode scalar
// values), lower-casing, white space. Decoding and validation are utf8::'s (framework/utf8.hpp).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pv::text {

// The number of characters; each invalid byte counts as one.
std::size_t char_count(std::string_view text);

// The first `count` characters (the whole text when it has fewer).
std::string_view first_chars(std::string_view text, std::size_t count);

// Full Unicode lower-casing (simple mappings, plus U+0130 to "i" U+0307); bytes that are not
// UTF-8 are kept as they are.
std::string lower(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

// The pieces between runs of Unicode white space; white space at either end gives no piece.
std::vector<std::string> split_whitespace(std::string_view text);

// The text with every character that shows no glyph of its own written as a visible escape
// ("\u202E", "\u{E0041}" past U+FFFF): the controls (C0, DEL, C1), the bidirectional
// embeddings, overrides, isolates and marks, the zero-width and other format characters, the
// line and paragraph separators, the variation selectors, the tag characters, the blank braille
// pattern and the other default-ignorable or blank characters, and a combining mark that has no
// character to be drawn onto (at the start, after white space or after an escape). A name shown
// this way reads as it is: an override cannot turn the rest of the line around, and a mark at
// the start of a name cannot sit on the quotation mark or slash shown before it. `before` is the
// text this one follows, where a caller escapes a text piece by piece. Bytes that are not UTF-8 are
// kept as they are.
std::string escape_invisible(std::string_view text, std::string_view before = {});

}  // namespace pv::text
