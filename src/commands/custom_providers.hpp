#pragma once
// The user's custom providers: OpenAI-compatible endpoints stored as a list under "providers" of
// "custom_providers.json", and the four commands that list and edit them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

inline constexpr std::string_view kCustomProvidersFile = "custom_providers.json";
inline constexpr std::string_view kCustomProvidersKey = "providers";

// Fields in the order of the command results. Nothing is validated or trimmed.
struct CustomProvider {
  std::string id;
  std::string name;
  std::string base_url;
  bool requires_key = false;

  bool operator==(const CustomProvider&) const = default;
};

// Reads one record from a JSON value (a stored element or the `provider` command argument): an
// object with all four keys (unknown keys ignored), or an array of the four values in field order.
// The error is the reader's description, e.g. "missing field `requires_key`" or
// "invalid type: null, expected a string".
Result<CustomProvider> read_custom_provider(const nlohmann::json& value);
// Reads a stored list: an array whose elements are all readable records.
Result<std::vector<CustomProvider>> read_custom_provider_list(const nlohmann::json& value);

// Stored form of one element (keys in byte order).
nlohmann::json custom_provider_to_value(const CustomProvider& provider);
// Command result forms (keys in field order).
nlohmann::ordered_json to_json(const CustomProvider& provider);
nlohmann::ordered_json to_json(const std::vector<CustomProvider>& providers);

// The stored list in stored order; empty when the file or "providers" is absent.
// Errors: "Store error: {}", "Deserialize error: {}".
Result<std::vector<CustomProvider>> load_custom_providers(App& app);
// Replaces the stored list; the change can be followed to its write. Errors: "Store error: {}",
// "Serialize error: {}".
Result<StoreChange> save_custom_providers(App& app, const std::vector<CustomProvider>& providers);
// The first stored entry with exactly that id; none when absent or the list cannot be loaded.
std::optional<CustomProvider> find_custom_provider(App& app, std::string_view id);
// The entries whose id differs from `id`, in order.
std::vector<CustomProvider> remove_custom_provider_by_id(std::vector<CustomProvider> providers,
                                                         std::string_view id);

// Commands. `list_custom_providers` answers the list; the edits give their change (answered as
// nothing once written).
// add: "'{}' conflicts with a built-in provider" (checked before loading),
//      "A custom provider with id '{}' already exists", loading and saving texts.
// update/delete: "Custom provider '{}' not found", loading and saving texts.
Result<std::vector<CustomProvider>> list_custom_providers(App& app);
Result<StoreChange> add_custom_provider(App& app, const CustomProvider& provider);
Result<StoreChange> update_custom_provider(App& app, const CustomProvider& provider);
Result<StoreChange> delete_custom_provider(App& app, const std::string& id);

}  // namespace pv
