// The screenshot tool on sway (headless, with xdg-desktop-portal-wlr, inside
// scripts/wayland-session sway): the wlroots portal would write the picture to a fixed,
// world-readable file in the temporary folder, so the tool takes it from grim through a pipe and
// nothing another local user puts at that path sees or changes anything.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>

#include "agent/tools/screenshot.hpp"
#include "framework/base64.hpp"
#include "platform/linux/gtk/shell_desktop.hpp"
#include "support/jpeg_markers.hpp"
#include "support/temp_dir.hpp"
#include "wayland/wayland_harness.hpp"

namespace pv::desktop {
namespace {

// Where xdg-desktop-portal-wlr writes its picture: one path for every session of the machine (it
// follows no TMPDIR).
constexpr const char* kPortalPicture = "/tmp/out.png";

// The portal's path for this test alone among the tests of every session on the machine (another
// sway session's test plants files there), for as long as this lives: an flock on a file beside
// it.
class PortalPathHold {
 public:
  PortalPathHold() {
    constexpr const char* kLock = "/tmp/pimvorra-portal-picture.lock";
    // Opened for reading: a lock file that another user made first still takes the lock.
    fd_ = ::open(kLock, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fd_ = ::open(kLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortalPathHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortalPathHold(const PortalPathHold&) = delete;
  PortalPathHold& operator=(const PortalPathHold&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What is at `path` (the entry itself, not what a link names): none, or its inode, type and
// modification time.
std::optional<std::tuple<ino_t, mode_t, long, long>> entry_at(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return std::nullopt;
  return std::tuple(st.st_ino, st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

TEST(SwayScreenshot, ThePictureShowsAWaylandWindowAndThePortalsFileIsRemoved) {
  if (wayland_desktop() != "sway") GTEST_SKIP() << "runs inside scripts/wayland-session sway";
  const PortalPathHold hold;
  ASSERT_TRUE(hold.held()) << std::strerror(errno);
  auto desktop = gtk::open_shell_desktop(nullptr);
  ASSERT_TRUE(desktop) << desktop.error();
  // sway tiles the only window over the whole output.
  WaylandWindow window("c0392b");
  ASSERT_TRUE(window.wait_mapped());
  // Another user's portal may have left a picture there: it stays as it is, and nothing comes.
  const auto before = entry_at(kPortalPicture);
  auto shot = take_screenshot(**desktop);
  ASSERT_TRUE(shot) << shot.error();
  const auto image = test::decode_jpeg(*base64_decode(shot->jpeg_base64));
  ASSERT_TRUE(image);
  EXPECT_GT(share_near(*image, 0xc0392b), 0.8);
  EXPECT_EQ(entry_at(kPortalPicture), before) << kPortalPicture << " was written or removed";
}

// What another local user plants at the wlroots portal's path: a FIFO (to read the screen from,
// or to feed a picture of theirs back) and a link (to have a file of the user's overwritten).
TEST(SwayScreenshot, WhatAnotherUserPlantsAtThePortalsPathGetsNothing) {
  if (wayland_desktop() != "sway") GTEST_SKIP() << "runs inside scripts/wayland-session sway";
  namespace fs = std::filesystem;
  const PortalPathHold hold;
  ASSERT_TRUE(hold.held()) << std::strerror(errno);
  const fs::path planted = kPortalPicture;
  // Not ours to remove: another user's portal picture, or what they planted.
  if (entry_at(kPortalPicture))
    GTEST_SKIP() << "another program's file is at " << kPortalPicture << "; it is left there";
  auto desktop = gtk::open_shell_desktop(nullptr);
  ASSERT_TRUE(desktop) << desktop.error();
  WaylandWindow window("c0392b");
  ASSERT_TRUE(window.wait_mapped());
  test::TempDir dir;
  const fs::path users_file = dir / "notes.txt";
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
