#pragma once
// What the user sees of the screen: regions of it as the X server holds them, and how far apart
// their colours are.
#include <cstdint>
#include <vector>

namespace pv::desktop {

// A region of the screen: 0xRRGGBB values row by row; empty when it cannot be read.
std::vector<std::uint32_t> screen_region(int x, int y, int width, int height);

// The contrast ratio between the lightest and the darkest pixel (the relative luminance ratio
// that legibility guidelines use; 4.5 is their floor for small text).
double contrast(const std::vector<std::uint32_t>& pixels);

}  // namespace pv::desktop
