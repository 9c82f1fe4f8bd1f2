/*
 * Runs take_screenshot against a fake desktop that logs its calls, then decodes the returned
 * base64 JPEG to check size, colour and summary text. The order of calls matters as much as the
 * image: own windows go away, a pause follows, monitors are listed, one is captured, and the
 * windows come back. The same log shows that the windows also return when listing or capturing
 * fails. Captures are flat single-colour images, so a painted-over area can be told from screen
 * content by its red value alone.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools/screenshot.hpp"
#include "framework/base64.hpp"
#include "support/fake_desktop.hpp"
#include "support/jpeg_markers.hpp"

namespace pv {
namespace {

using test::FakeDesktop;
using ::testing::ElementsAre;

// Four bytes per pixel in RGBA order. Red is 200 so that it stays well apart from the 128 expected
// where an area is painted over.
RgbaImage solid(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  // Widening the first factor makes the whole product size_t, so it cannot wrap in 32 bits.
  image.pixels.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = 200;
    image.pixels[i + 1] = 40;
    image.pixels[i + 2] = 90;
    image.pixels[i + 3] = 255;
  }
  return image;
}

// The window and monitor calls of a capture, in order.
std::vector<std::string> steps(const FakeDesktop& desktop) {
  std::vector<std::string> out;
  // rfind with position 0 matches only at the start of the entry, so "capture_monitor eDP-1" is
  // not also taken for a "monitors" call. None of the prefixes begins another, so an entry is
  // copied at most once.
  for (const auto& call : desktop.calls)
    for (const char* prefix :
         {"hide_window", "show_window", "pause", "monitors", "capture_monitor"})
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
  return out;
}

class ToolsScreenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handles 1 and 3 carry the product name and are expected to be hidden; 2 is the control that
    // must not show up in the steps.
    desktop.windows = {{.handle = 1, .title = "PimVorra"},
                       {.handle = 2, .title = "Editor"},
                       {.handle = 3, .title = "PimVorra — settings"}};
    // The primary monitor is second on purpose: code that simply took the first entry would
    // capture HDMI-1.
    desktop.monitor_list = {{.name = "HDMI-1", .primary = false, .width = 640, .height = 480},
                            {.name = "eDP-1", .primary = true, .width = 1920, .height = 1080}};
  }
  FakeDesktop desktop;
};

TEST_F(ToolsScreenshot, CapturesThePrimaryMonitorWithOurWindowsHidden) {
  desktop.captures["eDP-1"] = solid(1920, 1080);
  auto shot = take_screenshot(desktop);
  ASSERT_TRUE(shot) << shot.error();
  // The pause comes between hiding and capturing, and the windows return in the order in which
  // they were hidden.
  EXPECT_THAT(steps(desktop),
              ElementsAre("hide_window 1", "hide_window 3", "pause 200", "monitors",
                          "capture_monitor eDP-1", "show_window 1", "show_window 3"));
  const auto jpeg = base64_decode(shot->jpeg_base64);
  ASSERT_TRUE(jpeg);
  const auto decoded = test::decode_jpeg(*jpeg);
  ASSERT_TRUE(decoded);
  // The longer side is brought down to 1280: 1920 * 2/3 = 1280 and 1080 * 2/3 = 720.
  EXPECT_EQ(decoded->width, 1280u);
  EXPECT_EQ(decoded->height, 720u);
  // The size in the text is that of the JPEG bytes, not of the longer base64 string, in whole
  // units of 1024 rounded down.
  EXPECT_EQ(shot->summary, "Screenshot captured from eDP-1 (1920x1080, resized to 1280x720, " +
                               std::to_string(jpeg->size() / 1024) + " KB).");
  EXPECT_TRUE(desktop.find(1)->visible);
  EXPECT_TRUE(desktop.find(3)->visible);
}

// A window that would rearrange the user's tiles if hidden stays on the screen: its area of the
// image (only the part on the captured monitor) is painted over, the rest is the screen's.
TEST_F(ToolsScreenshot, AWindowKeptInTheLayoutIsCoveredInTheImageInsteadOfHidden) {
  // The captured monitor now starts at desktop x 640, so desktop and monitor coordinates differ.
  desktop.monitor_list[1].x = 640;
  desktop.captures["eDP-1"] = solid(1920, 1080);
  // Given in desktop coordinates: x 0 to 1000 overlaps the monitor from 640 on, leaving 360
  // monitor pixels, or 240 in the image. The height of 300 becomes 200.
  desktop.kept_areas[3] = {.x = 0, .y = 0, .width = 1000, .height = 300};
  auto shot = take_screenshot(desktop);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_THAT(steps(desktop), ElementsAre("hide_window 1", "pause 200", "monitors",
                                          "capture_monitor eDP-1", "show_window 1"));
  EXPECT_TRUE(desktop.find(3)->visible);
  const auto jpeg = base64_decode(shot->jpeg_base64);
  ASSERT_TRUE(jpeg);
  const auto image = test::decode_jpeg(*jpeg);
  ASSERT_TRUE(image);
  // The width must be right before red_at uses it as the row stride.
  ASSERT_EQ(image->width, 1280u);
  // Monitor (x, y) is image (x, y) * 2/3: the area covers x below 360 and y below 300.
  const auto red_at = [&](std::uint32_t x, std::uint32_t y) {
    return int{image->pixels[(std::size_t{y} * image->width + x) * 4]};
  };
  struct Probe {
    std::uint32_t x, y;
    bool covered;
  };
  // Image (220, 180) is monitor (330, 270), just inside the area, while (300, 60) is monitor (450,
  // 90), just right of it. If the monitor offset were ignored, the cover would reach image x 666
  // and the third probe would fail.
  for (const Probe& p : {Probe{60, 60, true}, Probe{220, 180, true}, Probe{300, 60, false},
                         Probe{60, 260, false}, Probe{900, 500, false}}) {
    // JPEG is lossy, so values may drift a little; the two expected levels are 72 apart and the
    // tolerance of 8 cannot confuse them.
    if (p.covered)
      EXPECT_NEAR(red_at(p.x, p.y), 128, 8) << p.x << "," << p.y;
    else
      EXPECT_NEAR(red_at(p.x, p.y), 200, 8) << p.x << "," << p.y;
  }
}

TEST_F(ToolsScreenshot, PicturesWithinTheLimitKeepTheirSize) {
  struct Case {
    std::uint32_t width, height;
    std::uint32_t out_width, out_height;
  };
  // The limit applies to the longer side, whichever it is: 1080x1920 becomes 720x1280. Fractions
  // are dropped: 768 * 1280 / 1366 is 719.6 and gives 719. A smaller picture is not enlarged.
  const Case cases[] = {{1280, 1024, 1280, 1024},
                        {1080, 1920, 720, 1280},
                        {1366, 768, 1280, 719},
                        {640, 480, 640, 480}};
  for (const auto& c : cases) {
    FakeDesktop d;
    d.monitor_list = {{.name = "Xvfb-0", .primary = true, .width = c.width, .height = c.height}};
    d.captures["Xvfb-0"] = solid(c.width, c.height);
    auto shot = take_screenshot(d);
    ASSERT_TRUE(shot) << shot.error();
    const auto jpeg = base64_decode(shot->jpeg_base64);
    ASSERT_TRUE(jpeg);
    const auto info = test::inspect_jpeg(*jpeg);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.out_width);
    EXPECT_EQ(info->height, c.out_height);
    // The "resized to" wording is expected even when both sizes are equal.
    EXPECT_EQ(shot->summary, "Screenshot captured from Xvfb-0 (" + std::to_string(c.width) + "x" +
                                 std::to_string(c.height) + ", resized to " +
                                 std::to_string(c.out_width) + "x" + std::to_string(c.out_height) +
                                 ", " + std::to_string(jpeg->size() / 1024) + " KB).");
  }
}

TEST_F(ToolsScreenshot, WithoutAPrimaryTheFirstOfAFreshListIsCaptured) {
  desktop.monitor_list[1].primary = false;
  desktop.captures["HDMI-1"] = solid(640, 480);
  auto shot = take_screenshot(desktop);
  ASSERT_TRUE(shot) << shot.error();
  // The second "monitors" entry is the fresh list: the first one had no primary, so the list is
  // read again and its first entry captured.
  EXPECT_THAT(steps(desktop),
              ElementsAre("hide_window 1", "hide_window 3", "pause 200", "monitors", "monitors",
                          "capture_monitor HDMI-1", "show_window 1", "show_window 3"));
}

TEST_F(ToolsScreenshot, FailuresShowOurWindowsAgainFirst) {
  // A null monitors_failure leaves the enumeration working, so the case fails later.
  struct Case {
    const char* label;
    std::vector<MonitorInfo> monitors;
    const char* monitors_failure;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"enumeration fails",
       {{.name = "eDP-1", .primary = true}},
       "no RandR",
       "Failed to enumerate monitors: no RandR"},
      {"no monitor", {}, nullptr, "No monitor found."},
      {"capture fails",
       {{.name = "eDP-1", .primary = true}},
       nullptr,
       "Screen capture failed: capture failed"},
  };
  // No case registers a capture image, which is what makes "capture fails" fail once a monitor has
  // been found.
  for (const auto& c : cases) {
    FakeDesktop d;
    d.windows = desktop.windows;
    d.monitor_list = c.monitors;
    if (c.monitors_failure) d.monitors_failure = c.monitors_failure;
    auto shot = take_screenshot(d);
    ASSERT_FALSE(shot) << c.label;
    EXPECT_EQ(shot.error(), c.text) << c.label;
    const auto s = steps(d);
    // Guards the index below, since size() - 2 would wrap around on a shorter list.
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[s.size() - 2], "show_window 1") << c.label;
    EXPECT_EQ(s.back(), "show_window 3") << c.label;
  }
}

// A desktop whose first monitor list has no primary and whose second enumeration fails.
class SecondListFails : public FakeDesktop {
 public:
  Result<std::vector<MonitorInfo>> monitors() override {
    // The base call runs first, so the second enumeration is still logged before its result is
    // thrown away.
    auto listed = FakeDesktop::monitors();
    if (++calls_made == 2) return fail("gone");
    return listed;
  }
  int calls_made = 0;
};

TEST_F(ToolsScreenshot, SecondEnumerationFailingCountsAsEmpty) {
  SecondListFails d;
  d.monitor_list = {{.name = "HDMI-1"}};
  // With an image registered for the only monitor, a missing capture cannot be the cause of the
  // failure.
  d.captures["HDMI-1"] = solid(8, 8);
  auto shot = take_screenshot(d);
  ASSERT_FALSE(shot);
  // The text "gone" from the failed second call is not passed on, unlike the error of a failed
  // first enumeration.
  EXPECT_EQ(shot.error(), "No monitor found.");
  EXPECT_EQ(d.calls_made, 2);
}

TEST_F(ToolsScreenshot, MalformedCaptureIsAFailureNotACrash) {
  // 16 bytes stand against the 1920 * 1080 * 4 = 8294400 that the stated size needs, so trusting
  // the dimensions would read past the buffer.
  RgbaImage broken{1920, 1080, std::vector<std::uint8_t>(16)};
  desktop.captures["eDP-1"] = broken;
  auto shot = take_screenshot(desktop);
  ASSERT_FALSE(shot);
  EXPECT_THAT(shot.error(), ::testing::StartsWith("Screen capture failed: "));
  EXPECT_TRUE(desktop.find(1)->visible);
}

}  // namespace
}  // namespace pv
