#pragma once
// Baseline JPEG of a captured screen: quality 80, Y/Cb/Cr without chroma subsampling, the
// standard example tables scaled for that quality. The alpha channel is not encoded.
#include <cstdint>
#include <vector>

#include "framework/desktop.hpp"
#include "framework/result.hpp"

namespace pv {

inline constexpr int kScreenshotJpegQuality = 80;

// The JPEG file as bytes, or the encoder's error text.
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image,
                                              int quality = kScreenshotJpegQuality);

}  // namespace pv
