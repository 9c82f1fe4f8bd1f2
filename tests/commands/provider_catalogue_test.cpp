/*
 * Pins how a provider id becomes a provider record. builtin_provider answers from the catalogue by
 * exact id; resolve_provider asks that catalogue first, then the custom list of the given app, and
 * swaps in a base URL from the app's options if the id already names a catalogue entry. The store
 * tests write custom_providers.json into the fixture's folder and then call reopen(), so that the
 * app meets the new content.
 */
#include "commands/provider_catalogue.hpp"

#include <gtest/gtest.h>

#include "commands/custom_providers.hpp"
#include "data_app_fixture.hpp"
#include "support/service_options.hpp"

namespace pv {
namespace {

TEST(ProviderCatalogue, HoldsTheSevenBuiltInProviders) {
  struct Row {
    const char* id;
    const char* name;
    const char* scheme_and_port_path;  // what the base URL starts and ends with
    const char* path;
    bool requires_key;
    ProviderKind kind;
    bool offers_tools;
  };
  const Row rows[] = {
      {"openai", "OpenAI", "https://", "/v1", true, ProviderKind::OpenAiCompatible, true},
      {"anthropic", "Anthropic", "https://", "/v1", true, ProviderKind::Anthropic, true},
      {"google", "Google", "https://", "/v1beta", true, ProviderKind::Google, true},
      {"grok", "Grok", "https://", "/v1", true, ProviderKind::OpenAiCompatible, true},
      {"mistral", "Mistral", "https://", "/v1", true, ProviderKind::OpenAiCompatible, true},
      {"ollama", "Ollama (Local)", "http://", ":11434/v1", false, ProviderKind::OpenAiCompatible,
       false},
      {"lmstudio", "LM Studio (Local)", "http://", ":1234/v1", false,
       ProviderKind::OpenAiCompatible, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    auto p = builtin_provider(r.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id, r.id);
    EXPECT_EQ(p->name, r.name);
    // rfind from position 0 can match only at the very start, so this is a prefix test; a miss
    // gives npos and fails too.
    EXPECT_EQ(p->base_url.rfind(r.scheme_and_port_path, 0), 0u) << p->base_url;
    EXPECT_TRUE(p->base_url.ends_with(r.path)) << p->base_url;
    EXPECT_EQ(p->requires_key, r.requires_key);
    EXPECT_EQ(p->kind, r.kind);
    EXPECT_EQ(p->offers_tools, r.offers_tools) << "only the five cloud services get the tools";
  }
  // Pins the number behind the enumerator: a kind inserted ahead of Google would shift it, while
  // the comparisons by name above would still pass.
  EXPECT_EQ(static_cast<int>(ProviderKind::Google), 2);
  // The lookup is exact, so another case, a trailing blank and the empty id all miss.
  for (const char* id : {"OpenAI", "openai ", "", "Ollama", "custom"}) {
    EXPECT_FALSE(builtin_provider(id)) << "'" << id << "' is not built in";
  }
}

using ResolveProvider = test::DataAppTest;

TEST_F(ResolveProvider, AnAppsOwnBaseUrlRedirectsOnlyItsCatalogueEntry) {
  // Taken before the override is set, so that a catalogue changed in place would show in the
  // comparison below.
  const auto original = builtin_provider("anthropic")->base_url;
  test::options_of(*app).base_urls = {{"anthropic", "http://127.0.0.1:9/v1"},
                                      {"nobody", "http://127.0.0.1:9"}};
  EXPECT_EQ(resolve_provider(*app, "anthropic")->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(builtin_provider("anthropic")->base_url, original) << "the catalogue stays as it is";
  EXPECT_EQ(resolve_provider(*app, "openai")->base_url.rfind("https://", 0), 0u);
  EXPECT_FALSE(resolve_provider(*app, "nobody")) << "a base URL adds no provider";
}

TEST_F(ResolveProvider, CatalogueFirstThenTheFirstCustomEntry) {
  // "OpenAI" differs from the built-in "openai" by case alone and so counts as a custom id; it
  // stands twice to show that the first entry is used.
  write_file("custom_providers.json", R"({"providers": [
    {"id": "OpenAI", "name": "Mine", "base_url": " http://127.0.0.1:8080/ ", "requires_key": false},
    {"id": "google", "name": "Shadow", "base_url": "http://x", "requires_key": false},
    {"id": "OpenAI", "name": "Second", "base_url": "http://y", "requires_key": true}]})");
  reopen();
  auto mine = resolve_provider(*app, "OpenAI");
  ASSERT_TRUE(mine);
  // Compares the whole record: the blanks and the final slash of the base URL come back as
  // written.
  EXPECT_EQ(*mine, (ProviderInfo{"OpenAI", "Mine", " http://127.0.0.1:8080/ ", false,
                                 ProviderKind::OpenAiCompatible}));
  auto google = resolve_provider(*app, "google");
  ASSERT_TRUE(google);
  EXPECT_EQ(*google, *builtin_provider("google")) << "a hand-edited built-in id never wins";
  EXPECT_FALSE(resolve_provider(*app, "unknown"));
  auto local = resolve_provider(*app, "ollama");
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->requires_key);
}

TEST_F(ResolveProvider, ADamagedCustomListHidesCustomIdsButNotBuiltIns) {
  // Well-formed JSON, but the entry has no requires_key, unlike the entries of the test above.
  write_file("custom_providers.json", R"({"providers": [
    {"id": "mine", "name": "Mine", "base_url": "http://x"}]})");
  reopen();
  EXPECT_FALSE(resolve_provider(*app, "mine"));
  EXPECT_TRUE(resolve_provider(*app, "mistral"));
}

TEST_F(ResolveProvider, AnUnopenableStoreStillResolvesBuiltIns) {
  // A folder under the file's name makes the open itself fail, before there is any content to
  // judge.
  std::filesystem::create_directory(dir / "custom_providers.json");
  reopen();
  EXPECT_FALSE(resolve_provider(*app, "mine"));
  EXPECT_TRUE(resolve_provider(*app, "openai"));
}

}  // namespace
}  // namespace pv
