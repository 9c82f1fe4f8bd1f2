// The screenshot tool on a real X11 screen: our windows are out of the picture, the picture is
// scaled to 1,280 pixels on its longer side, and our windows come back afterwards.
#include <gtest/gtest.h>

#include "agent/tools/screenshot.hpp"
#include "framework/base64.hpp"
#include "support/jpeg_markers.hpp"
#include "tools_desktop.hpp"

namespace pv {
namespace {

using test::eventually;
using test::TestWindow;

class ToolsDesktopScreenshot : public test::ToolsDesktopTest {};

struct Rgb {
  int r, g, b;
};

Rgb pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * image.width + x) * 4;
  return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]};
}

bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
}

TEST_F(ToolsDesktopScreenshot, OurWindowsAreHiddenAndThePictureIsScaled) {
  auto monitors = desktop->monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  // Foreign green on the left, our own red on the right, each 400 x 400.
  TestWindow foreign("pv screenshot subject", "PvSubject", 0x00C000, 100, 200, 400, 400);
  TestWindow ours("PimVorra capture probe", "PimVorra", 0xE00000, 1200, 200, 400, 400);
  TestWindow ours_too("PimVorra second probe", "PimVorra", 0xE00000, 600, 650, 300, 300);
  ASSERT_TRUE(foreign.mapped() && ours.mapped() && ours_too.mapped());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the server draw them
  // Without the tool, both of ours are on the screen.
  auto before = desktop->capture_monitor(monitors->front());
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(near(pixel(*before, 1400, 400), {224, 0, 0}));
  ASSERT_TRUE(near(pixel(*before, 750, 800), {224, 0, 0}));

  auto shot = take_screenshot(*desktop);
  ASSERT_TRUE(shot) << shot.error();
  const auto jpeg = base64_decode(shot->jpeg_base64);
  ASSERT_TRUE(jpeg);
  const auto image = test::decode_jpeg(*jpeg);
  ASSERT_TRUE(image);

  const MonitorInfo& screen = monitors->front();
  EXPECT_EQ(screen.width, 1920u);  // scripts/desktop-session's screen
  EXPECT_EQ(image->width, 1280u);
  EXPECT_EQ(image->height, 720u);
  EXPECT_EQ(shot->summary, "Screenshot captured from " + screen.name +
                               " (1920x1080, resized to 1280x720, " +
                               std::to_string(jpeg->size() / 1024) + " KB).");
  // Scaled by 2/3: the centres of the two windows.
  EXPECT_TRUE(near(pixel(*image, 200, 266), {0, 192, 0}));
  EXPECT_FALSE(near(pixel(*image, 933, 266), {224, 0, 0}));
  EXPECT_FALSE(near(pixel(*image, 500, 533), {224, 0, 0}));
  // Shown again afterwards.
  EXPECT_TRUE(eventually([&] { return ours.mapped() && ours_too.mapped(); }));
  EXPECT_TRUE(desktop->is_visible(ours.id()));
  EXPECT_TRUE(desktop->is_visible(ours_too.id()));
}

}  // namespace
}  // namespace pv
