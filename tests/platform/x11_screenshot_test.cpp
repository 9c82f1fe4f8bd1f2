// Monitors and capture on the private Xvfb screen (1920x1080), then the screenshot's resize and
// JPEG, decoded again to check what reaches the model.
#include <gtest/gtest.h>

#include "agent/tools/image_resize.hpp"
#include "agent/tools/jpeg_encode.hpp"
#include "platform/linux/x11/x11_capture.hpp"
#include "platform/linux/x11/x11_desktop.hpp"
#include "platform/linux/x11/x11_display.hpp"
#include "support/jpeg_markers.hpp"
#include "x11_desktop_test.hpp"
#include "x_test_window.hpp"

namespace pv {
namespace {

using X11Screenshot = test::X11DesktopTest;

TEST_F(X11Screenshot, CapturedMonitorShowsAWindowInItsColours) {
  auto monitors = desktop->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_FALSE(monitors->empty());
  const MonitorInfo& screen = monitors->front();
  EXPECT_FALSE(screen.name.empty());
  ASSERT_EQ(screen.width, 1920u);
  ASSERT_EQ(screen.height, 1080u);

  // A pure colour with different red and blue, so swapped channels show.
  const unsigned long colour = 0xE0501A;
  test::TestWindow w("pv colour", "PvColour", colour, 200, 150, 400, 300);
  ASSERT_TRUE(w.mapped());
  ASSERT_TRUE(desktop->bring_to_top(w.id()));

  Result<RgbaImage> shot;
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &shot->pixels[(static_cast<std::size_t>(y) * shot->width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // The window's top-left may move by its frame; its middle does not leave the window.
  ASSERT_TRUE(test::eventually([&] {
    shot = desktop->capture_monitor(screen);
    return shot && pixel(400, 300) == std::array<int, 4>{0xE0, 0x50, 0x1A, 255};
  })) << (shot ? "" : shot.error());
  ASSERT_EQ(shot->width, 1920u);
  ASSERT_EQ(shot->height, 1080u);
  ASSERT_EQ(shot->pixels.size(), std::size_t{1920} * 1080 * 4);

  // What the screenshot tool does with it: 1,280 pixels on the longer side, quality-80 JPEG.
  const ImageSize size = screenshot_size(shot->width, shot->height);
  ASSERT_EQ(size, (ImageSize{1280, 720}));
  auto small = resize_lanczos3(*shot, size.width, size.height);
  ASSERT_TRUE(small);
  auto jpeg = encode_jpeg(*small);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto info = test::inspect_jpeg(*jpeg);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->tables.at(info->components[0].table), test::scaled_standard_table(false, 80));
  EXPECT_EQ(info->tables.at(info->components[1].table), test::scaled_standard_table(true, 80));
  auto decoded = test::decode_jpeg(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1280u);
  EXPECT_EQ(decoded->height, 720u);
  // The window's middle, scaled by 2/3, keeps its colour within JPEG's error.
  const std::uint8_t* p = &decoded->pixels[(std::size_t{200} * 1280 + 266) * 4];
  EXPECT_NEAR(p[0], 0xE0, 6);
  EXPECT_NEAR(p[1], 0x50, 6);
  EXPECT_NEAR(p[2], 0x1A, 6);
}

TEST_F(X11Screenshot, SharedMemoryAndSocketCapturesAgree) {
  test::TestWindow w("pv stripes", "PvStripes", 0x3366CC, 10, 10, 300, 300);
  ASSERT_TRUE(w.mapped());
  auto x = x11::XDisplay::open();
  ASSERT_TRUE(x);
  const MonitorInfo area{"part", false, 0, 0, 640, 480};
  auto shm = x11::capture_area((*x)->get(), area, true);
  auto socket = x11::capture_area((*x)->get(), area, false);
  ASSERT_TRUE(shm && socket);
  EXPECT_EQ(shm->width, 640u);
  EXPECT_EQ(shm->pixels, socket->pixels);
}

TEST_F(X11Screenshot, AnAreaOutsideTheScreenFailsWithAText) {
  auto r = desktop->capture_monitor(MonitorInfo{"nowhere", false, 5000, 5000, 100, 100});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(desktop->capture_monitor(MonitorInfo{"empty", false, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace pv
