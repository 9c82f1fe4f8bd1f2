#include "lib/app_windows.hpp"

#include <utility>

#include "commands/settings.hpp"
#include "framework/log.hpp"
#include "framework/window_manager.hpp"

namespace pv {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib::windows";

void hide_instead_of_close(Window& window, const WindowEvent& event) {
  if (event.prevent_close) event.prevent_close();
  (void)window.hide();
}

void show_and_focus(App& app, std::string_view label) {
  if (auto window = find_window(app, label)) show_and_focus(*window);
}

// Hides an overlay that a preview brought up, unless a preview runs or it is pinned; the mark is
// used up.
void dismiss_preview_overlay(App& app, PreviewMode& preview) {
  // While a preview runs it is still the user's; the next action after it ends the overlay.
  if (!preview.dismiss_at_main_input || preview.active.load(std::memory_order_relaxed)) return;
  preview.dismiss_at_main_input = false;
  if (stored_flag_setting(app, "overlay_pinned", false)) return;
  if (auto overlay = find_window(app, kOverlayWindowLabel)) (void)overlay->hide();
}

}  // namespace

std::shared_ptr<Window> find_window(App& app, std::string_view label) {
  WindowManager* windows = app.windows();
  return windows ? windows->window(label) : nullptr;
}

void show_and_focus(Window& window) {
  (void)window.show();
  (void)window.set_focus();
}

void show_main_window(App& app) {
  auto main = find_window(app, kMainWindowLabel);
  if (!main) return;
  app.emit(kMainShowEvent, nullptr);
  show_and_focus(*main);
}

void overlay_ready(App& app) {
  show_and_focus(app, kOverlayWindowLabel);
}

namespace {

// The hotkey's way up: the page learns of it before the window appears, so it can re-centre first.
void bring_up_overlay(App& app, Window& overlay) {
  app.emit(kHotkeyShowEvent, nullptr);
  show_and_focus(overlay);
}

}  // namespace

void toggle_overlay(App& app) {
  auto overlay = find_window(app, kOverlayWindowLabel);
  if (!overlay) return;
  // A failed query counts as hidden, so the hotkey still brings the overlay up.
  auto visible = overlay->is_visible();
  if (visible && *visible) {
    log::debug(kTarget, "The hotkey hides the overlay");
    (void)overlay->hide();
    return;
  }
  log::debug(kTarget, "The hotkey brings the overlay up");
  bring_up_overlay(app, *overlay);
}

void show_overlay_for_another_start(App& app) {
  auto overlay = find_window(app, kOverlayWindowLabel);
  if (!overlay) return;
  if (auto visible = overlay->is_visible(); visible && *visible) {
    (void)overlay->set_focus();
    return;
  }
  bring_up_overlay(app, *overlay);
}

Result<void> show_overlay_preview(App& app, PreviewMode& preview) {
  preview.active.store(true, std::memory_order_relaxed);
  ++preview.begun;
  auto window = find_window(app, kOverlayWindowLabel);
  if (!window) return {};
  // The overlay's own drag and grips preview a window that is already up; only a preview that
  // brings it up (the main window's settings) leaves it there without the focus.
  if (auto visible = window->is_visible(); !visible || !*visible)
    preview.dismiss_at_main_input = true;
  return window->show();
}

void end_overlay_preview(PreviewMode& preview) {
  preview.active.store(false, std::memory_order_relaxed);
}

void on_main_window_event(App& app, Window& main, PreviewMode& preview, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested:
      hide_instead_of_close(main, event);
      return;
    case WindowEvent::Kind::ButtonPressed:
      preview.begun_at_press = preview.begun;
      return;
    case WindowEvent::Kind::ButtonReleased: {
      // A click counts at its release, once it is known that its press began no preview.
      const bool began_none = preview.begun_at_press == preview.begun;
      preview.begun_at_press.reset();
      if (began_none) dismiss_preview_overlay(app, preview);
      return;
    }
    case WindowEvent::Kind::KeyPressed:
      dismiss_preview_overlay(app, preview);
      return;
    case WindowEvent::Kind::Focused:
      return;
  }
}

void on_overlay_window_event(App& app, Window& overlay, PreviewMode& preview,
                             const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::CloseRequested) {
    hide_instead_of_close(overlay, event);
    return;
  }
  if (event.kind != WindowEvent::Kind::Focused) return;
  if (event.focused) {
    preview.dismiss_at_main_input = false;
    return;
  }
  if (preview.active.load(std::memory_order_relaxed)) return;
  if (stored_flag_setting(app, "overlay_pinned", false)) return;
  // Said in the log: an overlay that vanishes of itself is most often a window that took the focus.
  log::debug(kTarget, "The overlay lost the focus to another window; hiding it");
  (void)overlay.hide();
}

void install_main_window_handler(App& app, const std::shared_ptr<Window>& main,
                                 std::shared_ptr<PreviewMode> preview) {
  std::weak_ptr<Window> weak = main;
  main->on_window_event([&app, weak, preview = std::move(preview)](const WindowEvent& event) {
    if (auto window = weak.lock()) on_main_window_event(app, *window, *preview, event);
  });
}

void install_overlay_window_handler(App& app, const std::shared_ptr<Window>& overlay,
                                    std::shared_ptr<PreviewMode> preview) {
  std::weak_ptr<Window> weak = overlay;
  overlay->on_window_event([&app, weak, preview = std::move(preview)](const WindowEvent& event) {
    if (auto window = weak.lock()) on_overlay_window_event(app, *window, *preview, event);
  });
}

}  // namespace pv
