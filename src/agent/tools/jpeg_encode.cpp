#include "agent/tools/jpeg_encode.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

namespace pv {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: jump back to the
// encoder with the message kept in the error manager.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void on_jpeg_error(j_common_ptr info) {
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

extern "C" void on_jpeg_message(j_common_ptr, int) {}  // warnings and traces stay quiet

// Everything libjpeg touches lives here, so nothing with a destructor is skipped by longjmp.
struct Encoder {
  jpeg_compress_struct info{};
  ErrorManager err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;  // NOLINT(google-runtime-int): libjpeg's type
};

// Returns false with err.message filled when libjpeg failed.
bool run(Encoder& e, const RgbaImage& image, int quality) {
  if (setjmp(e.err.jump)) {
    jpeg_destroy_compress(&e.info);
    return false;
  }
  jpeg_create_compress(&e.info);
  jpeg_mem_dest(&e.info, &e.buffer, &e.size);
  e.info.image_width = image.width;
  e.info.image_height = image.height;
  e.info.input_components = 4;
  e.info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&e.info);
  // force_baseline keeps every table entry within 1..255, as baseline JPEG requires.
  jpeg_set_quality(&e.info, quality, TRUE);
  for (int c = 0; c < e.info.num_components; ++c) {
    e.info.comp_info[c].h_samp_factor = 1;
    e.info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&e.info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  while (e.info.next_scanline < e.info.image_height) {
    // libjpeg takes non-const rows but only reads them.
    auto* row = const_cast<JSAMPLE*>(image.pixels.data() + e.info.next_scanline * stride);
    jpeg_write_scanlines(&e.info, &row, 1);
  }
  jpeg_finish_compress(&e.info);
  jpeg_destroy_compress(&e.info);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0) return fail("the image is empty");
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION)
    return fail("the image is too large for JPEG");
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return fail("the image buffer does not match its size");
  Encoder e;
  e.info.err = jpeg_std_error(&e.err.base);
  e.err.base.error_exit = on_jpeg_error;
  e.err.base.emit_message = on_jpeg_message;
  const bool ok = run(e, image, quality);
  std::vector<std::uint8_t> bytes;
  if (ok) bytes.assign(e.buffer, e.buffer + e.size);
  std::free(e.buffer);
  if (!ok) return fail(e.err.message);
  return bytes;
}

}  // namespace pv
