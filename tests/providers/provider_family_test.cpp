// The family table: every protocol family has its row, in its own slot, with every part set, so
// the prompt frame, the agent and the key test can never reach a missing or another family's part.
#include "providers/provider_family.hpp"

#include <gtest/gtest.h>

#include "commands/provider_catalogue.hpp"

namespace pv {
namespace {

TEST(ProviderFamilyTable, EveryKindHasItsOwnCompleteRow) {
  for (std::size_t i = 0; i < kProviderKindCount; ++i) {
    SCOPED_TRACE(i);
    const auto kind = static_cast<ProviderKind>(i);
    const ProviderFamily& family = provider_family(kind);
    EXPECT_EQ(family.kind, kind);
    EXPECT_NE(family.plain_request, nullptr);
    EXPECT_NE(family.tools_request, nullptr);
    EXPECT_NE(family.make_reader, nullptr);
    EXPECT_NE(family.assistant_entry, nullptr);
    EXPECT_NE(family.append_tool_result, nullptr);
    EXPECT_NE(family.test_key, nullptr);
  }
  for (const char* id :
       {"openai", "anthropic", "google", "grok", "mistral", "ollama", "lmstudio"}) {
    const auto provider = builtin_provider(id);
    ASSERT_TRUE(provider) << id;
    EXPECT_LT(static_cast<std::size_t>(provider->kind), kProviderKindCount) << id;
  }
}

}  // namespace
}  // namespace pv
