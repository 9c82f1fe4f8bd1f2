#include "commands/settings.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "commands/json_reader.hpp"
#include "framework/login_start.hpp"

namespace pv {
namespace {

using nlohmann::json;

// One field of the record: its name and how to read its value into the record.
struct Field {
  std::string_view name;
  Result<void> (*read)(AppSettings&, const json&);
};

template <auto Member>
Result<void> read_text(AppSettings& s, const json& v) {
  auto text = json_reader::read_string(v);
  if (!text) return fail(text.error());
  s.*Member = std::move(*text);
  return {};
}

template <auto Member>
Result<void> read_flag(AppSettings& s, const json& v) {
  auto flag = json_reader::read_bool(v);
  if (!flag) return fail(flag.error());
  s.*Member = *flag;
  return {};
}

template <auto Member>
Result<void> read_size(AppSettings& s, const json& v) {
  auto n = json_reader::read_u32(v);
  if (!n) return fail(n.error());
  s.*Member = *n;
  return {};
}

// Field order; the first eight are required.
constexpr std::size_t kRequiredFields = 8;
constexpr std::array<Field, 13> kFields{{
    {"default_provider", read_text<&AppSettings::default_provider>},
    {"default_model", read_text<&AppSettings::default_model>},
    {"hotkey", read_text<&AppSettings::hotkey>},
    {"overlay_width", read_size<&AppSettings::overlay_width>},
    {"overlay_max_height", read_size<&AppSettings::overlay_max_height>},
    {"escape_clears_chat", read_flag<&AppSettings::escape_clears_chat>},
    {"auto_start", read_flag<&AppSettings::auto_start>},
    {"system_prompt", read_text<&AppSettings::system_prompt>},
    {"theme", read_text<&AppSettings::theme>},
    {"overlay_theme", read_text<&AppSettings::overlay_theme>},
    {"overlay_pinned", read_flag<&AppSettings::overlay_pinned>},
    {"agent_tools_enabled", read_flag<&AppSettings::agent_tools_enabled>},
    {"auto_approve_tools", read_flag<&AppSettings::auto_approve_tools>},
}};

Result<void> read_field(const Field& field, AppSettings& out, const json& value) {
  auto read = field.read(out, value);
  if (!read) return fail(fmt::format("{} for field `{}`", read.error(), field.name));
  return {};
}

template <class Json>
Json settings_object(const AppSettings& s) {
  Json j = Json::object();
  j["default_provider"] = s.default_provider;
  j["default_model"] = s.default_model;
  j["hotkey"] = s.hotkey;
  j["overlay_width"] = s.overlay_width;
  j["overlay_max_height"] = s.overlay_max_height;
  j["escape_clears_chat"] = s.escape_clears_chat;
  j["auto_start"] = s.auto_start;
  j["system_prompt"] = s.system_prompt;
  j["theme"] = s.theme;
  j["overlay_theme"] = s.overlay_theme;
  j["overlay_pinned"] = s.overlay_pinned;
  j["agent_tools_enabled"] = s.agent_tools_enabled;
  j["auto_approve_tools"] = s.auto_approve_tools;
  return j;
}

}  // namespace

AppSettings default_app_settings() {
  return AppSettings{};
}

Result<AppSettings> read_app_settings(const json& value) {
  AppSettings out;  // absent optional fields keep these defaults
  if (value.is_object()) {
    std::array<bool, kFields.size()> present{};
    // Members in the object's own order (byte order of keys): the first bad value is the fault.
    for (auto it = value.begin(); it != value.end(); ++it) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i].name != it.key()) continue;
        if (auto read = read_field(kFields[i], out, it.value()); !read) return fail(read.error());
        present[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < kRequiredFields; ++i) {
      if (!present[i]) return fail(json_reader::missing_field(kFields[i].name));
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() < kRequiredFields || value.size() > kFields.size()) {
      return fail(fmt::format("invalid length {}, expected {} to {} elements", value.size(),
                              kRequiredFields, kFields.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto read = read_field(kFields[i], out, value[i]); !read) return fail(read.error());
    }
    return out;
  }
  return fail(json_reader::invalid_type(value, "the settings record"));
}

json app_settings_to_value(const AppSettings& settings) {
  return settings_object<json>(settings);
}

nlohmann::ordered_json to_json(const AppSettings& settings) {
  return settings_object<nlohmann::ordered_json>(settings);
}

std::string write_app_settings_json(const AppSettings& settings) {
  return to_json(settings).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::shared_ptr<Store>> open_settings_store(App& app) {
  return app.store(std::string(kSettingsFile));
}

std::optional<json> read_stored_setting(App& app, std::string_view key) {
  auto store = open_settings_store(app);
  if (!store) return std::nullopt;
  auto stored = (*store)->get(kAppSettingsKey);
  if (!stored || !stored->is_object()) return std::nullopt;
  auto it = stored->find(key);
  if (it == stored->end()) return std::nullopt;
  return *it;
}

std::string stored_text_setting(App& app, std::string_view key, std::string_view fallback) {
  auto value = read_stored_setting(app, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

bool stored_flag_setting(App& app, std::string_view key, bool fallback) {
  auto value = read_stored_setting(app, key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

Result<AppSettings> get_settings(App& app) {
  auto store = open_settings_store(app);
  if (!store) return fail(fmt::format("Store error: {}", store.error()));
  auto stored = (*store)->get(kAppSettingsKey);
  if (!stored) return default_app_settings();
  auto settings = read_app_settings(*stored);
  if (!settings) return fail(fmt::format("Parse error: {}", settings.error()));
  return settings;
}

Result<StoreChange> save_settings(App& app, const AppSettings& settings) {
  auto store = open_settings_store(app);
  if (!store) return fail(fmt::format("Store error: {}", store.error()));
  StoreChange change{*store,
                     (*store)->set(std::string(kAppSettingsKey), app_settings_to_value(settings))};
  // The one setting the desktop acts on outside the program: the start on login follows what the
  // file holds once the write has ended, so a refused write (which takes the change back) leaves
  // the desktop as it was. Writes end one at a time, and each looks at what it left on disk, so
  // quick changes sharing a write, or a refusal after an earlier success, end with the entry as
  // the file has it.
  if (auto login = app.state<LoginStart>()) {
    change.when_written([login, store = *store](const Result<void>&) {
      auto written = store->written(kAppSettingsKey);
      bool on = false;
      if (written && written->is_object()) {
        auto flag = written->find("auto_start");
        on = flag != written->end() && flag->is_boolean() && flag->get<bool>();
      }
      apply_login_start(*login, on);
    });
  }
  return change;
}

}  // namespace pv
