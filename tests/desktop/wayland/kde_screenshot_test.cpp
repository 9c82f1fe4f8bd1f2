// The screenshot tool on KDE Plasma's Wayland session (real KWin and xdg-desktop-portal-kde,
// inside scripts/wayland-session kde): XWayland's picture holds only X11 windows, so the tool
// takes the desktop's own picture through the screenshot portal, removes the file the portal
// wrote, and fails with a clear text, never a black picture, when the portal gives none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/tools/screenshot.hpp"
#include "framework/base64.hpp"
#include "platform/linux/gtk/shell_desktop.hpp"
#include "support/jpeg_markers.hpp"
#include "wayland/wayland_harness.hpp"

namespace pv::desktop {
namespace {

namespace fs = std::filesystem;

// The share of the picture's pixels within `tolerance` of `rgb` in every channel.
double share_near(const RgbaImage& image, std::uint32_t rgb, int tolerance = 24) {
  const int want[3] = {static_cast<int>(rgb >> 16) & 0xFF, static_cast<int>(rgb >> 8) & 0xFF,
                       static_cast<int>(rgb) & 0xFF};
  std::size_t near = 0;
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t i = 0; i < count; ++i) {
    bool all = true;
    for (int c = 0; c < 3; ++c)
      all = all && std::abs(image.pixels[i * 4 + c] - want[c]) <= tolerance;
    near += all ? 1 : 0;
  }
  return count ? static_cast<double>(near) / static_cast<double>(count) : 0.0;
}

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

}  // namespace
}  // namespace pv::desktop
