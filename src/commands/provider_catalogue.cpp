/*
 * Turns a provider id into an owned ProviderInfo, from a fixed table or from the stored custom
 * providers. builtin_provider and builtin_providers copy table rows unchanged. resolve_provider
 * starts from such a copy, replaces its base URL if the App's ServiceOptions name one, and turns
 * to the custom list only when the table has no such id.
 */
#include "commands/provider_catalogue.hpp"

#include <array>

#include "commands/custom_providers.hpp"
#include "commands/service_options.hpp"

namespace pv {
namespace {

// The views point at string literals, so a row stays valid for the whole run.
struct CatalogueEntry {
  std::string_view id;
  std::string_view name;
  std::string_view base_url;
  bool requires_key;
  ProviderKind kind;
  bool offers_tools;  // the agent's tools are sent to it (the five cloud services)
};

constexpr auto kOpenAi = ProviderKind::OpenAiCompatible;

// clang-format off
constexpr std::array<CatalogueEntry, 7> kCatalogue{{
    // id         name                 base URL                                            key    family                   tools
    {"openai",    "OpenAI",            "https://api.openai.com/v1",                        true,  kOpenAi,                 true},
    {"anthropic", "Anthropic",         "https://api.anthropic.com/v1",                     true,  ProviderKind::Anthropic, true},
    {"google",    "Google",            "https://generativelanguage.googleapis.com/v1beta", true,  ProviderKind::Google,    true},
    {"grok",      "Grok",              "https://api.x.ai/v1",                              true,  kOpenAi,                 true},
    {"mistral",   "Mistral",           "https://api.mistral.ai/v1",                        true,  kOpenAi,                 true},
    {"ollama",    "Ollama (Local)",    "http://localhost:11434/v1",                        false, kOpenAi,                 false},
    {"lmstudio",  "LM Studio (Local)", "http://localhost:1234/v1",                         false, kOpenAi,                 false},
}};
// clang-format on

ProviderInfo info_of(const CatalogueEntry& entry) {
  // Filled by position: the order here must follow the member order of ProviderInfo.
  return ProviderInfo{std::string(entry.id),
                      std::string(entry.name),
                      std::string(entry.base_url),
                      entry.requires_key,
                      entry.kind,
                      entry.offers_tools};
}

}  // namespace

std::optional<ProviderInfo> builtin_provider(std::string_view id) {
  for (const auto& entry : kCatalogue) {
    if (entry.id == id) return info_of(entry);
  }
  return std::nullopt;
}

std::vector<ProviderInfo> builtin_providers() {
  std::vector<ProviderInfo> all;
  all.reserve(kCatalogue.size());
  for (const auto& entry : kCatalogue) all.push_back(info_of(entry));
  return all;
}

std::optional<ProviderInfo> resolve_provider(App& app, std::string_view id) {
  // The catalogue always wins, also over a hand-edited custom entry with a built-in id.
  if (auto builtin = builtin_provider(id)) {
    // Held in a local so that the map, and the iterator into it, outlive the lookup.
    const auto options = service_options(app);
    if (auto it = options->base_urls.find(id); it != options->base_urls.end())
      builtin->base_url = it->second;
    return builtin;
  }
  auto custom = find_custom_provider(app, id);
  if (!custom) return std::nullopt;
  // The tools flag is not given, so a custom provider gets the default that ProviderInfo has for
  // it.
  return ProviderInfo{custom->id, custom->name, custom->base_url, custom->requires_key,
                      ProviderKind::OpenAiCompatible};
}

}  // namespace pv
