#pragma once
// The nine desktop tools the agent offers the model: name, description and parameter schema.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/chat_types.hpp"

namespace pv {

// A new list of the nine definitions, in the order they reach the provider: read_clipboard,
// write_clipboard, paste_to_window, open_app, save_file, read_file, capture_screenshot,
// get_active_window, get_system_info.
std::vector<ToolDefinition> tool_definitions();

ToolDefinition paste_to_window_definition();
ToolDefinition open_app_definition();
ToolDefinition save_file_definition();
ToolDefinition read_file_definition();
ToolDefinition capture_screenshot_definition();
ToolDefinition get_active_window_definition();
ToolDefinition get_system_info_definition();

}  // namespace pv
