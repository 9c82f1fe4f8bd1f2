#include "framework/base64.hpp"

#include <random>

#include <gtest/gtest.h>

namespace pv {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (auto [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Base64, RoundTripsEveryLengthOfRandomBytes) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    auto text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64, RejectsEverythingTheEncoderWouldNotWrite) {
  const char* rejected[] = {
      "Zg",        // padding left out
      "Zg=",       // padding short
      "Zg===",     // too much padding
      "Zh==",      // unused bits set: not canonical
      "Zm9=",      // unused bits set with one "="
      "Zg==\n",    // trailing line break
      " Zm9v",     // leading blank
      "Zm9v\r\n",  // line ending
      "Zm-v",      // URL-safe alphabet
      "Zm_v",
      "Z===",  // three padding characters
      "====",
      "Zg==Zm9v",  // padding in the middle
      "Zg=a",      // "=" followed by data
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base64_decode(text));
  }
  EXPECT_FALSE(base64_decode(std::string_view("Zm9\0", 4)));
  EXPECT_FALSE(base64_decode("\xc3\xa9\xc3\xa9"));  // non-ASCII bytes
}

}  // namespace
}  // namespace pv
