#pragma once
// The native behaviour of the program's two windows, in one place: their labels, the one way a
// window is brought up (show, then focus), the rule that closing hides, and the overlay's own
// rules: the hotkey's toggle, the page's "ready", the preview bracket that keeps it on screen, and
// hiding when it loses the focus unless it is pinned or previewed. All of it runs on the
// event-loop thread.
#include <memory>
#include <string_view>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/window.hpp"
#include "lib/states.hpp"

namespace pv {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kOverlayWindowLabel = "overlay";

// Sent (null payload) before the hotkey shows the overlay, so the page can re-centre first.
inline constexpr const char* kHotkeyShowEvent = "overlay:hotkey-show";
// Sent (null payload) before the program shows and focuses the main window, so its page puts the
// keyboard focus in the message box; the window taking the focus by itself leaves it where it was.
inline constexpr const char* kMainShowEvent = "main:show";

// The window of that label, or null (also when the App has no windows).
std::shared_ptr<Window> find_window(App& app, std::string_view label);

// Shows the window, then asks for the focus, even when showing failed; failures are ignored.
void show_and_focus(Window& window);

// Show and focus the main window / the overlay (the tray, the page's `show_main_window` and
// `overlay_ready`); a missing window is ignored. The main window's show sends "main:show" first.
void show_main_window(App& app);
void overlay_ready(App& app);

// Hides a visible overlay; otherwise sends "overlay:hotkey-show", shows it and focuses it. A failed
// visibility query counts as hidden. Failures are ignored and never stop the steps after them.
void toggle_overlay(App& app);

// A second start of the program hands over to this one: the overlay comes up as for the hotkey,
// or, when it is up already, takes the focus (it is never hidden by this).
void show_overlay_for_another_start(App& app);

// Sets the preview flag, then shows the overlay without focusing it. Null when there is no
// overlay; the window's error text when showing fails (the flag stays set). An overlay that was
// hidden before is marked to go at the user's next action in the main window.
Result<void> show_overlay_preview(App& app, PreviewMode& preview);
void end_overlay_preview(PreviewMode& preview);

// The main window hides instead of closing. An overlay that a preview brought up goes at the
// user's next key press there, or at the release of the next click whose press began no preview
// (a press on the width slider begins one and keeps it), once no preview runs.
void on_main_window_event(App& app, Window& main, PreviewMode& preview, const WindowEvent& event);

// The overlay hides at a loss of focus unless a preview runs or it is pinned: `overlay_pinned` is
// read afresh from "settings.json" at every loss of focus, and only the JSON boolean true pins. A
// close request is turned into hiding as for the main window, so the hotkey can bring the overlay
// back. Gaining the focus clears the preview's mark.
void on_overlay_window_event(App& app, Window& overlay, PreviewMode& preview,
                             const WindowEvent& event);

// Installs both handlers on their windows (each holds its window weakly).
void install_main_window_handler(App& app, const std::shared_ptr<Window>& main,
                                 std::shared_ptr<PreviewMode> preview);
void install_overlay_window_handler(App& app, const std::shared_ptr<Window>& overlay,
                                    std::shared_ptr<PreviewMode> preview);

}  // namespace pv
