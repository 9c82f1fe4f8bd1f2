#pragma once
// The command dispatcher: one table from command name to argument readers and body, used by the
// GTK program and the headless App alike.
#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the page's argument object
  bool bytes_payload = false;                       // the call carried raw bytes, not JSON
  // Called exactly once with the encoded result or the rejection text. The channel behind it
  // delivers answers on the same ordered queue as events.
  std::function<void(Result<nlohmann::ordered_json>)> respond;
};

// Returns false when the name is not one of the program's commands (the caller then rejects it with
// "Command {} not found"); otherwise the invocation has been answered, or its task started.
// Synchronous commands run inline on the caller's thread (the event loop) and are answered before
// this returns; the four that wait on the network move the invocation into a runtime task. The
// dispatcher takes no lock and keeps no state.
bool invoke_handler(App& app, Invocation invocation);

// The caller's rejection of a name the dispatcher did not handle: "Command {} not found".
std::string command_not_found_text(std::string_view command);

// The page's 39 command names. Matching is exact byte equality (case matters, nothing trimmed).
inline constexpr std::array<std::string_view, 39> kAllCommandNames = {
    "get_api_key", "has_api_key", "save_api_key", "delete_api_key", "test_api_key",
    "get_settings", "save_settings",
    "send_prompt", "cancel_prompt", "respond_tool_consent",
    "get_conversations", "get_messages", "rename_conversation", "delete_conversation",
    "delete_conversations_batch", "clear_all_conversations",
    "save_token_usage", "get_usage_summary", "get_usage_by_provider", "get_usage_per_conversation",
    "get_usage_by_conversation", "clear_all_token_usage",
    "list_custom_providers", "add_custom_provider", "update_custom_provider",
    "delete_custom_provider", "test_custom_provider", "fetch_provider_models",
    "change_hotkey", "set_app_effect", "set_overlay_effect", "resize_overlay",
    "show_overlay_preview", "end_overlay_preview", "show_main_window", "overlay_ready",
    "set_expand_data", "get_expand_data", "get_log_path",
};

// The names that have a row in the dispatcher's table (a subset of kAllCommandNames).
std::span<const std::string_view> handled_command_names();

}  // namespace pv
