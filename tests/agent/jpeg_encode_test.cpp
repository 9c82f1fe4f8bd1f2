/*
 * Encodes small gradients with encode_jpeg and checks the result twice: once by reading the
 * stream's header and tables, once by decoding it and comparing pixels with the source. The last
 * test covers input that has to be refused.
 */
#include "agent/tools/jpeg_encode.hpp"

#include <gtest/gtest.h>

#include "support/jpeg_markers.hpp"

namespace pv {
namespace {

// The division by w keeps red below 255: at w = 67 the last column gives 66 * 255 / 67 = 251.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(x * 255 / w),
                                           static_cast<std::uint8_t>(y * 255 / h), 90, 0});
  return img;
}

// Neither 67 nor 35 is a multiple of the 8-pixel block, so the header must carry the real size,
// not the padded one. Sampling of 1x1 on all components means that colour is stored at full
// resolution.
TEST(EncodeJpeg, BaselineFullChromaWithStandardTablesAtQuality80) {
  auto jpeg = encode_jpeg(gradient(67, 35));
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto info = test::inspect_jpeg(*jpeg);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->frame_marker, 0xC0);
  EXPECT_EQ(info->precision, 8);
  EXPECT_EQ(info->width, 67u);
  EXPECT_EQ(info->height, 35u);
  ASSERT_EQ(info->components.size(), 3u);
  for (const auto& c : info->components) {
    EXPECT_EQ(c.h_sampling, 1) << "component " << c.id;
    EXPECT_EQ(c.v_sampling, 1) << "component " << c.id;
  }
  ASSERT_EQ(info->tables.size(), 2u);
  // Table ids are taken from the components, so the test does not depend on how the encoder
  // numbers them.
  const int luma = info->components[0].table;
  const int chroma = info->components[1].table;
  EXPECT_EQ(info->components[2].table, chroma);
  EXPECT_EQ(info->tables.at(luma), test::scaled_standard_table(false, 80));
  EXPECT_EQ(info->tables.at(chroma), test::scaled_standard_table(true, 80));
  // Spot checks of the scaling rule itself: (16*40+50)/100 = 6, (99*40+50)/100 = 40.
  EXPECT_EQ(info->tables.at(luma)[0], 6);
  EXPECT_EQ(info->tables.at(chroma)[63], 40);
}

TEST(EncodeJpeg, DecodesBackCloseToTheSourceIgnoringAlpha) {
  const auto src = gradient(64, 48);
  auto jpeg = encode_jpeg(src);
  ASSERT_TRUE(jpeg);
  auto back = test::decode_jpeg(*jpeg);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 64u);
  ASSERT_EQ(back->height, 48u);
  double error = 0;
  for (std::size_t i = 0; i < src.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c)
      error += std::abs(int(src.pixels[i + c]) - int(back->pixels[i + c]));
    EXPECT_EQ(back->pixels[i + 3], 255);  // the source's alpha 0 is not encoded
  }
  // Mean absolute error per colour sample, over 64 * 48 * 3 = 9216 samples.
  EXPECT_LT(error / (64 * 48 * 3), 3.0);
}

TEST(EncodeJpeg, RejectsImagesItCannotEncode) {
  EXPECT_FALSE(encode_jpeg(RgbaImage{0, 10, {}}));
  // The buffer has its full size, so the width alone is at fault: JPEG stores dimensions in 16
  // bits, at most 65535.
  EXPECT_FALSE(encode_jpeg(RgbaImage{70000, 1, std::vector<std::uint8_t>(70000 * 4)}));
  auto short_buffer = gradient(8, 8);
  short_buffer.pixels.resize(10);
  EXPECT_FALSE(encode_jpeg(short_buffer));
  // A quality that libjpeg clamps still encodes.
  EXPECT_TRUE(encode_jpeg(gradient(8, 8), 0));
}

}  // namespace
}  // namespace pv
