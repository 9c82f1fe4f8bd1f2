// The screenshot tool on sway (headless, with xdg-desktop-portal-wlr, inside
// scripts/wayland-session sway): the wlroots portal writes its picture to a fixed, world-readable
// file in the temporary folder, which the tool reads and removes.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/tools/screenshot.hpp"
#include "framework/base64.hpp"
#include "platform/linux/gtk/shell_desktop.hpp"
#include "support/jpeg_markers.hpp"
#include "wayland/wayland_harness.hpp"

namespace pv::desktop {
namespace {

TEST(SwayScreenshot, ThePictureShowsAWaylandWindowAndThePortalsFileIsRemoved) {
  if (wayland_desktop() != "sway") GTEST_SKIP() << "runs inside scripts/wayland-session sway";
  auto desktop = gtk::open_shell_desktop(nullptr);
  ASSERT_TRUE(desktop) << desktop.error();
  // sway tiles the only window over the whole output.
  WaylandWindow window("c0392b");
  ASSERT_TRUE(window.wait_mapped());
  auto shot = take_screenshot(**desktop);
  ASSERT_TRUE(shot) << shot.error();
  const auto image = test::decode_jpeg(*base64_decode(shot->jpeg_base64));
  ASSERT_TRUE(image);
  EXPECT_GT(share_near(*image, 0xc0392b), 0.8);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / "out.png"));
}

}  // namespace
}  // namespace pv::desktop
