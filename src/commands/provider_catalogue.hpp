#pragma once
// The built-in provider catalogue and the one lookup every user of a provider id goes through.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider_info.hpp"

namespace pv {

class App;

// The catalogue entry whose id is exactly `id` (case-sensitive): openai, anthropic, google, grok,
// mistral, ollama, lmstudio; none for any other id. As the catalogue has it: what a request uses
// comes from `resolve_provider`.
std::optional<ProviderInfo> builtin_provider(std::string_view id);

// Every catalogue entry in the catalogue's order, as `builtin_provider` gives each.
std::vector<ProviderInfo> builtin_providers();

// The catalogue first (with the base URL a test chose in its ServiceOptions, if any), then the
// first stored custom provider with that id (an unreadable custom list counts as empty); none
// when neither knows the id. Callers report none in their own words
// ("Unknown provider: {}").
std::optional<ProviderInfo> resolve_provider(App& app, std::string_view id);

}  // namespace pv
