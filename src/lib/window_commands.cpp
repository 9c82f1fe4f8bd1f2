/*
 * Gives the main window and the overlay their look for a theme name, and sizes the overlay. Each
 * command first finds its window by label and fails if there is none. The theme commands then
 * succeed whatever the window steps return, while resize_overlay stops at its first failing step.
 */
#include "lib/window_commands.hpp"

#include "lib/app_windows.hpp"

namespace pv {

void apply_window_theme(Window& window, std::string_view theme) {
  if (theme == "transparent") {
    // Clear the background before the backdrop goes on, so nothing opaque covers it.
    (void)window.set_background_color(kTransparentBackground);
    (void)window.set_backdrop(true, kGlassTint);
    return;
  }
  (void)window.set_backdrop(false, {});
  (void)window.set_background_color(theme == "light" ? kLightBackground : kDarkBackground);
}

Result<void> set_app_effect(App& app, std::string_view theme) {
  auto window = find_window(app, kMainWindowLabel);
  if (!window) return fail("main window not found");
  apply_window_theme(*window, theme);
  return {};
}

Result<void> set_overlay_effect(App& app, std::string_view theme) {
  auto window = find_window(app, kOverlayWindowLabel);
  if (!window) return fail("overlay window not found");
  apply_window_theme(*window, theme);
  return {};
}

Result<void> resize_overlay(App& app, double width, bool center) {
  auto window = find_window(app, kOverlayWindowLabel);
  if (!window) return fail("overlay window not found");
  auto scale = window->scale_factor();
  if (!scale) return fail(scale.error());
  auto inner = window->inner_size();
  if (!inner) return fail(inner.error());
  // The inner height is in physical pixels and set_size takes logical ones: 900 at scale 1.5 is
  // passed on as 600.
  double height = static_cast<double>(inner->height) / *scale;
  // Sizing comes before centring, because the centred position depends on the new width.
  if (auto sized = window->set_size(width, height); !sized) return sized;
  if (center) {
    if (auto centred = window->center(); !centred) return centred;
  }
  return {};
}

}  // namespace pv
