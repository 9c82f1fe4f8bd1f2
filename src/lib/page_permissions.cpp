/*
 * Decides whether a page may call a framework operation and whether a URL may be handed to the
 * opener. check_page_operation combines the caller's origin, its window label and an exact lookup
 * in one constant table, which granted_page_operations also exposes. The opener check is separate,
 * because the table grants an operation by its key and knows nothing of its arguments. Nothing
 * here changes at run time, so the answers depend on the arguments alone.
 */
#include "lib/page_permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/app_windows.hpp"

namespace pv {
namespace {

// Adding a key here grants it to both windows at once, as the table does not tell them apart. Keys
// must be spelled exactly as the caller passes them, "plugin:" prefix included, since they are
// compared whole and without wildcards. to_array takes the size from the list, so there is no
// count to keep in step.
constexpr auto kGranted = std::to_array<std::string_view>({
    // app
    "plugin:app|version",
    "plugin:app|name",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // event
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    // image
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // log
    "plugin:log|log",
    // menu
    "plugin:menu|new",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    // opener
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    // path
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // process
    "plugin:process|restart",
    // resources
    "plugin:resources|close",
    // store
    "plugin:store|get",
    "plugin:store|set",
    "plugin:store|save",
    // tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_title",
    "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    // updater
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
    // webview
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|set_webview_zoom",
    // window: queries
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|title",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point",
    "plugin:window|available_monitors",
    "plugin:window|cursor_position",
    "plugin:window|theme",
    "plugin:window|is_always_on_top",
    // window: operations
    "plugin:window|internal_toggle_maximize",
    "plugin:window|show",
    "plugin:window|hide",
    "plugin:window|close",
    "plugin:window|minimize",
    "plugin:window|center",
    "plugin:window|set_focus",
    "plugin:window|set_position",
    "plugin:window|set_size",
    "plugin:window|set_theme",
    "plugin:window|start_dragging",
    "plugin:window|toggle_maximize",
});

}  // namespace

// The span refers to the constant table, which lives as long as the program, so callers may keep
// it.
std::span<const std::string_view> granted_page_operations() {
  return kGranted;
}

// All three conditions must hold, and the cheap ones come before the linear search.
// "plugin:window|set_size" passes for the main window on the program's own page but fails for
// another label or origin, and an unlisted key such as "plugin:window|destroy" fails everywhere.
// The error is the same whichever condition failed, so it does not tell the caller which one to
// look at.
Result<void> check_page_operation(std::string_view key, std::string_view window_label,
                                  bool from_own_origin) {
  bool granted = from_own_origin &&
                 (window_label == kMainWindowLabel || window_label == kOverlayWindowLabel) &&
                 std::find(kGranted.begin(), kGranted.end(), key) != kGranted.end();
  if (!granted) return fail(fmt::format("Command {} not allowed by ACL", key));
  return {};
}

bool opener_url_allowed(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace pv
