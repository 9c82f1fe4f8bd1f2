#include "lib/app_windows.hpp"

#include <utility>

#include "commands/settings.hpp"
#include "framework/window_manager.hpp"

namespace pv {
namespace {

void hide_instead_of_close(Window& window, const WindowEvent& event) {
  if (event.prevent_close) event.prevent_close();
  (void)window.hide();
}

void show_and_focus(App& app, std::string_view label) {
  if (auto window = find_window(app, label)) show_and_focus(*window);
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
  show_and_focus(app, kMainWindowLabel);
}

void overlay_ready(App& app) {
  show_and_focus(app, kOverlayWindowLabel);
}

void toggle_overlay(App& app) {
  auto overlay = find_window(app, kOverlayWindowLabel);
  if (!overlay) return;
  // A failed query counts as hidden, so the hotkey still brings the overlay up.
  auto visible = overlay->is_visible();
  if (visible && *visible) {
    (void)overlay->hide();
    return;
  }
  // The page learns of the hotkey before the window appears, so it can re-centre first.
  app.emit(kHotkeyShowEvent, nullptr);
  show_and_focus(*overlay);
}

Result<void> show_overlay_preview(App& app, PreviewMode& preview) {
  preview.active.store(true, std::memory_order_relaxed);
  auto window = find_window(app, kOverlayWindowLabel);
  if (!window) return {};
  return window->show();
}

void end_overlay_preview(PreviewMode& preview) {
  preview.active.store(false, std::memory_order_relaxed);
}

void on_main_window_event(Window& main, const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::CloseRequested) hide_instead_of_close(main, event);
}

void on_overlay_window_event(App& app, Window& overlay, const PreviewMode& preview,
                             const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::CloseRequested) {
    hide_instead_of_close(overlay, event);
    return;
  }
  if (event.focused) return;
  if (preview.active.load(std::memory_order_relaxed)) return;
  if (stored_flag_setting(app, "overlay_pinned", false)) return;
  (void)overlay.hide();
}

void install_main_window_handler(const std::shared_ptr<Window>& main) {
  std::weak_ptr<Window> weak = main;
  main->on_window_event([weak](const WindowEvent& event) {
    if (auto window = weak.lock()) on_main_window_event(*window, event);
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
