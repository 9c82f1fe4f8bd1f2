/*
 * Keeps the user's own providers as one JSON array under a single store key. Each change loads the
 * whole list, alters it in memory and sets it again as a whole, giving back the StoreChange.
 * Reading is strict: one bad record fails the entire list, so a change to a damaged list stops
 * before anything is set.
 */
#include "commands/custom_providers.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/json_reader.hpp"
#include "commands/provider_catalogue.hpp"

namespace pv {
namespace {

using nlohmann::json;

// The positions are shared with the switch in read_field and with the array form of a record. A
// new field needs a name here, a case there and a line in provider_object.
constexpr std::array<std::string_view, 4> kFieldNames{"id", "name", "base_url", "requires_key"};

// Reads field `index` (field order) from `value` into `out`.
Result<void> read_field(std::size_t index, CustomProvider& out, const json& value) {
  Result<void> done;
  // Assigns only after a successful read, so a failing field leaves its target as it was.
  auto text_into = [&](std::string& target) -> Result<void> {
    auto text = json_reader::read_string(value);
    if (!text) return fail(text.error());
    target = std::move(*text);
    return {};
  };
  switch (index) {
    case 0:
      done = text_into(out.id);
      break;
    case 1:
      done = text_into(out.name);
      break;
    case 2:
      done = text_into(out.base_url);
      break;
    // Takes index 3, the flag; callers stay below the size of kFieldNames.
    default: {
      auto flag = json_reader::read_bool(value);
      if (!flag) {
        done = fail(flag.error());
      } else {
        out.requires_key = *flag;
      }
    }
  }
  // Adds the field to the reader's text, so a bad index 1 ends in "for field `name`".
  if (!done) return fail(fmt::format("{} for field `{}`", done.error(), kFieldNames[index]));
  return {};
}

// One field list serves both JSON types: json sorts the keys, with base_url first, while
// ordered_json keeps the order written here.
template <class Json>
Json provider_object(const CustomProvider& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["base_url"] = p.base_url;
  j["requires_key"] = p.requires_key;
  return j;
}

Result<std::shared_ptr<Store>> open_store(App& app) {
  auto store = app.store(std::string(kCustomProvidersFile));
  if (!store) return fail(fmt::format("Store error: {}", store.error()));
  return store;
}

}  // namespace

Result<CustomProvider> read_custom_provider(const json& value) {
  CustomProvider out;
  if (value.is_object()) {
    // Starts as all false; a field is marked only once it has been read without error.
    std::array<bool, kFieldNames.size()> present{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        // A key that matches no name falls through the inner loop and is ignored.
        if (kFieldNames[i] != it.key()) continue;
        if (auto read = read_field(i, out, it.value()); !read) return fail(read.error());
        present[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      // Missing fields are looked for only after all present ones were read, in the order of
      // kFieldNames: {"name": "x"} reports id.
      if (!present[i]) return fail(json_reader::missing_field(kFieldNames[i]));
    }
    return out;
  }
  if (value.is_array()) {
    // Unlike an object, an array may carry nothing extra, because its values are known by position
    // alone.
    if (value.size() != kFieldNames.size()) {
      return fail(
          fmt::format("invalid length {}, expected {} elements", value.size(), kFieldNames.size()));
    }
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (auto read = read_field(i, out, value[i]); !read) return fail(read.error());
    }
    return out;
  }
  return fail(json_reader::invalid_type(value, "a custom provider record"));
}

Result<std::vector<CustomProvider>> read_custom_provider_list(const json& value) {
  if (!value.is_array()) return fail(json_reader::invalid_type(value, "a sequence"));
  std::vector<CustomProvider> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto provider = read_custom_provider(value[i]);
    // The index counts from 0, so an error in the second record ends in "at element 1".
    if (!provider) return fail(fmt::format("{} at element {}", provider.error(), i));
    out.push_back(std::move(*provider));
  }
  return out;
}

json custom_provider_to_value(const CustomProvider& provider) {
  return provider_object<json>(provider);
}

nlohmann::ordered_json to_json(const CustomProvider& provider) {
  return provider_object<nlohmann::ordered_json>(provider);
}

nlohmann::ordered_json to_json(const std::vector<CustomProvider>& providers) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : providers) out.push_back(to_json(p));
  return out;
}

Result<std::vector<CustomProvider>> load_custom_providers(App& app) {
  auto store = open_store(app);
  if (!store) return fail(store.error());
  auto stored = (*store)->get(kCustomProvidersKey);
  // A key that was never set means no custom providers yet, which is not an error.
  if (!stored) return std::vector<CustomProvider>{};
  auto list = read_custom_provider_list(*stored);
  if (!list) return fail(fmt::format("Deserialize error: {}", list.error()));
  return list;
}

// Replaces the stored list as a whole and does not look for duplicate ids; add_custom_provider
// does that before calling.
Result<StoreChange> save_custom_providers(App& app, const std::vector<CustomProvider>& providers) {
  auto store = open_store(app);
  if (!store) return fail(store.error());
  auto list = json::array();
  for (const auto& p : providers) list.push_back(custom_provider_to_value(p));
  auto change = (*store)->set(std::string(kCustomProvidersKey), std::move(list));
  return StoreChange{*store, change};
}

std::optional<CustomProvider> find_custom_provider(App& app, std::string_view id) {
  auto list = load_custom_providers(app);
  // A store or reading error gives the same answer as an unknown id. Callers that need the error
  // use load_custom_providers.
  if (!list) return std::nullopt;
  for (auto& p : *list) {
    // The list is local to this call, so the match can be moved out of it.
    if (p.id == id) return std::move(p);
  }
  return std::nullopt;
}

std::vector<CustomProvider> remove_custom_provider_by_id(std::vector<CustomProvider> providers,
                                                         std::string_view id) {
  // Removes each record with the id, not just the first, and leaves the others in their order. An
  // unknown id gives the list back unchanged.
  std::erase_if(providers, [&](const CustomProvider& p) { return p.id == id; });
  return providers;
}

Result<std::vector<CustomProvider>> list_custom_providers(App& app) {
  return load_custom_providers(app);
}

Result<StoreChange> add_custom_provider(App& app, const CustomProvider& provider) {
  // Before the list is read, so the answer stands even when the stored list is damaged.
  if (builtin_provider(provider.id)) {
    return fail(fmt::format("'{}' conflicts with a built-in provider", provider.id));
  }
  auto list = load_custom_providers(app);
  if (!list) return fail(list.error());
  auto same = [&](const CustomProvider& p) { return p.id == provider.id; };
  // Ids are compared exactly, so two that differ only in case count as different.
  if (std::any_of(list->begin(), list->end(), same)) {
    return fail(fmt::format("A custom provider with id '{}' already exists", provider.id));
  }
  list->push_back(provider);
  return save_custom_providers(app, *list);
}

Result<StoreChange> update_custom_provider(App& app, const CustomProvider& provider) {
  auto list = load_custom_providers(app);
  if (!list) return fail(list.error());
  // The id selects the record, so an update cannot change it. The record is overwritten in place
  // and keeps its position in the list.
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const CustomProvider& p) { return p.id == provider.id; });
  if (it == list->end()) return fail(fmt::format("Custom provider '{}' not found", provider.id));
  *it = provider;
  return save_custom_providers(app, *list);
}

Result<StoreChange> delete_custom_provider(App& app, const std::string& id) {
  auto list = load_custom_providers(app);
  if (!list) return fail(list.error());
  // Taken before the list is moved into the removal, after which its size says nothing.
  auto before = list->size();
  auto kept = remove_custom_provider_by_id(std::move(*list), id);
  // An equal size means that nothing matched: 3 before and 3 after fails here, and the store is
  // not touched.
  if (kept.size() == before) return fail(fmt::format("Custom provider '{}' not found", id));
  return save_custom_providers(app, kept);
}

}  // namespace pv
