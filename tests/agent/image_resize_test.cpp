/*
 * Checks how screenshot_size picks a target size and how resize_lanczos3 fills it. Synthetic RGBA
 * images of four bytes a pixel are resized, then compared with stored reference pixels or with
 * values that follow from the picture itself. The resize tests assert success before they read any
 * pixels of a result.
 */
#include "agent/tools/image_resize.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace pv {
namespace {

// The shorter side keeps the ratio and is rounded down: 1366x768 gives 768 * 1280 / 1366, about
// 719.65, so 719. By the same rule 1281x1 loses its short side altogether.
TEST(ScreenshotSize, LongerSideIsBoundTo1280) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720},
      {2560, 1440, 1280, 720},
      {3840, 2160, 1280, 720},
      {2560, 1600, 1280, 800},
      {3440, 1440, 1280, 535},
      {1366, 768, 1280, 719},
      {1080, 1920, 720, 1280},
      {1280, 1024, 1280, 1024},
      {1281, 1, 1280, 0},
      {800, 600, 800, 600},
      {0, 0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(screenshot_size(c.w, c.h), (ImageSize{c.out_w, c.out_h})) << c.w << "x" << c.h;
}

// The reference files hold this picture resized, so a change to any formula here makes them
// useless.
RgbaImage pattern(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, {}};
  img.pixels.reserve(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      img.pixels.push_back(static_cast<std::uint8_t>((x * 7 + y * 3) % 256));
      img.pixels.push_back(static_cast<std::uint8_t>((x * y) % 256));
      img.pixels.push_back(static_cast<std::uint8_t>(((x ^ y) * 5) % 256));
      img.pixels.push_back(255);
    }
  return img;
}

// The references were made by Pillow's LANCZOS filter from the same pattern; a separable
// Lanczos-3 with 8-bit intermediate rows may differ from it by rounding only. The second has a
// row length that is no multiple of 16 bytes.
TEST(ResizeLanczos3, MatchesAReferenceLanczosWithinRounding) {
  struct Case {
    const char* file;
    std::uint32_t w, h, out_w, out_h;
  };
  // Rows of 96 and 40 pixels take 384 and 160 bytes, both multiples of 16; rows of 101 and 29 take
  // 404 and 116, each leaving 4 over.
  const Case cases[] = {{"lanczos3_pillow_96x64_to_40x27.rgba", 96, 64, 40, 27},
                        {"lanczos3_pillow_101x37_to_29x17.rgba", 101, 37, 29, 17}};
  for (const auto& c : cases) {
    std::ifstream in(std::string(PIMVORRA_TEST_DATA_DIR) + "/" + c.file, std::ios::binary);
    ASSERT_TRUE(in) << c.file;
    const std::vector<std::uint8_t> reference{std::istreambuf_iterator<char>(in), {}};
    auto out = resize_lanczos3(pattern(c.w, c.h), c.out_w, c.out_h);
    ASSERT_TRUE(out) << out.error();
    // The loop below indexes both buffers with one counter, so their sizes must agree first.
    ASSERT_EQ(out->pixels.size(), reference.size()) << c.file;
    int worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
      worst = std::max(worst, std::abs(int(out->pixels[i]) - int(reference[i])));
    EXPECT_LE(worst, 1) << c.file;
  }
}

// The filter weights must add up to one for every output pixel, borders included, or a flat colour
// would drift. 1280x720 enlarges both axes, while 333x1 enlarges one and shrinks the other.
TEST(ResizeLanczos3, FlatColourStaysFlatAtEveryRatio) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1280, 720}, {7, 5}, {1, 1}, {333, 1}};
  RgbaImage flat{257, 143, {}};
  for (std::size_t i = 0; i < std::size_t{257} * 143; ++i)
    flat.pixels.insert(flat.pixels.end(), {200, 3, 255, 128});
  for (auto [w, h] : sizes) {
    auto out = resize_lanczos3(flat, w, h);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->pixels.size(), std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < out->pixels.size(); i += 4) {
      ASSERT_EQ(out->pixels[i], 200) << w << "x" << h << " at " << i / 4;
      ASSERT_EQ(out->pixels[i + 1], 3);
      ASSERT_EQ(out->pixels[i + 2], 255);
      ASSERT_EQ(out->pixels[i + 3], 128);
    }
  }
}

// Column 200 of the source maps to 200 / 4 = 50, so the edge lies between output pixels 49 and 50.
// Lanczos overshoots beside an edge, and a value that wrapped instead of being clamped would break
// these bounds.
TEST(ResizeLanczos3, SharpEdgeRingsButStaysInRangeAndInPlace) {
  // Left half black, right half white, shrunk by 4: the edge stays at the middle.
  RgbaImage edge{400, 8, {}};
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 400; ++x) {
      const std::uint8_t v = x < 200 ? 0 : 255;
      edge.pixels.insert(edge.pixels.end(), {v, v, v, 255});
    }
  auto out = resize_lanczos3(edge, 100, 2);
  ASSERT_TRUE(out);
  auto at = [&](std::uint32_t x) { return out->pixels[x * 4]; };
  EXPECT_EQ(at(0), 0);
  EXPECT_EQ(at(99), 255);
  EXPECT_LT(at(48), 20);
  EXPECT_GT(at(51), 235);
  EXPECT_GT(at(50), 100);
  EXPECT_LT(at(49), 155);
}

TEST(ResizeLanczos3, SameSizeCopiesAndBadInputsFail) {
  auto img = pattern(10, 6);
  auto same = resize_lanczos3(img, 10, 6);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->pixels, img.pixels);

  auto empty = resize_lanczos3(img, 0, 6);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pixels.empty());

  // One byte short: 239 instead of 10 * 6 * 4 = 240, so the buffer no longer matches the stated
  // size.
  img.pixels.pop_back();
  EXPECT_FALSE(resize_lanczos3(img, 5, 3));
  EXPECT_FALSE(resize_lanczos3(RgbaImage{0, 0, {}}, 5, 3));
}

}  // namespace
}  // namespace pv
