/*
 * Supplies the tray's content and reacts to its events. build_app_tray fills a TrayConfig and
 * hands it to the factory; the callbacks placed in it then lead menu and icon events to the
 * handlers here, which show the main window or request the exit. The tooltip text comes from one
 * function and reaches the tray by two routes: through the config before the tray exists, through
 * the shared TrayTooltip state afterwards.
 */
#include "lib/tray_handlers.hpp"

#include "lib/app_windows.hpp"

namespace pv {

std::vector<TrayMenuItem> tray_menu() {
  TrayMenuItem settings;
  settings.id = "settings";
  settings.text = "Open Settings";
  TrayMenuItem separator;
  separator.kind = TrayMenuItem::Kind::Separator;
  TrayMenuItem quit;
  quit.id = "quit";
  quit.text = "Quit PimVorra";
  return {settings, separator, quit};
}

std::string tray_tooltip(const HotkeyStatus& status) {
  // An active status with an empty hotkey text takes the second wording, so the tooltip cannot say
  // "to search" without naming a key.
  if (status.active && !status.hotkey.empty()) {
    return "PimVorra \u2014 " + status.hotkey + " to search";
  }
  return "PimVorra \u2014 no hotkey registered";
}

void set_tray_tooltip(TrayConfig& config, App& app) {
  config.tooltip = tray_tooltip(hotkey_status(app));
}

void show_hotkey_in_tray(App& app) {
  // Does nothing when the state is absent or its function is unset.
  if (auto tray = app.state<TrayTooltip>(); tray && tray->set) {
    tray->set(tray_tooltip(hotkey_status(app)));
  }
}

void on_tray_icon_event(App& app, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayIconEvent::Button::Left ||
      event.state != TrayIconEvent::ButtonState::Up) {
    return;
  }
  show_main_window(app);
}

void on_tray_menu_event(App& app, const TrayMenuEvent& event) {
  // The ids must stay equal to those in tray_menu; an unknown id is ignored.
  if (event.id == "settings") {
    show_main_window(app);
  } else if (event.id == "quit") {
    app.request_exit(0);
  }
}

Result<std::unique_ptr<Tray>> build_app_tray(App& app, const AppManifest& manifest,
                                             const TrayFactory& factory) {
  if (!manifest.default_window_icon) return fail("the manifest has no default window icon");
  TrayConfig config;
  config.icon_rgba.assign(manifest.default_window_icon->begin(),
                          manifest.default_window_icon->end());
  config.icon_width = kIconSize;
  config.icon_height = kIconSize;
  config.menu = tray_menu();
  set_tray_tooltip(config, app);
  config.menu_on_left_click = false;
  config.on_menu = [&app](const TrayMenuEvent& event) { on_tray_menu_event(app, event); };
  config.on_icon = [&app](const TrayIconEvent& event) { on_tray_icon_event(app, event); };
  return factory(std::move(config));
}

}  // namespace pv
