#pragma once
// The window commands of the page: the looks of the two windows, sizing the overlay, the preview
// bracket that keeps the overlay on screen, and showing the windows. All run on the event-loop
// thread as synchronous commands.
#include <string_view>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/window.hpp"
#include "lib/states.hpp"

namespace pv {

// The backgrounds of the three looks.
inline constexpr Rgba kLightBackground{245, 245, 247, 255};
inline constexpr Rgba kDarkBackground{10, 10, 10, 255};
inline constexpr Rgba kTransparentBackground{0, 0, 0, 0};
inline constexpr Rgba kGlassTint{18, 18, 18, 120};

// "light" and "transparent" (exact, case-sensitive) have their own looks; every other text is
// dark. Failures of the single steps are dropped; the next step still runs.
void apply_window_theme(Window& window, std::string_view theme);

// Reject with "main window not found" / "overlay window not found".
Result<void> set_app_effect(App& app, std::string_view theme);
Result<void> set_overlay_effect(App& app, std::string_view theme);

// Sets the overlay's width (logical pixels, unchanged) and keeps its height, then centres it when
// asked. Rejects with "overlay window not found" or the failing step's error text.
Result<void> resize_overlay(App& app, double width, bool center);

// Sets the preview flag, then shows the overlay without focusing it. Null when there is no
// overlay; the window's error text when showing fails (the flag stays set).
Result<void> show_overlay_preview(App& app, PreviewMode& preview);
void end_overlay_preview(PreviewMode& preview);

// Show the window, then focus it; failures and a missing window are ignored.
void show_main_window(App& app);
void overlay_ready(App& app);

}  // namespace pv
