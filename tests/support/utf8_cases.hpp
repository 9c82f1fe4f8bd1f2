#pragma once
// The one table of UTF-8 decoding cases every reader of outside text is held to: each maximal
// subpart of an invalid sequence becomes one U+FFFD (WHATWG's decoder, Unicode's recommended
// practice). The decoder, the validator, the stream line buffer, the page writer and the X
// clipboard are each tested against it.
#include <string>
#include <vector>

namespace pv::test {

struct Utf8Case {
  const char* what;
  std::string bytes;
  std::string decoded;
};

inline const std::vector<Utf8Case>& utf8_cases() {
  static const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  static const std::vector<Utf8Case> cases = {
      {"empty", "", ""},
      {"ascii", "plain ascii", "plain ascii"},
      {"nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two bytes", "\xC3\xA9", "\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"two continuations", "\x80\xBF", r + r},
      {"byte never used",
       "a\xFF"
       "b",
       "a" + r + "b"},
      {"C0 and C1 leads", "\xC0\xAF\xC1\xBF", r + r + r + r},
      {"cut two-byte at the end", "ok\xC3", "ok" + r},
      {"cut three-byte at the end", "ok\xE2\x82", "ok" + r},
      {"cut four-byte at the end", "\xF0\x9F\x98", r},
      {"cut three-byte before ascii",
       "\xE2\x82"
       "A",
       r + "A"},
      {"cut four-byte before ascii",
       "\xF0\x9F"
       "A",
       r + "A"},
      {"cut sequence before a lead", "\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", r + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lead F5", "\xF5\x80\x80\x80", r + r + r + r},
      {"five-byte form", "\xF8\x88\x80\x80\x80", r + r + r + r + r},
      {"valid after a bad lead", "\xE0\xA0\x80\xE0\x9F\x80", "\xE0\xA0\x80" + r + r + r},
      {"continuation after a full sequence", "\xC3\xA9\xA9", "\xC3\xA9" + r},
  };
  return cases;
}

}  // namespace pv::test
