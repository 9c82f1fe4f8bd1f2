#include "lib/window_commands.hpp"

namespace pv {
namespace {

std::shared_ptr<Window> find_window(App& app, std::string_view label) {
  WindowManager* windows = app.windows();
  return windows ? windows->window(label) : nullptr;
}

void show_and_focus(App& app, std::string_view label) {
  auto window = find_window(app, label);
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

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
  auto window = find_window(app, "main");
  if (!window) return fail("main window not found");
  apply_window_theme(*window, theme);
  return {};
}

Result<void> set_overlay_effect(App& app, std::string_view theme) {
  auto window = find_window(app, "overlay");
  if (!window) return fail("overlay window not found");
  apply_window_theme(*window, theme);
  return {};
}

Result<void> resize_overlay(App& app, double width, bool center) {
  auto window = find_window(app, "overlay");
  if (!window) return fail("overlay window not found");
  auto scale = window->scale_factor();
  if (!scale) return fail(scale.error());
  auto inner = window->inner_size();
  if (!inner) return fail(inner.error());
  double height = static_cast<double>(inner->height) / *scale;
  if (auto sized = window->set_size(width, height); !sized) return sized;
  if (center) {
    if (auto centred = window->center(); !centred) return centred;
  }
  return {};
}

Result<void> show_overlay_preview(App& app, PreviewMode& preview) {
  preview.active.store(true, std::memory_order_relaxed);
  auto window = find_window(app, "overlay");
  if (!window) return {};
  return window->show();
}

void end_overlay_preview(PreviewMode& preview) {
  preview.active.store(false, std::memory_order_relaxed);
}

void show_main_window(App& app) {
  show_and_focus(app, "main");
}

void overlay_ready(App& app) {
  show_and_focus(app, "overlay");
}

}  // namespace pv
