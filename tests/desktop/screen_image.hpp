#pragma once
// What the user sees of the screen: regions of it as the X server holds them, how far apart
// their colours are, and what the windows are called.
#include <cstdint>
#include <string>
#include <vector>

namespace pv::desktop {

// A region of the screen: 0xRRGGBB values row by row; empty when it cannot be read.
std::vector<std::uint32_t> screen_region(int x, int y, int width, int height);

// The contrast ratio between the lightest and the darkest pixel (the relative luminance ratio
// that legibility guidelines use; 4.5 is their floor for small text).
double contrast(const std::vector<std::uint32_t>& pixels);

// The class part of an X window's WM_CLASS (by which the desktop ties it to its entry), or empty.
std::string window_class(unsigned long xid);

}  // namespace pv::desktop
