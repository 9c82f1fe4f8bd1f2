#pragma once
// The user's settings record and the settings store ("settings.json", member "app_settings").
//
// Stored form: one JSON object under "app_settings" with all thirteen fields, keys in byte order
// (nlohmann::json). Command result: the same fields in declaration order (nlohmann::ordered_json).
// Other parts (start-up, the overlay's focus rule, the agent) read single members of the stored
// object afresh at each use, each with its own default, through the readers below.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/store.hpp"

namespace pv {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kAppSettingsKey = "app_settings";

// Fields in the order of the `get_settings` reply. The initialisers are the defaults.
struct AppSettings {
  std::string default_provider = "openai";
  std::string default_model = "gpt-4o-mini";
  std::string hotkey = "Alt+Space";
  std::uint32_t overlay_width = 700;
  std::uint32_t overlay_max_height = 600;
  bool escape_clears_chat = true;
  bool auto_start = false;
  std::string system_prompt;
  std::string theme = "system";
  std::string overlay_theme = "dark";
  bool overlay_pinned = false;
  bool agent_tools_enabled = true;
  bool auto_approve_tools = false;

  bool operator==(const AppSettings&) const = default;
};

AppSettings default_app_settings();

// Reads the record from a JSON value: the stored "app_settings" value and the `settings` command
// argument alike. An object needs the first eight fields (the last five default when absent); an
// array of 8 to 13 values in field order is read the same way. Unknown keys are ignored. The error
// is the reader's description of the first fault, e.g. "missing field `default_provider`" or
// "invalid type: null, expected a string" (the dispatcher wraps it in its invalid-args text).
Result<AppSettings> read_app_settings(const nlohmann::json& value);

// The stored form: an object with all thirteen members (keys in byte order).
nlohmann::json app_settings_to_value(const AppSettings& settings);
// The command result: all thirteen members in field order.
nlohmann::ordered_json to_json(const AppSettings& settings);
// Compact JSON text of `to_json` (no blanks, no line breaks).
std::string write_app_settings_json(const AppSettings& settings);

// Opens (or finds already open) the "settings.json" store. Error: the store's description.
Result<std::shared_ptr<Store>> open_settings_store(App& app);

// A copy of one member of the stored "app_settings" object, or none when the store cannot be
// opened, holds no "app_settings" object, or the object lacks the member. Callers apply their own
// default and type rules.
std::optional<nlohmann::json> read_stored_setting(App& app, std::string_view key);

// That member as a text or a flag; `fallback` when it is missing or of another type.
std::string stored_text_setting(App& app, std::string_view key, std::string_view fallback);
bool stored_flag_setting(App& app, std::string_view key, bool fallback);

// Command `get_settings`: the stored record, or the defaults when nothing is stored (nothing is
// written). Errors: "Store error: {}", "Parse error: {}".
Result<AppSettings> get_settings(App& app);

// Command `save_settings`: replaces the stored "app_settings" with the whole record; the store
// writes the file itself shortly after, and the change can be followed to that write.
// Errors: "Store error: {}", "Serialize error: {}".
Result<StoreChange> save_settings(App& app, const AppSettings& settings);

}  // namespace pv
