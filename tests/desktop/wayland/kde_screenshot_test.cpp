// The screenshot tool on KDE Plasma's Wayland session (real KWin and xdg-desktop-portal-kde,
// inside scripts/wayland-session kde): XWayland's picture holds only X11 windows, so the tool
// takes the desktop's own picture through the screenshot portal, removes the file the portal
// wrote, and fails with a clear text, never a black picture, when the portal gives none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/tools/screenshot.hpp"
#include "desktop_harness.hpp"
#include "framework/base64.hpp"
#include "platform/linux/gtk/shell_desktop.hpp"
#include "support/jpeg_markers.hpp"
#include "support/loopback_llm_server.hpp"
#include "wayland/screenshot_program.hpp"
#include "wayland/wayland_harness.hpp"

namespace pv::desktop {
namespace {

namespace fs = std::filesystem;

std::size_t files_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

class KdeScreenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (wayland_desktop() != "kde") GTEST_SKIP() << "runs inside scripts/wayland-session kde";
    pictures_ = fs::path(std::getenv("HOME")) / "Pictures";
    auto desktop = gtk::open_shell_desktop(nullptr);
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = *desktop;
  }
  void TearDown() override { fs::create_directories(pictures_); }

  fs::path pictures_;
  std::shared_ptr<X11Desktop> desktop_;
};

TEST_F(KdeScreenshot, ThePictureShowsAWaylandWindowAndNoFileStaysBehind) {
  WaylandWindow window("1fb04a");
  ASSERT_TRUE(window.wait_focused());
  const std::size_t before = files_in(pictures_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto shot = take_screenshot(*desktop_);
    ASSERT_TRUE(shot) << shot.error();
    EXPECT_NE(shot->summary.find("1920x1080, resized to 1280x720"), std::string::npos)
        << shot->summary;
    const auto jpeg = base64_decode(shot->jpeg_base64);
    ASSERT_TRUE(jpeg);
    const auto image = test::decode_jpeg(*jpeg);
    ASSERT_TRUE(image);
    // The window (1400 x 900 of 1920 x 1080) fills well over a third of the picture.
    EXPECT_GT(share_near(*image, 0x1fb04a), 0.35);
    EXPECT_EQ(files_in(pictures_), before) << "the portal's file is removed";
  }
}

// KDE's portal refuses when its pictures folder is missing: the tool says so.
TEST_F(KdeScreenshot, APortalThatGivesNoPictureFailsTheCaptureWithItsReason) {
  fs::remove_all(pictures_);
  auto shot = take_screenshot(*desktop_);
  ASSERT_FALSE(shot) << shot->summary;
  EXPECT_EQ(
      shot.error(),
      "Screen capture failed: the desktop refused the screenshot (not allowed, or cancelled)");
}

// The tool in the program: its own windows are out of the picture (KWin fades a window out as it
// goes), the Wayland window under them is in it, and the overlay comes back afterwards.
TEST_F(KdeScreenshot, TheProgramsPictureLeavesItsOwnWindowsOutAndBringsThemBack) {
  using nlohmann::json;
  WaylandWindow window("1fb04a", true);
  ASSERT_TRUE(window.wait_focused());
  test::LoopbackLlmServer model(test::Family::OpenAi);
  TempHome home;
  std::unique_ptr<Program> program;
  ASSERT_NO_FATAL_FAILURE(start_for_one_screenshot(model, home, program));
  ASSERT_TRUE(program->eval("overlay", "return await pvTest.invoke('overlay_ready');"));
  ASSERT_TRUE(
      program->wait_windows([](const json& w) { return w["overlay"].value("focused", false); }));
  const json overlay = program->windows()["overlay"];

  ASSERT_TRUE(program->send_prompt("openai", "what is on my screen", "conv-wayland"));
  ASSERT_TRUE(program->wait_page_event("chat:done")) << program->page_events("chat:error").dump();
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2U) << program->page_events("agent:tool").dump()
                                 << program->page_events("chat:done").dump();
  const std::string body = requests[1].body;
  const std::string marker = "data:image/jpeg;base64,";
  const auto start = body.find(marker);
  ASSERT_NE(start, std::string::npos) << "no picture went to the model";
  const auto end = body.find('"', start);
  const auto jpeg = base64_decode(body.substr(start + marker.size(), end - start - marker.size()));
  ASSERT_TRUE(jpeg);
  const auto image = test::decode_jpeg(*jpeg);
  ASSERT_TRUE(image);
  // Where the overlay was (the picture is scaled by 2/3), the Wayland window's colour.
  RgbaImage where;
  where.width = static_cast<std::uint32_t>(overlay.value("width", 0) * 2 / 3);
  where.height = static_cast<std::uint32_t>(overlay.value("height", 0) * 2 / 3);
  const int left = overlay.value("x", 0) * 2 / 3, top = overlay.value("y", 0) * 2 / 3;
  for (std::uint32_t y = 0; y < where.height; ++y) {
    const auto* row = image->pixels.data() + ((top + y) * image->width + left) * 4;
    where.pixels.insert(where.pixels.end(), row, row + where.width * 4);
  }
  ASSERT_GT(where.width * where.height, 0U) << overlay.dump();
  EXPECT_GT(share_near(where, 0x1fb04a), 0.95) << overlay.dump();
  EXPECT_GT(share_near(*image, 0x1fb04a), 0.95);
  EXPECT_TRUE(program->wait_windows([](const json& w) {
    return w["overlay"].value("visible", false);
  })) << "the overlay comes back";
}

// The main window behind the user's window before the shot is behind it afterwards.
TEST_F(KdeScreenshot, TheMainWindowStaysBehindTheUsersWindow) {
  expect_screenshot_keeps_main_window_behind(*desktop_, 0x2e86c1);
}

}  // namespace
}  // namespace pv::desktop
