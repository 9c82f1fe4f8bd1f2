#pragma once
// What the user sees of the screen: regions of it as the X server holds them, how far apart
// their colours are, what lies behind the windows, and what the windows are called.
#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's, without its macros (Success, None) in every file including this

namespace pv::desktop {

// A region of the screen: 0xRRGGBB values row by row; empty when it cannot be read.
std::vector<std::uint32_t> screen_region(int x, int y, int width, int height);

// The contrast ratio between the lightest and the darkest pixel (the relative luminance ratio
// that legibility guidelines use; 4.5 is their floor for small text).
double contrast(const std::vector<std::uint32_t>& pixels);

class Program;

// The contrast of the element matching `selector` in the page of `window`, within its box as the
// screen shows it (0 when there is no such element).
double element_contrast(Program& program, const std::string& window, const std::string& selector);

// Whether a compositing manager runs on the screen (it owns the screen's _NET_WM_CM_S selection).
bool composited();

// A desktop of one colour behind every window: a window of the desktop type over the whole
// screen, which window managers keep below all others. Removed when it goes.
class PlainDesktop {
 public:
  explicit PlainDesktop(std::uint32_t rgb);
  ~PlainDesktop();
  PlainDesktop(const PlainDesktop&) = delete;
  PlainDesktop& operator=(const PlainDesktop&) = delete;
  bool shown() const { return window_ != 0; }
  // Paints it `rgb` (0xRRGGBB) and waits until the screen shows that colour beside the overlay.
  bool paint(std::uint32_t rgb);

 private:
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
};

// The class part of an X window's WM_CLASS (by which the desktop ties it to its entry), or empty.
std::string window_class(unsigned long xid);

}  // namespace pv::desktop
