#include "lib/answer.hpp"

#include <gtest/gtest.h>

#include "support/utf8_cases.hpp"

namespace pv {
namespace {

// What reaches a page is decoded as the one decoder does (the JSON writer's replacing mode
// follows the same maximal-subpart rule).
TEST(DumpForPage, InvalidUtf8BecomesWhatTheDecoderGives) {
  for (const auto& c : test::utf8_cases()) {
    SCOPED_TRACE(c.what);
    const nlohmann::ordered_json value = {{"text", c.bytes}};
    EXPECT_EQ(dump_for_page(value), nlohmann::ordered_json({{"text", c.decoded}}).dump());
  }
}

}  // namespace
}  // namespace pv
