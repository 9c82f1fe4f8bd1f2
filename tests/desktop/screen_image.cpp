/*
 * Reads pixels and window properties back from the X server, so that tests can judge what is
 * really on the screen. Each free function opens its own display connection and closes it before
 * returning, while PlainDesktop holds one for its lifetime. Pixels come from the root window
 * through screen_region; element_contrast feeds such a region to contrast, and PlainDesktop::paint
 * polls a single pixel until the colour it asked for appears.
 */
#include "screen_image.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "desktop_harness.hpp"

// Last: Xlib's macros (Success, None) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pv::desktop {

std::vector<std::uint32_t> screen_region(int x, int y, int width, int height) {
  std::vector<std::uint32_t> pixels;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return pixels;
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image != nullptr) {
    for (int row = 0; row < height; ++row) {
      // The mask leaves only the 24 colour bits, so a pixel compares equal to a plain 0xRRGGBB
      // value.
      for (int col = 0; col < width; ++col)
        pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xffffff));
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

// White beside black gives (1 + 0.05) / (0 + 0.05) = 21, a single colour gives 1, and no pixels
// give 0, which no real region can.
double contrast(const std::vector<std::uint32_t>& pixels) {
  const auto luminance = [](std::uint32_t p) {
    double sum = 0;
    const double weights[] = {0.0722, 0.7152, 0.2126};  // blue, green, red
    for (int i = 0; i < 3; ++i) {
      const double c = static_cast<double>((p >> (8 * i)) & 0xff) / 255.0;
      sum += weights[i] * (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
  };
  // Each starts at the other's extreme, so the first pixel sets both.
  double low = 1, high = 0;
  for (std::uint32_t p : pixels) {
    low = std::min(low, luminance(p));
    high = std::max(high, luminance(p));
  }
  return pixels.empty() ? 0 : (high + 0.05) / (low + 0.05);
}

double element_contrast(Program& program, const std::string& window, const std::string& selector) {
  using nlohmann::json;
  // Dumping the selector as JSON quotes and escapes it into a valid script string; the rounding
  // lets the numbers be read as int.
  const json box = program.page(
      window, "const r = document.querySelector(" + json(selector).dump() +
                  ")?.getBoundingClientRect(); return r ? [r.left, r.top, r.width, r.height]"
                  ".map(Math.round) : null;");
  // The box is relative to the page, so the window's position is added: a window at x 100 with an
  // element at left 12 is read from column 112.
  const json at = program.windows()[window];
  if (!box.is_array() || !at.is_object()) return 0;
  return contrast(screen_region(at.value("x", 0) + box[0].get<int>(),
                                at.value("y", 0) + box[1].get<int>(), box[2].get<int>(),
                                box[3].get<int>()));
}

bool composited() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // The selection is named per screen, "_NET_WM_CM_S0" for screen 0.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const bool owned = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != 0;
  XCloseDisplay(display);
  return owned;
}

PlainDesktop::PlainDesktop(std::uint32_t rgb) : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) return;
  const int screen = DefaultScreen(display_);
  window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0,
                                static_cast<unsigned>(DisplayWidth(display_, screen)),
                                static_cast<unsigned>(DisplayHeight(display_, screen)), 0, 0, rgb);
  // Set before the window is mapped, since window managers look at the type when they take a
  // window on.
  Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                  32, PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
  XStoreName(display_, window_, "pimvorra-test-desktop");
  XMapWindow(display_, window_);
  XLowerWindow(display_, window_);
  // Zeroing the window makes shown() false and keeps the destructor from destroying it a second
  // time.
  if (!paint(rgb)) {
    XDestroyWindow(display_, window_);
    window_ = 0;
  }
}

PlainDesktop::~PlainDesktop() {
  if (display_ == nullptr) return;
  if (window_ != 0) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

bool PlainDesktop::paint(std::uint32_t rgb) {
  if (display_ == nullptr || window_ == 0) return false;
  // A new background shows only once the window is cleared, and the flush is needed because the
  // polling below reads through another connection, which would not send these requests.
  XSetWindowBackground(display_, window_, rgb);
  XClearWindow(display_, window_);
  XFlush(display_);
  // A compositor shows the change in its next frame. The point looked at is clear of the panels
  // along the edges and of the overlay in the middle.
  const int x = DisplayWidth(display_, DefaultScreen(display_)) / 16;
  const int y = DisplayHeight(display_, DefaultScreen(display_)) / 2;
  return wait_until(
      [&] {
        const auto seen = screen_region(x, y, 1, 1);
        return seen.size() == 1 && seen[0] == (rgb & 0xffffff);
      },
      std::chrono::seconds(5));
}

std::string window_class(unsigned long xid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return "";
  XClassHint hint{};
  std::string klass;
  if (XGetClassHint(display, xid, &hint) != 0) {
    klass = hint.res_class != nullptr ? hint.res_class : "";
    // Xlib allocates both strings for the caller, so the class is copied before they are freed.
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XCloseDisplay(display);
  return klass;
}

}  // namespace pv::desktop
