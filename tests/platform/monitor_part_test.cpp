#include <gtest/gtest.h>

#include "platform/linux/x11/x11_capture.hpp"

namespace pv {
namespace {

// A picture whose every pixel tells where it is: red = x, green = y.
RgbaImage numbered(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      image.pixels.insert(image.pixels.end(),
                          {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0, 255});
    }
  }
  return image;
}

TEST(MonitorPart, TheMonitorsShareOfTheWholeScreensPictureInItsUnits) {
  const MonitorInfo left{"L", true, 0, 0, 40, 30};
  const MonitorInfo right{"R", false, 40, 10, 20, 20};
  struct Case {
    const char* what;
    std::uint32_t width, height;  // the picture
    MonitorInfo monitor;
    std::vector<MonitorInfo> monitors;
    std::uint32_t x, y, part_width, part_height;  // expected, in the picture's pixels
  };
  const Case cases[] = {
      // One monitor: the whole picture, whatever its size (a scaled output is bigger in pixels).
      {"one monitor", 120, 60, left, {left}, 0, 0, 120, 60},
      {"left of two", 60, 30, left, {left, right}, 0, 0, 40, 30},
      {"right of two", 60, 30, right, {left, right}, 40, 10, 20, 20},
      // Outputs scaled by 2: the picture has twice the pixels of X's coordinates.
      {"right of two, scaled", 120, 60, right, {left, right}, 80, 20, 40, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RgbaImage part = x11::monitor_part(numbered(c.width, c.height), c.monitor, c.monitors);
    ASSERT_EQ(part.width, c.part_width);
    ASSERT_EQ(part.height, c.part_height);
    EXPECT_EQ(part.pixels[0], c.x);
    EXPECT_EQ(part.pixels[1], c.y);
    const std::size_t last = (static_cast<std::size_t>(part.width) * part.height - 1) * 4;
    EXPECT_EQ(part.pixels[last], c.x + c.part_width - 1);
    EXPECT_EQ(part.pixels[last + 1], c.y + c.part_height - 1);
  }
}

}  // namespace
}  // namespace pv
