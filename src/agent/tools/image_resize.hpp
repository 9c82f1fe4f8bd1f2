#pragma once
// Resampling of captured screens: the size rule of the screenshot tool and a separable Lanczos-3
// filter of our own (two passes, weights computed once per output row and column).
#include <cstdint>

#include "framework/desktop.hpp"
#include "framework/result.hpp"

namespace pv {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The longer side of a screenshot sent to the model.
inline constexpr std::uint32_t kScreenshotMaxSide = 1280;

// W x H unchanged when neither side exceeds 1,280; otherwise both sides multiplied by
// 1280 / max(W, H) in double precision and cut towards zero.
ImageSize screenshot_size(std::uint32_t width, std::uint32_t height);

// Lanczos-3 resampling to width x height (either may be 0, giving an empty image). All four
// channels are filtered. Fails when the source's pixel buffer does not match its size.
Result<RgbaImage> resize_lanczos3(const RgbaImage& source, std::uint32_t width,
                                  std::uint32_t height);

}  // namespace pv
