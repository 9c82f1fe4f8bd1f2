#include "agent/tools/image_resize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace pv {

namespace {

// Weights are fixed point with 22 fraction bits: 8-bit samples times weights whose absolute sum
// stays below 2 fit a 32-bit accumulator.
constexpr int kPrecisionBits = 22;
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) { return (x > -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0; }

// For every output position: the first input index, the number of taps, and `taps_max` weights
// starting at index * taps_max.
struct Kernel {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int32_t> weights;
  std::size_t taps_max = 0;
};

Kernel make_kernel(std::uint32_t in_size, std::uint32_t out_size) {
  Kernel k;
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);  // widen the filter when shrinking
  const double support = kSupport * filter_scale;
  k.taps_max = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  k.first.resize(out_size);
  k.count.resize(out_size);
  k.weights.assign(static_cast<std::size_t>(out_size) * k.taps_max, 0);
  std::vector<double> w(k.taps_max);
  for (std::uint32_t o = 0; o < out_size; ++o) {
    const double center = (o + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi = static_cast<std::int64_t>(
        std::min(static_cast<double>(in_size), std::floor(center + support + 0.5)));
    std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 1));
    n = std::min(n, k.taps_max);
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      w[i] = lanczos3((static_cast<double>(lo) + static_cast<double>(i) - center + 0.5) /
                      filter_scale);
      total += w[i];
    }
    if (total == 0.0) {  // cannot happen for sane sizes; keep the nearest pixel then
      std::fill(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
      w[0] = total = 1.0;
    }
    k.first[o] = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, in_size - 1));
    k.count[o] = static_cast<std::uint32_t>(n);
    std::int32_t* dst = &k.weights[o * k.taps_max];
    for (std::size_t i = 0; i < n; ++i)
      dst[i] = static_cast<std::int32_t>(std::lround(w[i] / total * (1 << kPrecisionBits)));
  }
  return k;
}

inline std::uint8_t clip8(std::int32_t acc) {
  acc = (acc + (1 << (kPrecisionBits - 1))) >> kPrecisionBits;
  return static_cast<std::uint8_t>(std::clamp(acc, 0, 255));
}

// Rows of `src` (src_w wide, 4 channels) filtered along x into `dst` (out_w wide).
void horizontal_pass(const std::uint8_t* src, std::uint32_t src_w, std::uint32_t rows,
                     const Kernel& k, std::uint32_t out_w, std::uint8_t* dst) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * src_w * 4;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * out_w * 4;
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const std::int32_t* w = &k.weights[x * k.taps_max];
      const std::uint8_t* p = row + static_cast<std::size_t>(k.first[x]) * 4;
      std::int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      const std::uint32_t n = k.count[x];
      for (std::uint32_t i = 0; i < n; ++i, p += 4) {
        a0 += p[0] * w[i];
        a1 += p[1] * w[i];
        a2 += p[2] * w[i];
        a3 += p[3] * w[i];
      }
      out[x * 4 + 0] = clip8(a0);
      out[x * 4 + 1] = clip8(a1);
      out[x * 4 + 2] = clip8(a2);
      out[x * 4 + 3] = clip8(a3);
    }
  }
}

// Columns of `src` (row_bytes per row) filtered along y into `dst` (out_h rows). The inner loop
// runs along a whole row, so it vectorises.
void vertical_pass(const std::uint8_t* src, std::size_t row_bytes, const Kernel& k,
                   std::uint32_t out_h, std::uint8_t* dst) {
  std::vector<std::int32_t> acc(row_bytes);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const std::int32_t* w = &k.weights[y * k.taps_max];
    const std::uint32_t n = k.count[y];
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint8_t* row = src + (static_cast<std::size_t>(k.first[y]) + i) * row_bytes;
      const std::int32_t wi = w[i];
      std::int32_t* a = acc.data();
      for (std::size_t b = 0; b < row_bytes; ++b) a[b] += row[b] * wi;
    }
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * row_bytes;
    for (std::size_t b = 0; b < row_bytes; ++b) out[b] = clip8(acc[b]);
  }
}

}  // namespace

ImageSize screenshot_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longer = std::max(width, height);
  if (longer <= kScreenshotMaxSide) return {width, height};
  const double scale = static_cast<double>(kScreenshotMaxSide) / static_cast<double>(longer);
  auto cut = [scale](std::uint32_t side) {
    const double v = std::trunc(static_cast<double>(side) * scale);
    return static_cast<std::uint32_t>(
        std::clamp(v, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  };
  return {cut(width), cut(height)};
}

Result<RgbaImage> resize_lanczos3(const RgbaImage& source, std::uint32_t width,
                                  std::uint32_t height) {
  const std::size_t expected = static_cast<std::size_t>(source.width) * source.height * 4;
  if (source.pixels.size() != expected)
    return fail("image buffer holds " + std::to_string(source.pixels.size()) + " bytes, " +
                std::to_string(expected) + " expected");
  RgbaImage out;
  out.width = width;
  out.height = height;
  if (width == 0 || height == 0) return out;
  if (source.width == 0 || source.height == 0) return fail("cannot resize an empty image");
  if (width == source.width && height == source.height) {
    out.pixels = source.pixels;
    return out;
  }

  const Kernel kx = make_kernel(source.width, width);
  const Kernel ky = make_kernel(source.height, height);
  // Only the source rows that some output row reads are filtered along x.
  const std::uint32_t row_lo = ky.first.front();
  const std::uint32_t row_hi = ky.first.back() + ky.count.back();
  std::vector<std::uint8_t> mid(static_cast<std::size_t>(row_hi - row_lo) * width * 4);
  horizontal_pass(source.pixels.data() + static_cast<std::size_t>(row_lo) * source.width * 4,
                  source.width, row_hi - row_lo, kx, width, mid.data());
  Kernel ky_shifted = ky;
  for (auto& f : ky_shifted.first) f -= row_lo;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  vertical_pass(mid.data(), static_cast<std::size_t>(width) * 4, ky_shifted, height,
                out.pixels.data());
  return out;
}

}  // namespace pv
