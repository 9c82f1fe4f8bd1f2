#pragma once
// Reads back what a JPEG file says about itself (quantisation tables, frame type, components and
// their sampling) and decodes it with libjpeg, for tests of the screenshot encoder.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/desktop.hpp"

namespace pv::test {

struct JpegComponent {
  int id = 0;
  int h_sampling = 0;
  int v_sampling = 0;
  int table = 0;  // quantisation table number
};

struct JpegInfo {
  int frame_marker = 0;  // 0xC0 for baseline
  int precision = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<JpegComponent> components;
  // Quantisation tables by number, entries in natural (row-major) order.
  std::map<int, std::array<int, 64>> tables;
};

// Walks the marker segments up to the start of scan. None when the file is malformed.
std::optional<JpegInfo> inspect_jpeg(const std::vector<std::uint8_t>& bytes);

// Decodes to RGBA (alpha 255). None when libjpeg rejects the data.
std::optional<RgbaImage> decode_jpeg(const std::vector<std::uint8_t>& bytes);

// The example tables of the JPEG standard (natural order) scaled for `quality` the way libjpeg
// and the standard's guidance do it: scale = quality < 50 ? 5000 / q : 200 - 2q, each entry
// (v * scale + 50) / 100 kept within 1..255.
std::array<int, 64> scaled_standard_table(bool chrominance, int quality);

}  // namespace pv::test
