#include "agent/tools/image_resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pv {

namespace {

// Weights are 16-bit fixed point with 14 fraction bits: normalised Lanczos-3 weights lie within
// (-0.5, 1.5) even where the image border cuts the filter short, and a pair of 16-bit samples times
// 16-bit weights is one SSE2 multiply-add (pmaddwd) into 32-bit sums. The scalar code below does
// the same arithmetic, so both give the same bytes.
constexpr int kPrecisionBits = 14;
constexpr std::int32_t kOne = 1 << kPrecisionBits;
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  return (x > -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0;
}

// For every output position: the first input index, the number of taps, and `taps_max` weights
// (zero beyond `count`) starting at index * taps_max; taps_max is even so taps go in pairs.
struct Kernel {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::int16_t> weights;
  std::size_t taps_max = 0;
};

Kernel make_kernel(std::uint32_t in_size, std::uint32_t out_size) {
  Kernel k;
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);  // widen the filter when shrinking
  const double support = kSupport * filter_scale;
  k.taps_max = (static_cast<std::size_t>(std::ceil(support)) * 2 + 2) & ~std::size_t{1};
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
    // Rounded so that they add up to exactly one: a flat area stays flat to the last bit.
    std::int16_t* dst = &k.weights[o * k.taps_max];
    std::int32_t sum = 0;
    std::size_t biggest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const long v = std::lround(w[i] / total * kOne);
      dst[i] = static_cast<std::int16_t>(std::clamp<long>(v, -2L * kOne, 2L * kOne - 1));
      sum += dst[i];
      if (dst[i] > dst[biggest]) biggest = i;
    }
    dst[biggest] = static_cast<std::int16_t>(
        std::clamp<std::int32_t>(dst[biggest] + (kOne - sum), -2 * kOne, 2 * kOne - 1));
  }
  return k;
}

inline std::uint8_t clip8(std::int32_t acc) {
  acc = (acc + (1 << (kPrecisionBits - 1))) >> kPrecisionBits;
  return static_cast<std::uint8_t>(std::clamp(acc, 0, 255));
}

#if defined(__SSE2__)
inline __m128i load_pixel(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

inline __m128i weight_pair(std::int16_t a, std::int16_t b) {
  return _mm_set1_epi32(
      static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16 |
                                static_cast<std::uint16_t>(a)));
}

// Four 32-bit sums back to four bytes, rounded and clamped like clip8.
inline void store_pixel(__m128i acc, std::uint8_t* out) {
  acc =
      _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(1 << (kPrecisionBits - 1))), kPrecisionBits);
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(acc, acc), _mm_setzero_si128());
  const std::int32_t v = _mm_cvtsi128_si32(bytes);
  std::memcpy(out, &v, 4);
}
#endif

// Rows of `src` (src_w wide, 4 channels) filtered along x into `dst` (out_w wide).
void horizontal_pass(const std::uint8_t* src, std::uint32_t src_w, std::uint32_t rows,
                     const Kernel& k, std::uint32_t out_w, std::uint8_t* dst) {
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = src + static_cast<std::size_t>(y) * src_w * 4;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * out_w * 4;
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const std::int16_t* w = &k.weights[x * k.taps_max];
      const std::uint8_t* p = row + static_cast<std::size_t>(k.first[x]) * 4;
      const std::uint32_t n = k.count[x];
#if defined(__SSE2__)
      // Two taps at a time: r0 r1 g0 g1 b0 b1 a0 a1 as 16-bit values times (w0, w1).
      const __m128i zero = _mm_setzero_si128();
      __m128i acc = zero;
      std::uint32_t i = 0;
      for (; i + 1 < n; i += 2) {
        const __m128i px =
            _mm_unpacklo_epi8(_mm_unpacklo_epi8(load_pixel(p + std::size_t{i} * 4),
                                                load_pixel(p + std::size_t{i} * 4 + 4)),
                              zero);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(px, weight_pair(w[i], w[i + 1])));
      }
      if (i < n) {
        const __m128i px =
            _mm_unpacklo_epi8(_mm_unpacklo_epi8(load_pixel(p + std::size_t{i} * 4), zero), zero);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(px, weight_pair(w[i], 0)));
      }
      store_pixel(acc, out + std::size_t{x} * 4);
#else
      std::int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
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
#endif
    }
  }
}

// Columns of `src` (row_bytes per row) filtered along y into `dst` (out_h rows). Sixteen bytes
// of a row are done at once with their sums kept in registers over all taps.
void vertical_pass(const std::uint8_t* src, std::size_t row_bytes, const Kernel& k,
                   std::uint32_t out_h, std::uint8_t* dst) {
  for (std::uint32_t y = 0; y < out_h; ++y) {
    const std::int16_t* w = &k.weights[y * k.taps_max];
    const std::uint32_t n = k.count[y];
    const std::uint8_t* rows = src + static_cast<std::size_t>(k.first[y]) * row_bytes;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * row_bytes;
    std::size_t b = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(1 << (kPrecisionBits - 1));
    for (; b + 16 <= row_bytes; b += 16) {
      __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
      for (std::uint32_t i = 0; i < n; i += 2) {
        const __m128i a =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + i * row_bytes + b));
        const __m128i c =
            i + 1 < n
                ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + (i + 1) * row_bytes + b))
                : zero;
        const __m128i wp = weight_pair(w[i], i + 1 < n ? w[i + 1] : std::int16_t{0});
        const __m128i lo = _mm_unpacklo_epi8(a, c), hi = _mm_unpackhi_epi8(a, c);
        s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wp));
        s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wp));
        s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wp));
        s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wp));
      }
      auto shift = [&](__m128i v) {
        return _mm_srai_epi32(_mm_add_epi32(v, round), kPrecisionBits);
      };
      const __m128i words_lo = _mm_packs_epi32(shift(s0), shift(s1));
      const __m128i words_hi = _mm_packs_epi32(shift(s2), shift(s3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b), _mm_packus_epi16(words_lo, words_hi));
    }
#endif
    for (; b < row_bytes; ++b) {
      std::int32_t acc = 0;
      for (std::uint32_t i = 0; i < n; ++i) acc += rows[i * row_bytes + b] * w[i];
      out[b] = clip8(acc);
    }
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
