// The screenshot tool on sway (headless, with xdg-desktop-portal-wlr, inside
// scripts/wayland-session sway): the wlroots portal would write the picture to a fixed,
// world-readable file in the temporary folder, so the tool takes it from grim through a pipe and
// nothing another local user puts at that path sees or changes anything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/tools/screenshot.hpp"
#include "framework/base64.hpp"
#include "platform/linux/gtk/shell_desktop.hpp"
#include "support/jpeg_markers.hpp"
#include "support/temp_dir.hpp"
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

// What another local user plants at the wlroots portal's path: a FIFO (to read the screen from,
// or to feed a picture of theirs back) and a link (to have a file of the user's overwritten).
TEST(SwayScreenshot, WhatAnotherUserPlantsAtThePortalsPathGetsNothing) {
  if (wayland_desktop() != "sway") GTEST_SKIP() << "runs inside scripts/wayland-session sway";
  namespace fs = std::filesystem;
  auto desktop = gtk::open_shell_desktop(nullptr);
  ASSERT_TRUE(desktop) << desktop.error();
  WaylandWindow window("c0392b");
  ASSERT_TRUE(window.wait_mapped());
  test::TempDir dir;
  const fs::path users_file = dir / "notes.txt";
  const fs::path planted = "/tmp/out.png";
  struct Case {
    const char* what;
    std::function<void()> plant;
    fs::file_type left;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0); }, fs::file_type::fifo},
      {"a link to the user's file", [&] { fs::create_symlink(users_file, planted); },
       fs::file_type::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(users_file) << "the user's own notes";
    fs::remove(planted);
    c.plant();
    auto shot = take_screenshot(**desktop);
    const auto left = fs::symlink_status(planted).type();
    fs::remove(planted);
    ASSERT_TRUE(shot) << shot.error();
    const auto image = test::decode_jpeg(*base64_decode(shot->jpeg_base64));
    ASSERT_TRUE(image);
    EXPECT_GT(share_near(*image, 0xc0392b), 0.8) << "the screen, not a picture fed in";
    EXPECT_EQ(left, c.left) << "left as it was planted";
    std::ifstream in(users_file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own notes");
  }
}

}  // namespace
}  // namespace pv::desktop
