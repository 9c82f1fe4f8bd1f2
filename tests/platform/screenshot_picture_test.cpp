// The screen's picture as a desktop service hands it over on a Wayland session: a PNG file the
// portal wrote, or grim's PNG through a pipe. What stands at the file's place is taken only when
// it is a plain file of our own, a picture's size is checked before its pixels are made, and
// nothing waits without a bound.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/services/grim_screenshot.hpp"
#include "platform/linux/services/png_picture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A PNG of `width` x `height` pixels of one colour, as a desktop writes one.
std::string png(int width, int height, std::uint32_t rgb) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgb << 8 | 0xff);
  gchar* data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr));
  std::string out(data, size);
  g_free(data);
  g_object_unref(pixbuf);
  return out;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffU;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  put_be32(out, crc32(body));
}

// A well-formed PNG whose header claims `width` x `height` grey pixels, with its image data
// cut short: all a decoder reads before it makes the pixels.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, no interlace
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IEND", "");
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ScreenshotPicture, AFileOfOursIsReadAndRemoved) {
  test::TempDir dir;
  const fs::path file = dir / "Screenshot.png";
  write_file(file, png(64, 48, 0x1fb04a));
  auto image = gtk::take_picture_file(file);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 64U);
  EXPECT_EQ(image->height, 48U);
  ASSERT_EQ(image->pixels.size(), 64U * 48U * 4U);
  EXPECT_EQ(image->pixels[0], 0x1f);
  EXPECT_EQ(image->pixels[1], 0xb0);
  EXPECT_EQ(image->pixels[2], 0x4a);
  EXPECT_EQ(image->pixels[3], 0xff);
  EXPECT_FALSE(fs::exists(file));
}

// Whatever else stands at the portal's path is refused at once, without waiting on it and
// without removing it or what it names.
TEST(ScreenshotPicture, WhatIsNoPlainFileOfOursIsRefusedAndLeftWhereItIs) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& dir)> plant;
    const char* error_part;
  };
  const Case cases[] = {
      {"a link to a picture of ours",
       [](const fs::path& at, const fs::path& dir) {
         write_file(dir / "mine.png", png(8, 8, 0xff0000));
         fs::create_symlink(dir / "mine.png", at);
       },
       "is a link"},
      {"a dangling link",
       [](const fs::path& at, const fs::path& dir) { fs::create_symlink(dir / "none", at); },
       "is a link"},
      {"a FIFO nobody writes",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); },
       "is not a regular file"},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "is not a regular file"},
      {"another user's picture",
       [](const fs::path& at, const fs::path&) {
         write_file(at, png(8, 8, 0x00ff00));
         ASSERT_EQ(chown(at.c_str(), geteuid() + 1, getegid()), 0) << "needs root";
       },
       "belongs to another user"},
  };
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path at = dir / "out.png";
    c.plant(at, dir.path());
    const auto before = fs::symlink_status(at).type();
    const auto started = std::chrono::steady_clock::now();
    auto image = gtk::take_picture_file(at);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find(c.error_part), std::string::npos) << image.error();
    EXPECT_EQ(fs::symlink_status(at).type(), before);
    if (fs::exists(dir / "mine.png")) {
      EXPECT_EQ(read_file(dir / "mine.png"), png(8, 8, 0xff0000));
    }
  }
}

// The size comes from the header: a picture larger than any screen's is refused before its
// pixels are made (30000 x 30000 would take gigabytes), an empty or broken one with a reason.
TEST(ScreenshotPicture, APictureNoScreenCanHaveIsRefusedWithItsReason) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error_part;
  };
  const Case cases[] = {
      {"30000 x 30000", png_claiming(30000, 30000),
       "is 30000x30000 pixels, more than a screen's picture may have"},
      {"wide and flat", png_claiming(4000000000U, 2), "is 4000000000x2 pixels"},
      {"no pixels", png_claiming(0, 1080), "is empty"},
      {"a JPEG", "\xff\xd8\xff\xe0 some more bytes of a JPEG file", "is not a PNG"},
      {"cut inside the header", png(16, 16, 0).substr(0, 20), "is not a PNG"},
      {"cut inside its pixels", png(200, 200, 0x123456).substr(0, 60), "is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path file = dir / "Screenshot.png";
    write_file(file, c.bytes);
    auto image = gtk::take_picture_file(file);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find(c.error_part), std::string::npos) << image.error();
    EXPECT_FALSE(fs::exists(file)) << "a file of ours is removed, read or not";
  }
}

TEST(ScreenshotPicture, APipeIsReadToItsEndAndAStuckOneUntilTheDeadline) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string bytes = png(300, 200, 0x8e44ad);
  std::thread writer([&] {
    // In pieces, as a program writes while it encodes.
    for (std::size_t at = 0; at < bytes.size(); at += 1000) {
      ASSERT_GT(write(fds[1], bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at)),
                0);
    }
    close(fds[1]);
  });
  auto image = gtk::decode_png(fds[0], std::chrono::steady_clock::now() + 10s);
  writer.join();
  close(fds[0]);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 300U);
  EXPECT_EQ(image->height, 200U);

  // A writer that stops half-way and never ends.
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], bytes.data(), 100), 100);
  const auto started = std::chrono::steady_clock::now();
  auto stuck = gtk::decode_png(fds[0], started + 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "the desktop's picture did not come in time");
  close(fds[0]);
  close(fds[1]);
}

TEST(ScreenshotPicture, TheWlrootsPortalsDesktopsAreKnownByName) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"sway"}, true},
      {{"SWAY"}, true},
      {{"labwc", "wlroots"}, true},
      {{"Hyprland"}, true},
      {{"river"}, true},
      {{"KDE"}, false},
      {{"ubuntu", "GNOME"}, false},
      {{}, false},
      {{"swayfx-like"}, false},
  };
  for (const auto& [desktops, wlroots] : cases) {
    SCOPED_TRACE(desktops.empty() ? "none" : desktops.front());
    EXPECT_EQ(gtk::wlroots_desktop(desktops), wlroots);
  }
}

// grim's picture comes through a pipe; a grim that is missing, fails or hangs fails the capture
// with a reason, and a hanging one is ended.
class GrimScreenshot : public ::testing::Test {
 protected:
  // A stand-in for grim on PATH: a shell script with `body`.
  void fake_grim(const std::string& body) {
    const fs::path script = bin_ / "grim";
    write_file(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  const MonitorInfo monitor_{"HEADLESS-1", true, 0, 0, 1920, 1080};
  test::TempDir dir_;
  fs::path bin_ = dir_.path();
  // Only the stand-in: the real grim is installed beside the shell's tools.
  test::ScopedEnv path_{"PATH", dir_.path().c_str()};
};

TEST_F(GrimScreenshot, ThePictureComesThroughThePipeAndNoFileIsWritten) {
  write_file(dir_ / "screen.png", png(192, 108, 0xc0392b));
  // The arguments are recorded: the picture must go to standard output ("-").
  fake_grim("echo \"$@\" > " + (dir_ / "args").string() + "; /usr/bin/cat " +
            (dir_ / "screen.png").string());
  auto image = gtk::grim_screenshot(monitor_, {monitor_});
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 192U);
  EXPECT_EQ(image->pixels[0], 0xc0);
  EXPECT_EQ(read_file(dir_ / "args"), "-t png -l 1 -\n");
}

TEST_F(GrimScreenshot, AGrimThatFailsOrHangsFailsTheCapture) {
  struct Case {
    const char* what;
    std::string body;  // empty: no grim at all
    const char* error_part;
  };
  const Case cases[] = {
      {"missing", "", "grim, which takes the picture here, cannot start"},
      {"no screencopy", "echo 'compositor doesn't support wlr-screencopy' >&2; exit 1",
       "is not a PNG"},
      {"fails after the picture", "/usr/bin/cat " + (dir_ / "screen.png").string() + "; exit 3",
       "exit status 3"},
      {"hangs", "echo $$ > " + (dir_ / "pid").string() + "; exec /usr/bin/sleep 60",
       "did not come in time"},
  };
  write_file(dir_ / "screen.png", png(10, 10, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(bin_ / "grim");
    if (!c.body.empty()) fake_grim(c.body);
    auto image = gtk::grim_screenshot(monitor_, {monitor_}, 500ms);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find(c.error_part), std::string::npos) << image.error();
  }
  // The hanging one was ended (and collected) when the capture gave up.
  const pid_t pid = std::stoi(read_file(dir_ / "pid"));
  EXPECT_NE(kill(pid, 0), 0);
}

}  // namespace
}  // namespace pv
