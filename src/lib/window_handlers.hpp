#pragma once
// The native rules by which the windows disappear: the main window hides instead of closing; the
// overlay hides when it loses the focus, unless it is pinned or a preview is running.
#include <memory>

#include "framework/app.hpp"
#include "framework/window.hpp"
#include "lib/states.hpp"

namespace pv {

void on_main_window_event(Window& main, const WindowEvent& event);

// `overlay_pinned` is read afresh from "settings.json" at every loss of focus; only the JSON
// boolean true pins. A close request is turned into hiding as for the main window, so the hotkey
// can bring the overlay back.
void on_overlay_window_event(App& app, Window& overlay, const PreviewMode& preview,
                             const WindowEvent& event);

// Installs both handlers on their windows (each holds its window weakly).
void install_main_window_handler(const std::shared_ptr<Window>& main);
void install_overlay_window_handler(App& app, const std::shared_ptr<Window>& overlay,
                                    std::shared_ptr<PreviewMode> preview);

}  // namespace pv
