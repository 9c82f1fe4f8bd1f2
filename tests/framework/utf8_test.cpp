/*
 * Checks the UTF-8 functions against a shared table, hand-picked faults and random bytes, each
 * test standing alone.
 */
#include "framework/utf8.hpp"

#include <random>

#include <gtest/gtest.h>

#include "support/utf8_cases.hpp"

namespace pv {
namespace {

TEST(Utf8, DecoderAndValidatorFollowTheTable) {
  for (const auto& c : test::utf8_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8::to_valid(c.bytes), c.decoded);
    // A text is valid exactly when decoding leaves it unchanged, so the table needs no separate
    // column for validity.
    EXPECT_EQ(utf8::is_valid(c.bytes), c.bytes == c.decoded);
    EXPECT_EQ(utf8::first_fault(c.bytes).has_value(), c.bytes != c.decoded);
  }
}

TEST(Utf8, FirstFaultNamesTheMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::size_t index, length;
    bool truncated;
  };
  // In the second case E2 82 starts a three-byte sequence that A cannot finish: a fault at 10, two
  // bytes long. Truncated is true only where the text ends inside a sequence that could still be
  // completed, as after F0 9F 98.
  const Case cases[] = {
      {"abc\xFF", 3, 1, false},
      {"abcdefghij\xE2\x82"
       "A",
       10, 2, false},
      {"\xE0\x80\x80", 0, 1, false},
      {"ok\xF0\x9F\x98", 2, 3, true},
      {"\xC3", 0, 1, true},
      {"\xC3\xA9\xED\xBF\xBF", 2, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto fault = utf8::first_fault(c.bytes);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->index, c.index);
    EXPECT_EQ(fault->length, c.length);
    EXPECT_EQ(fault->truncated, c.truncated);
  }
}

// Random bytes, biased towards the bytes that make UTF-8 hard: the result is always valid, a
// second pass changes nothing, and decoding a valid text returns it unchanged.
TEST(Utf8, RandomBytesAlwaysDecodeToValidText) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(20261216);
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                       0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                       0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 11, so the empty text is covered too.
    std::string bytes(rng() % 12, '\0');
    for (auto& b : bytes) b = static_cast<char>(interesting[rng() % sizeof interesting]);
    const std::string decoded = utf8::to_valid(bytes);
    ASSERT_TRUE(utf8::is_valid(decoded)) << testing::PrintToString(bytes);
    ASSERT_EQ(utf8::to_valid(decoded), decoded);
  }
}

TEST(Utf8, AppendWritesEachLength) {
  std::string out;
  // One character for each encoded length, from one byte to four.
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8::append(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace pv
