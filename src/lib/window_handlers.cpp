/*
 * Turns close requests and the overlay's loss of focus into hiding, so the windows live on and can
 * be shown again. The install functions put a callback on each window, which passes its events to
 * the matching handler.
 */
#include "lib/window_handlers.hpp"

#include <utility>

#include "commands/settings.hpp"

namespace pv {
namespace {

void hide_instead_of_close(Window& window, const WindowEvent& event) {
  if (event.prevent_close) event.prevent_close();
  (void)window.hide();
}

}  // namespace

void on_main_window_event(Window& main, const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::CloseRequested) hide_instead_of_close(main, event);
}

void on_overlay_window_event(App& app, Window& overlay, const PreviewMode& preview,
                             const WindowEvent& event) {
  if (event.kind == WindowEvent::Kind::CloseRequested) {
    hide_instead_of_close(overlay, event);
    return;
  }
  // Whatever is not a close request is read as a focus change. The preview flag is tested before
  // the pin, so a running preview costs no settings read.
  if (event.focused) return;
  if (preview.active.load(std::memory_order_relaxed)) return;
  if (stored_flag_setting(app, "overlay_pinned", false)) return;
  (void)overlay.hide();
}

void install_main_window_handler(const std::shared_ptr<Window>& main) {
  // The window stores this callback, so a shared pointer in it would keep the window alive for
  // good.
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
