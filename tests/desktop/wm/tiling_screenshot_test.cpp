// A screenshot on i3 leaves the tiling layout as it was: with the main window, an xterm and
// mousepad tiled left to right, the capture keeps the main window in its column (hiding it would
// let i3 give its room to the others and tile it anew on the right) and leaves its area out of the
// image, which shows the user's layout. Run inside PIMVORRA_WM=i3 scripts/desktop-session.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "framework/base64.hpp"
#include "support/jpeg_markers.hpp"
#include "wm/wm_desktop.hpp"

// Last: Xlib's macros (Success, None) would clash with the headers above.
#include "support/window_manager_sync.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

std::string describe(const Area& a) {
  return std::to_string(a.width) + "x" + std::to_string(a.height) + "+" + std::to_string(a.x) +
         "+" + std::to_string(a.y);
}

// Where the window is on the screen, as xdotool reads it from the X server.
Area area_of(unsigned long window) {
  Area a;
  const std::string out = command_output("xdotool getwindowgeometry " + std::to_string(window));
  const auto position = out.find("Position: ");
  const auto geometry = out.find("Geometry: ");
  if (position == std::string::npos || geometry == std::string::npos) return {};
  std::sscanf(out.c_str() + position, "Position: %d,%d", &a.x, &a.y);
  std::sscanf(out.c_str() + geometry, "Geometry: %dx%d", &a.width, &a.height);
  return a;
}

// The screenshot the program sent the model in a request, decoded.
std::optional<RgbaImage> sent_screenshot(const test::SeenRequest& request) {
  constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  const auto start = request.body.find(kPrefix);
  if (start == std::string::npos) return std::nullopt;
  const auto from = start + kPrefix.size();
  const auto bytes = base64_decode(request.body.substr(from, request.body.find('"', from) - from));
  if (!bytes) return std::nullopt;
  return test::decode_jpeg(*bytes);
}

class I3Screenshot : public WmDesktop {
 protected:
  I3Screenshot() : WmDesktop("i3") {}
};

TEST_F(I3Screenshot, KeepsTheTiledMainWindowInItsColumnAndLeavesItOutOfTheImage) {
  start();
  ASSERT_EQ(invoke("overlay", "show_main_window"), json({{"ok", nullptr}}));
  ASSERT_TRUE(program_->wait_windows([](const json& w) {
    return w["main"].value("visible", false) && w["main"].value("focused", false);
  }));
  const unsigned long main = program_->windows()["main"].value("xid", 0ul);
  // Each new window tiles to the right of the focused one.
  const std::string terminal_title = "pimvorra-red-terminal-" + tag_;
  const unsigned long terminal = open_window(
      {"xterm", "-title", terminal_title, "-bg", "red", "-e", "sleep", "60"}, terminal_title);
  ASSERT_NE(terminal, 0u);
  const unsigned long editor = open_editor();
  ASSERT_NE(editor, 0u);
  ASSERT_TRUE(test::wait_for_window_manager());
  std::map<unsigned long, Area> before;
  for (const unsigned long w : {main, terminal, editor}) before[w] = area_of(w);
  ASSERT_TRUE(before[main].x < before[terminal].x && before[terminal].x < before[editor].x)
      << describe(before[main]) << " " << describe(before[terminal]) << " "
      << describe(before[editor]);

  ASSERT_TRUE(bring_up_overlay_by_hotkey()) << program_->windows();
  const auto results = run_tools(json::array({{{"name", "capture_screenshot"}, {"args", {}}}}));
  ASSERT_EQ(results.size(), 1u) << model_.requests().size() << " requests";
  EXPECT_EQ(results.at("call_0").rfind("Screenshot captured from ", 0), 0u) << results.at("call_0");

  // The layout as it was, once i3 has done all it was asked.
  std::map<unsigned long, Area> after;
  wait_until(
      [&] {
        for (const unsigned long w : {main, terminal, editor}) after[w] = area_of(w);
        return after == before;
      },
      3s);
  for (const unsigned long w : {main, terminal, editor})
    EXPECT_EQ(describe(after[w]), describe(before[w])) << w << (w == main ? " (main)" : "");
  // The floating overlay was hidden around the capture and is back with the focus.
  EXPECT_TRUE(program_->wait_windows([](const json& w) {
    return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
  })) << program_->windows();

  // The image is 2/3 of the screen: the main window's column covered in flat grey, the red
  // terminal and the white editor where they are.
  const auto image = sent_screenshot(model_.requests().back());
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 1280u);
  const auto pixel_in = [&](const Area& a) {
    const std::size_t x = (a.x + a.width / 2) * 2 / 3, y = (a.y + a.height / 2) * 2 / 3;
    const std::uint8_t* p = &image->pixels[(y * image->width + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
      if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
  };
  const auto show = [](std::array<int, 3> c) {
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
  };
  EXPECT_TRUE(near(pixel_in(before[main]), {128, 128, 128})) << show(pixel_in(before[main]));
  EXPECT_TRUE(near(pixel_in(before[terminal]), {255, 0, 0})) << show(pixel_in(before[terminal]));
  EXPECT_TRUE(near(pixel_in(before[editor]), {255, 255, 255})) << show(pixel_in(before[editor]));
}

}  // namespace
}  // namespace pv::desktop
