#pragma once
// The screenshot tool in the real program on a Wayland session: the program started with a model
// that asks for one screenshot, and the stacking of the windows around it: the main window
// stands behind the user's (native Wayland) window before the shot and must stand there after
// it. XWayland does not list Wayland windows, so what stands in front is read from the desktop's
// own picture of the main window's area, before and after.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "desktop_harness.hpp"
#include "framework/desktop.hpp"
#include "model_turns.hpp"
#include "platform/linux/services/portal_screenshot.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "support/loopback_llm_server.hpp"
#include "wayland/wayland_harness.hpp"

namespace pv::desktop {

// The share of `rgb` in the part of `screen` that `window` (its x, y, width, height) covers.
inline double share_over(const RgbaImage& screen, const nlohmann::json& window, std::uint32_t rgb) {
  const auto clamp = [](int v, std::uint32_t hi) {
    return static_cast<std::uint32_t>(std::clamp<int>(v, 0, static_cast<int>(hi)));
  };
  const std::uint32_t left = clamp(window.value("x", 0), screen.width);
  const std::uint32_t top = clamp(window.value("y", 0), screen.height);
  const std::uint32_t right = clamp(window.value("x", 0) + window.value("width", 0), screen.width);
  const std::uint32_t bottom =
      clamp(window.value("y", 0) + window.value("height", 0), screen.height);
  RgbaImage part;
  part.width = right - left;
  part.height = bottom - top;
  for (std::uint32_t y = top; y < bottom; ++y) {
    const auto* row = screen.pixels.data() + (std::size_t{y} * screen.width + left) * 4;
    part.pixels.insert(part.pixels.end(), row, row + std::size_t{part.width} * 4);
  }
  return part.width * part.height == 0 ? 0.0 : share_near(part, rgb);
}

// The test program, with tools approved automatically and a model whose first turn asks for a
// screenshot and whose second ends the answer; its pages are loaded and the key is saved.
inline void start_for_one_screenshot(test::LoopbackLlmServer& model, TempHome& home,
                                     std::unique_ptr<Program>& program) {
  model.push(test::openai_tool_call_turn("capture_screenshot"));
  model.push(test::openai_text_turn("Seen."));
  setenv("PIMVORRA_TEST_BASE_URLS", ("openai=" + model.base_url()).c_str(), 1);
  home.install_vault_text();
  home.write_settings(
      complete_settings({{"auto_approve_tools", true}, {"agent_tools_enabled", true}}));
  program = Program::start(home, PIMVORRA_TEST_PROGRAM);
  unsetenv("PIMVORRA_TEST_BASE_URLS");
  ASSERT_TRUE(program->wait_pages_loaded());
  ASSERT_TRUE(program->eval("main",
                            "return await pvTest.invoke('save_api_key', "
                            "{provider: 'openai', key: 'sk-desktop-test'});"));
}

// The main window shown, then a Wayland window of `rgb` in front of it, then the overlay with the
// focus; a prompt whose model asks for a screenshot; afterwards the Wayland window still covers as
// much of the main window as before.
inline void expect_screenshot_keeps_main_window_behind(X11Desktop& desktop, std::uint32_t rgb) {
  using nlohmann::json;
  test::LoopbackLlmServer model(test::Family::OpenAi);
  TempHome home;
  std::unique_ptr<Program> program;
  ASSERT_NO_FATAL_FAILURE(start_for_one_screenshot(model, home, program));
  ASSERT_TRUE(program->eval("main", "await pvTest.invoke('show_main_window'); return true;"));
  ASSERT_TRUE(
      program->wait_windows([](const json& w) { return w["main"].value("visible", false); }));
  // Not over the whole screen: a fullscreen window stays above every other while it is active.
  WaylandWindow window(fmt::format("{:06x}", rgb));
  ASSERT_TRUE(window.wait_mapped());
  // The compositor gives it the focus a moment later (GNOME may not): the overlay shown before
  // that would lose the focus to it and hide.
  window.wait_focused(std::chrono::seconds(5));
  // As the user asks for it: from the overlay, which has the focus.
  ASSERT_TRUE(program->eval("overlay", "return await pvTest.invoke('overlay_ready');"));
  ASSERT_TRUE(program->wait_windows([](const json& w) {
    return w["overlay"].value("focused", false);
  })) << program->windows().dump();
  const json main = program->windows()["main"];
  const auto monitors = desktop.monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  const auto picture = [&] { return gtk::portal_screenshot(monitors->front(), *monitors); };
  auto before = picture();
  ASSERT_TRUE(before) << before.error();
  const double covered = share_over(*before, main, rgb);
  ASSERT_GT(covered, 0.2) << "the Wayland window stands in front of the main window "
                          << main.dump();

  ASSERT_TRUE(program->send_prompt("openai", "what is on my screen", "conv-stacking"));
  ASSERT_TRUE(program->wait_page_event("chat:done")) << program->page_events("chat:error").dump();
  ASSERT_TRUE(
      program->wait_windows([](const json& w) { return w["main"].value("visible", false); }));
  EXPECT_TRUE(program->wait_windows([](const json& w) {
    return w["overlay"].value("visible", false);
  })) << "the overlay comes back";
  // Until the desktop has settled on what it shows (a window mapped again fades in).
  double after = 0;
  wait_until(
      [&] {
        auto now = picture();
        after = now ? share_over(*now, main, rgb) : 0;
        return std::abs(after - covered) < 0.05;
      },
      std::chrono::seconds(10));
  EXPECT_NEAR(after, covered, 0.05) << "the main window came back in front of the user's window";
}

}  // namespace pv::desktop
