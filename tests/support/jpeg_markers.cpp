/*
 * Gives tests two ways to look at a JPEG: inspect_jpeg() walks the header segments and reports
 * tables and frame layout, and decode_jpeg() has libjpeg turn the data into RGBA pixels.
 * scaled_standard_table() computes the quantisation table to expect for a quality. It uses the
 * same row-by-row order in which inspect_jpeg() stores the tables it finds, so the two compare
 * directly.
 */
#include "support/jpeg_markers.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace pv::test {

namespace {

// Position in natural order of the k-th entry in zig-zag order.
constexpr std::array<int, 64> kZigzagToNatural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Base values for quality 50, row by row rather than in zig-zag order.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// `base` must stay the first member: libjpeg holds only a pointer to it, and on_decode_error()
// casts that back to the whole struct.
struct DecodeError {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// libjpeg requires that this handler does not return; its default one ends the process.
extern "C" void on_decode_error(j_common_ptr info) {
  std::longjmp(reinterpret_cast<DecodeError*>(info->err)->jump, 1);
}

extern "C" void on_decode_message(j_common_ptr, int) {}

}  // namespace

// Quality 75 gives scale 50, so 16 becomes (800 + 50) / 100 = 8. At quality 100 the scale is 0 and
// the clamp lifts every entry to 1. `quality` must not be 0, as it is a divisor.
std::array<int, 64> scaled_standard_table(bool chrominance, int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<int, 64> out{};
  const auto& base = chrominance ? kChrominance : kLuminance;
  for (int i = 0; i < 64; ++i) out[i] = std::clamp((base[i] * scale + 50) / 100, 1, 255);
  return out;
}

std::optional<JpegInfo> inspect_jpeg(const std::vector<std::uint8_t>& b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  JpegInfo info;
  std::size_t p = 2;
  while (p + 4 <= b.size()) {
    if (b[p] != 0xFF) return std::nullopt;
    const int marker = b[p + 1];
    // The big-endian length counts its own two bytes but not the marker, hence the minimum of 2
    // and the step of 2 + len.
    const std::size_t len = static_cast<std::size_t>(b[p + 2]) << 8 | b[p + 3];
    if (len < 2 || p + 2 + len > b.size()) return std::nullopt;
    const std::uint8_t* s = &b[p + 4];
    const std::size_t n = len - 2;
    if (marker == 0xDB) {
      // One segment may hold several tables, each an id byte and 64 values: n = 130 means two.
      for (std::size_t q = 0; q < n;) {
        const int precision = s[q] >> 4, id = s[q] & 15;
        if (precision != 0 || q + 65 > n) return std::nullopt;  // 16-bit tables not expected
        std::array<int, 64> t{};
        for (int k = 0; k < 64; ++k) t[kZigzagToNatural[k]] = s[q + 1 + k];
        info.tables[id] = t;
        q += 65;
      }
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC) {
      // Frame headers only; C4, C8 and CC lie in the same range but mean other things.
      if (n < 6) return std::nullopt;
      info.frame_marker = marker;
      info.precision = s[0];
      info.height = static_cast<std::uint32_t>(s[1] << 8 | s[2]);
      info.width = static_cast<std::uint32_t>(s[3] << 8 | s[4]);
      const int count = s[5];
      if (n < 6 + 3 * static_cast<std::size_t>(count)) return std::nullopt;
      // Sampling factors share a byte, so 0x21 means 2 horizontally and 1 vertically.
      for (int c = 0; c < count; ++c)
        info.components.push_back(
            {s[6 + 3 * c], s[7 + 3 * c] >> 4, s[7 + 3 * c] & 15, s[8 + 3 * c]});
    } else if (marker == 0xDA) {
      // Entropy-coded data follows, which has no segment lengths to walk.
      return info;
    }
    p += 2 + len;
  }
  return std::nullopt;
}

std::optional<RgbaImage> decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct info{};
  DecodeError err{};
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_decode_error;
  err.base.emit_message = on_decode_message;
  // On the heap and through a volatile pointer, so the error branch can still free it after
  // longjmp, which runs no destructors.
  RgbaImage* volatile out = new RgbaImage();
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    delete out;
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  // Must come after jpeg_read_header(), which sets a default, and before decompression starts.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out->width = info.output_width;
  out->height = info.output_height;
  out->pixels.resize(static_cast<std::size_t>(out->width) * out->height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPLE* row =
        out->pixels.data() + static_cast<std::size_t>(info.output_scanline) * out->width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  RgbaImage result = std::move(*out);
  delete out;
  return result;
}

}  // namespace pv::test
