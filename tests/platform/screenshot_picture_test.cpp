// The screen's picture as a desktop service hands it over on a Wayland session: a PNG file the
// portal wrote, or grim's PNG through a pipe. What stands at the file's place is taken only when
// it is a plain file of our own made for the request, and removed only once read as the picture;
// a picture's size is checked before its pixels are made, and nothing waits without a bound.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/services/grim_screenshot.hpp"
#include "platform/linux/services/png_picture.hpp"
#include "platform/linux/services/portal_screenshot.hpp"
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
  const auto requested = gtk::file_clock_now();
  write_file(file, png(64, 48, 0x1fb04a));
  auto image = gtk::take_picture_file(file, requested);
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
    auto image = gtk::take_picture_file(at, gtk::file_clock_now() - 1h);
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
    const auto requested = gtk::file_clock_now();
    write_file(file, c.bytes);
    auto image = gtk::take_picture_file(file, requested);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find(c.error_part), std::string::npos) << image.error();
    EXPECT_EQ(read_file(file), c.bytes) << "only a file read as the picture is removed";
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

// The screenshot portal names the file its picture is in, and that name may be any of the
// user's files: a portal of the test's own on a private session bus answers with the user's key,
// an old picture, a picture moved or linked over its own, a huge file. Only the portal's new
// picture of this request is taken as the screen and removed; every other file stays as it is.
constexpr const char* kScreenshotXml =
    "<node><interface name='org.freedesktop.portal.Screenshot'>"
    "<method name='Screenshot'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

// org.freedesktop.portal.Desktop's Screenshot on its own connection and thread: each request is
// answered with the file `answer` names (after it has done what it does to the user's files).
class FakeScreenshotPortal {
 public:
  std::function<fs::path()> answer;

  explicit FakeScreenshotPortal(const char* address) {
    thread_ = std::thread([this, address = std::string(address)] { run(address); });
    while (!ready_) std::this_thread::sleep_for(1ms);
  }
  ~FakeScreenshotPortal() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
  }

 private:
  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kScreenshotXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    const guint object =
        g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4U), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    ready_ = true;
    while (!stop_) g_main_context_iteration(context_, TRUE);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GError**, gpointer) {
    return g_variant_new_uint32(2);
  }

  static void on_call(GDBusConnection* bus, const char* sender, const char*, const char*,
                      const char*, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeScreenshotPortal*>(data);
    GVariant* options = g_variant_get_child_value(parameters, 1);
    const char* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string name = sender + 1;
    for (char& c : name) c = c == '.' ? '_' : c;
    const std::string handle =
        "/org/freedesktop/portal/desktop/request/" + name + "/" + std::string(token);
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    const fs::path file = self->answer();
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
    g_free(uri);
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", 0U, &results), nullptr);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
};

// Until the file system's clock has passed the change time of `path`: what was planted is then
// older than any request that follows.
void age(const fs::path& path) {
  struct stat seen {};
  ASSERT_EQ(lstat(path.c_str(), &seen), 0);
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seen.st_ctim.tv_sec) +
          std::chrono::nanoseconds(seen.st_ctim.tv_nsec)));
  while (gtk::file_clock_now() <= changed) std::this_thread::sleep_for(1ms);
}

TEST(PortalPicture, OnlyThePortalsNewPictureIsTakenAndRemoved) {
  GTestDBus* session = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(session);
  test::TempDir home;
  const fs::path ssh = home / ".ssh", pictures = home / "Pictures";
  fs::create_directories(ssh);
  fs::create_directories(pictures);
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n";
  const std::string holiday = png(64, 48, 0x2e86c1);  // as large as the screen: it would pass
  const std::string screen = png(64, 48, 0x1fb04a);
  const MonitorInfo monitor{"HEADLESS-1", true, 0, 0, 64, 48};

  struct Kept {
    fs::path file;
    std::string bytes;
    std::uintmax_t size = bytes.size();
  };
  struct Case {
    const char* what;
    std::function<fs::path()> answer;  // what the portal does and names, after the request
    const char* told;                  // a part of the failure; none: the screen is taken
    std::vector<Kept> kept;            // the files left as they were
  };
  const fs::path shot = pictures / "Screenshot_new.png";
  const Case cases[] = {
      {"the user's key",
       [&] { return ssh / "id_ed25519"; },
       "was not made for this screenshot",
       {{ssh / "id_ed25519", key}}},
      {"an old picture of the user's",
       [&] { return pictures / "holiday.png"; },
       "was not made for this screenshot",
       {{pictures / "holiday.png", holiday}}},
      {"the user's picture moved over the portal's own",
       [&] {
         write_file(shot, screen);
         fs::rename(pictures / "holiday.png", shot);
         return shot;
       },
       "was not made for this screenshot",
       {{shot, holiday}}},
      {"the user's picture linked in place of the portal's",
       [&] {
         fs::create_hard_link(pictures / "holiday.png", shot);
         return shot;
       },
       "has other names",
       {{shot, holiday}, {pictures / "holiday.png", holiday}}},
      {"a new file of 400 MiB",
       [&] {
         write_file(shot, "");
         fs::resize_file(shot, std::uintmax_t{400} << 20);
         return shot;
       },
       "is larger than 300 MiB",
       {{shot, "", std::uintmax_t{400} << 20}}},
      {"a new file that is no picture",
       [&] {
         write_file(shot, "not a picture");
         return shot;
       },
       "is not a PNG",
       {{shot, "not a picture"}}},
      {"the portal's new picture",
       [&] {
         write_file(shot, screen);
         return shot;
       },
       nullptr,
       {{pictures / "holiday.png", holiday}}},
  };
  {
    FakeScreenshotPortal portal(g_test_dbus_get_bus_address(session));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      write_file(ssh / "id_ed25519", key);
      write_file(pictures / "holiday.png", holiday);
      age(ssh / "id_ed25519");
      age(pictures / "holiday.png");
      portal.answer = c.answer;
      auto image = gtk::portal_screenshot(monitor, {monitor}, 10s);
      if (c.told == nullptr) {
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, 64U);
        EXPECT_EQ(image->pixels[1], 0xb0) << "the portal's picture, not the user's";
        EXPECT_FALSE(fs::exists(shot)) << "no copy of the screen stays behind";
      } else {
        ASSERT_FALSE(image) << "taken as the screen";
        EXPECT_NE(image.error().find(c.told), std::string::npos) << image.error();
      }
      for (const Kept& kept : c.kept) {
        std::error_code ec;
        EXPECT_EQ(fs::file_size(kept.file, ec), kept.size) << kept.file;
        if (!kept.bytes.empty()) {
          EXPECT_EQ(read_file(kept.file), kept.bytes) << kept.file;
        }
      }
      fs::remove(shot);
    }
  }
  g_test_dbus_down(session);
  g_object_unref(session);
}

}  // namespace
}  // namespace pv
