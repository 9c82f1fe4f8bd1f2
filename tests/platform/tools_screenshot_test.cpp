// The screenshot tool on a real X11 screen: our windows are out of the picture, the picture is
// scaled to 1,280 pixels on its longer side, and our windows come back afterwards.
#include <gtest/gtest.h>

#include "agent/tools/screenshot.hpp"
#include "framework/base64.hpp"
#include "support/jpeg_markers.hpp"
#include "support/window_manager_sync.hpp"
#include "tools_desktop.hpp"

namespace pv {
namespace {

using test::eventually;
using test::TestWindow;

class ToolsDesktopScreenshot : public test::ToolsDesktopTest {
 protected:
  void SetUp() override {
    test::ToolsDesktopTest::SetUp();
    if (!ready()) return;
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
    test::ToolsDesktopTest::TearDown();
  }

  Atom atom(const char* name) { return XInternAtom(x_, name, False); }

  // Gives `window` to another process, as another program's window is.
  void make_foreign(const TestWindow& window) {
    const long pid = getppid();
    XChangeProperty(x_, window.id(), atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(x_, False);
  }

  // As most programs' windows: no place of their own asked for, so the manager places them.
  void drop_asked_place(const TestWindow& window) {
    XSizeHints hints{};
    hints.flags = 0;
    XSetWMNormalHints(x_, window.id(), &hints);
    XSync(x_, False);
  }

  // Where the window manager shows the window (its client's corner on the root window).
  std::pair<int, int> place(const TestWindow& w) {
    int x = -1, y = -1;
    Window child = 0;
    XTranslateCoordinates(x_, w.id(), DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    return {x, y};
  }
  void move(const TestWindow& w, int x, int y) {
    ASSERT_EQ(desktop
                  ->run_process({"xdotool", "windowmove", std::to_string(w.id()), std::to_string(x),
                                 std::to_string(y)})
                  ->exit_code,
              0);
  }
  long workspace(const TestWindow& w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long out = -1;
    if (XGetWindowProperty(x_, w.id(), atom("_NET_WM_DESKTOP"), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data && count == 1)
      out = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return out;
  }

  void settle() { ASSERT_TRUE(test::wait_for_window_manager()) << "no answer from the manager"; }

  // As a user leaves windows: `moved` dragged to (x, y), away from any place it asked for,
  // `minimised` minimised, `elsewhere` sent to the second workspace; waits until the manager has
  // done all three.
  void arrange(const TestWindow& moved, int x, int y, TestWindow& minimised,
               const TestWindow& elsewhere) {
    drop_asked_place(moved);
    const auto first_place = place(moved);
    move(moved, x, y);
    minimised.iconify();
    auto sent = desktop->run_process(
        {"xdotool", "set_desktop_for_window", std::to_string(elsewhere.id()), "1"});
    ASSERT_TRUE(sent && sent->exit_code == 0);
    ASSERT_TRUE(eventually([&] {
      return desktop->is_minimised(minimised.id()) && !elsewhere.mapped() &&
             place(moved) != first_place;
    }));
  }

  // The given windows in their stacking order, topmost first.
  std::vector<WindowHandle> stacking(const std::vector<const TestWindow*>& windows) {
    std::vector<WindowHandle> out;
    for (WindowHandle w = desktop->top_window(); w != kNoWindow; w = desktop->window_below(w))
      for (const TestWindow* t : windows)
        if (t->id() == w) out.push_back(w);
    return out;
  }

  Display* x_ = nullptr;
};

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

// Another program's window whose title names the product ("Reading about PimVorra" in a browser)
// is no window of ours: the capture leaves it, and every other program's window, where and as it
// was: its place, its workspace, minimised or not, the stacking order and the focus.
TEST_F(ToolsDesktopScreenshot, OtherProgramsWindowsStayWhereAndAsTheyWere) {
  TestWindow reading("Reading about PimVorra", "PvBrowser", 0x2040E0, 100, 100, 300, 200);
  TestWindow minimised("PimVorra notes", "PvEditor", 0x808080, 300, 300, 200, 200);
  TestWindow elsewhere("PimVorra folder", "PvTerminal", 0x808080, 500, 300, 200, 200);
  TestWindow plain("pv other window", "PvOther", 0x808080, 200, 500, 400, 300);
  const std::vector<const TestWindow*> all{&reading, &minimised, &elsewhere, &plain};
  for (const TestWindow* w : all) {
    ASSERT_TRUE(w->mapped());
    make_foreign(*w);
  }
  ASSERT_NO_FATAL_FAILURE(arrange(reading, 901, 620, minimised, elsewhere));
  ASSERT_TRUE(activate(reading));
  settle();
  const auto order = stacking(all);
  const auto moved_to = place(reading);  // about (901, 620), give or take the frame

  auto shot = take_screenshot(*desktop);
  ASSERT_TRUE(shot) << shot.error();
  settle();

  EXPECT_EQ(place(reading), moved_to);
  EXPECT_EQ(desktop->foreground_window(), reading.id());
  EXPECT_TRUE(desktop->is_minimised(minimised.id()));
  EXPECT_FALSE(minimised.mapped());
  EXPECT_EQ(workspace(elsewhere), 1);
  EXPECT_FALSE(elsewhere.mapped());
  EXPECT_EQ(stacking(all), order);
  // Not hidden either: the window is in the picture, scaled by 2/3.
  const auto image = test::decode_jpeg(*base64_decode(shot->jpeg_base64));
  ASSERT_TRUE(image);
  EXPECT_TRUE(near(pixel(*image, (901 + 150) * 2 / 3, (620 + 100) * 2 / 3), {0x20, 0x40, 0xE0}));
}

// Our own windows are out of the picture and come back as they were: in their place, under the
// other program's window that covered them, minimised or on another workspace untouched, and the
// one that had the focus has it again.
TEST_F(ToolsDesktopScreenshot, OurWindowsComeBackWhereAndAsTheyWere) {
  TestWindow covered("PimVorra", "PimVorra", 0xE00000, 100, 100, 500, 400);
  TestWindow other("pv covering window", "PvOther", 0x00C000, 300, 250, 400, 300);
  TestWindow focused("PimVorra", "PimVorra", 0xE00000, 1200, 200, 400, 400);
  TestWindow minimised("PimVorra", "PimVorra", 0xE00000, 900, 700, 200, 200);
  TestWindow elsewhere("PimVorra", "PimVorra", 0xE00000, 1500, 700, 200, 200);
  const std::vector<const TestWindow*> all{&covered, &other, &focused, &minimised, &elsewhere};
  for (const TestWindow* w : all) ASSERT_TRUE(w->mapped());
  make_foreign(other);
  ASSERT_NO_FATAL_FAILURE(arrange(covered, 150, 130, minimised, elsewhere));
  ASSERT_TRUE(activate(other));
  ASSERT_TRUE(activate(focused));
  settle();
  const auto order = stacking(all);
  ASSERT_EQ(order.front(), focused.id());
  const auto moved_to = place(covered);

  auto shot = take_screenshot(*desktop);
  ASSERT_TRUE(shot) << shot.error();
  const auto image = test::decode_jpeg(*base64_decode(shot->jpeg_base64));
  ASSERT_TRUE(image);
  EXPECT_FALSE(near(pixel(*image, 1400 * 2 / 3, 400 * 2 / 3), {224, 0, 0}));
  EXPECT_FALSE(near(pixel(*image, 200 * 2 / 3, 180 * 2 / 3), {224, 0, 0}));
  EXPECT_TRUE(near(pixel(*image, 500 * 2 / 3, 400 * 2 / 3), {0, 192, 0}));
  settle();

  EXPECT_TRUE(covered.mapped() && focused.mapped());
  EXPECT_EQ(place(covered), moved_to);
  EXPECT_EQ(stacking(all), order);
  EXPECT_EQ(desktop->foreground_window(), focused.id());
  EXPECT_TRUE(desktop->is_minimised(minimised.id()));
  EXPECT_EQ(workspace(elsewhere), 1);
  EXPECT_FALSE(elsewhere.mapped());
}

}  // namespace
}  // namespace pv
