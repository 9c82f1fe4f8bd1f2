#pragma once
// The window commands of the page that change how a window looks: the looks of the two windows and
// the overlay's size. Showing, the preview and the focus rules are lib/app_windows.hpp. All run on
// the event-loop thread as synchronous commands.
#include <string_view>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/window.hpp"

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

}  // namespace pv
