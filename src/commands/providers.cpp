/*
 * Looks up providers by id in a fixed table, then among the stored custom ones, with base URLs
 * that can be replaced at run time. The replacements sit in one map shared by the whole process
 * and guarded by its mutex. builtin_provider consults that map on each match, so resolve_provider
 * sees a replacement too.
 */
#include "commands/providers.hpp"

#include <array>
#include <map>
#include <mutex>

#include "commands/custom_providers.hpp"

namespace pv {
namespace {

struct CatalogueEntry {
  std::string_view id;
  std::string_view name;
  std::string_view base_url;
  bool requires_key;
  ProviderKind kind;
};

constexpr std::array<CatalogueEntry, 7> kCatalogue{{
    {"openai", "OpenAI", "https://api.openai.com/v1", true, ProviderKind::OpenAiCompatible},
    {"anthropic", "Anthropic", "https://api.anthropic.com/v1", true, ProviderKind::Anthropic},
    {"google", "Google", "https://generativelanguage.googleapis.com/v1beta", true,
     ProviderKind::Google},
    {"grok", "Grok", "https://api.x.ai/v1", true, ProviderKind::OpenAiCompatible},
    {"mistral", "Mistral", "https://api.mistral.ai/v1", true, ProviderKind::OpenAiCompatible},
    {"ollama", "Ollama (Local)", "http://localhost:11434/v1", false,
     ProviderKind::OpenAiCompatible},
    {"lmstudio", "LM Studio (Local)", "http://localhost:1234/v1", false,
     ProviderKind::OpenAiCompatible},
}};

struct Overrides {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> base_urls;
};

// Built on the first call, which the language makes safe across threads; all access to the map
// goes through here and takes the mutex.
Overrides& overrides() {
  static Overrides instance;
  return instance;
}

}  // namespace

std::optional<ProviderInfo> builtin_provider(std::string_view id) {
  for (const auto& entry : kCatalogue) {
    if (entry.id != id) continue;
    ProviderInfo info{std::string(entry.id), std::string(entry.name), std::string(entry.base_url),
                      entry.requires_key, entry.kind};
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    // The URL is copied while the lock is held, so the result does not depend on later changes to
    // the map.
    if (auto it = o.base_urls.find(id); it != o.base_urls.end()) info.base_url = it->second;
    return info;
  }
  return std::nullopt;
}

std::optional<ProviderInfo> resolve_provider(App& app, std::string_view id) {
  // The catalogue always wins, also over a hand-edited custom entry with a built-in id.
  if (auto builtin = builtin_provider(id)) return builtin;
  auto custom = find_custom_provider(app, id);
  if (!custom) return std::nullopt;
  return ProviderInfo{custom->id, custom->name, custom->base_url, custom->requires_key,
                      ProviderKind::OpenAiCompatible};
}

// A second call for the same id replaces the first URL. An id outside the table is stored but has
// no effect, since the map is read only after a table match.
void set_base_url_override(std::string provider_id, std::string base_url) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.base_urls[std::move(provider_id)] = std::move(base_url);
}

// Later lookups give the table's URLs again; a ProviderInfo already handed out keeps the URL it
// was given.
void clear_base_url_overrides() {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  o.base_urls.clear();
}

}  // namespace pv
