#include "screen_image.hpp"

#include <algorithm>
#include <cmath>

// Last: Xlib's macros (Success, None) would clash with the headers above.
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
      for (int col = 0; col < width; ++col)
        pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xffffff));
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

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
  double low = 1, high = 0;
  for (std::uint32_t p : pixels) {
    low = std::min(low, luminance(p));
    high = std::max(high, luminance(p));
  }
  return pixels.empty() ? 0 : (high + 0.05) / (low + 0.05);
}

std::string window_class(unsigned long xid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return "";
  XClassHint hint{};
  std::string klass;
  if (XGetClassHint(display, xid, &hint) != 0) {
    klass = hint.res_class != nullptr ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XCloseDisplay(display);
  return klass;
}

}  // namespace pv::desktop
