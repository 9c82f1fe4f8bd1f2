// The screenshot tool on GNOME Shell (headless, with xdg-desktop-portal-gnome, inside
// scripts/wayland-session gnome): with the user's permission granted beforehand in the
// permission store (GNOME asks once, for every program outside a sandbox), the tool's picture
// shows a native Wayland window, and the file GNOME wrote into the home folder is removed.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include "agent/tools/screenshot.hpp"
#include "framework/base64.hpp"
#include "platform/linux/gtk/shell_desktop.hpp"
#include "platform/linux/services/portal_screenshot.hpp"
#include "support/jpeg_markers.hpp"
#include "wayland/screenshot_program.hpp"
#include "wayland/wayland_harness.hpp"

namespace pv::desktop {
namespace {

namespace fs = std::filesystem;

// The user's answer to GNOME's "Allow Applications to Take Screenshots?" for programs outside a
// sandbox: "yes", "no", or none (null: GNOME asks again).
bool answer_screenshots(const char* answer) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const char* answers[] = {answer, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.impl.portal.PermissionStore",
      "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore",
      answer ? "SetPermission" : "DeletePermission",
      answer ? g_variant_new("(sbss^as)", "screenshot", TRUE, "screenshot", "", answers)
             : g_variant_new("(sss)", "screenshot", "screenshot", ""),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::size_t screenshots_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) {
    n += it->path().filename().string().rfind("Screenshot", 0) == 0 ? 1 : 0;
  }
  return n;
}

TEST(GnomeScreenshot, ThePictureShowsAWaylandWindowAndTheFileInTheHomeIsRemoved) {
  if (wayland_desktop() != "gnome") GTEST_SKIP() << "runs inside scripts/wayland-session gnome";
  ASSERT_TRUE(answer_screenshots("yes"));
  auto desktop = gtk::open_shell_desktop(nullptr);
  ASSERT_TRUE(desktop) << desktop.error();
  WaylandWindow window("8e44ad");
  ASSERT_TRUE(window.wait_mapped());
  const fs::path home = std::getenv("HOME");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto shot = take_screenshot(**desktop);
    ASSERT_TRUE(shot) << shot.error();
    const auto image = test::decode_jpeg(*base64_decode(shot->jpeg_base64));
    ASSERT_TRUE(image);
    EXPECT_GT(share_near(*image, 0x8e44ad), 0.35);
    EXPECT_EQ(screenshots_in(home), 0U);
  }
}

// The main window behind the user's window before the shot is behind it afterwards.
TEST(GnomeScreenshot, TheMainWindowStaysBehindTheUsersWindow) {
  if (wayland_desktop() != "gnome") GTEST_SKIP() << "runs inside scripts/wayland-session gnome";
  ASSERT_TRUE(answer_screenshots("yes"));
  auto desktop = gtk::open_shell_desktop(nullptr);
  ASSERT_TRUE(desktop) << desktop.error();
  expect_screenshot_keeps_main_window_behind(**desktop, 0x2e86c1);
}

// Without the user's yes there is no picture: a "no" is a refusal, and a question nobody answers
// ends at the bound (GNOME's dialog stays open: this runs last).
TEST(GnomeScreenshot, WithoutTheUsersYesTheCaptureFailsWithTheReason) {
  if (wayland_desktop() != "gnome") GTEST_SKIP() << "runs inside scripts/wayland-session gnome";
  auto desktop = gtk::open_shell_desktop(nullptr);
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_TRUE(answer_screenshots("no"));
  auto refused = take_screenshot(**desktop);
  ASSERT_FALSE(refused) << refused->summary;
  EXPECT_EQ(
      refused.error(),
      "Screen capture failed: the desktop refused the screenshot (not allowed, or it failed)");

  ASSERT_TRUE(answer_screenshots(nullptr));
  const auto monitors = (*desktop)->monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  auto unanswered = gtk::portal_screenshot(monitors->front(), *monitors, std::chrono::seconds(2));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(),
            "the desktop's screenshot portal gave no picture: Screenshot got no answer within 2 s");
}

}  // namespace
}  // namespace pv::desktop
