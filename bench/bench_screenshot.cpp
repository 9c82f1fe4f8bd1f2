// The screenshot pipeline's cost: Lanczos-3 resize of a 2560x1440 RGBA image to 1280x720, JPEG
// at quality 80 (4:4:4), Base64, side by side with Pillow's LANCZOS resize and JPEG save on the
// same pixels (bench/screenshot_pillow.py, run by this program). With a DISPLAY it also times the
// whole path from capturing the primary monitor to the Base64 text.
//
// Usage: bench_screenshot [ITERATIONS]   (build type Release for meaningful figures)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "agent/tools/image_resize.hpp"
#include "agent/tools/jpeg_encode.hpp"
#include "framework/base64.hpp"
#include "platform/linux/posix/posix_process.hpp"
#include "platform/linux/x11/x11_desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times each stage by running it as a closure through one timer, first on a synthetic image and
// then, if a display is set, on a real monitor capture. The stages share buffers captured by
// reference: the resize leaves the small image that the JPEG stage reads, and that leaves the
// bytes Base64 reads, so they must run in this order. The same source pixels then go through a
// temporary file to the Pillow script, whose JSON output is searched for its figures.
struct Timing {
  double median_ms = 0, min_ms = 0;
};

// Calls fn n + 1 times and needs n of at least 1, as the result is read from a non-empty sorted
// list. For an even n the median is the upper middle value: with n = 20 it is index 10, the 11th
// smallest.
Timing time_it(int n, const std::function<void()>& fn) {
  std::vector<double> ms;
  fn();  // warm-up: first-touch page faults and caches are not what is measured
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

// Something like a desktop: smooth gradients, flat panels and dense small "text" marks.
pv::RgbaImage desktop_like(std::uint32_t w, std::uint32_t h) {
  pv::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  // The fixed seed gives the same marks on every run, so figures from different runs refer to the
  // same pixels.
  std::mt19937 rng(42);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      // A checkerboard of 640x360 tiles: x=700, y=0 gives 1 + 0, odd, so gradient; x=700, y=400
      // gives 1 + 1, even, so a flat panel.
      const bool panel = (x / 640 + y / 360) % 2 == 0;
      p[0] = panel ? 240 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = panel ? 240 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = panel ? 245 : 160;
      p[3] = 255;
      // Marks fill about a third of the pixels in the first 11 of every 18 rows of a panel. The
      // generator advances only for those pixels, so changing the order of the tests changes the
      // image.
      if (panel && (y % 18) < 11 && (rng() % 3 == 0)) p[0] = p[1] = p[2] = 30;
    }
  return img;
}

// Searches the text instead of parsing it: the first key after the object's name wins, wherever
// the object ends. The quotes are part of the search, so "jpeg" does not match "jpeg_bytes". An
// empty key reads the number right after the object's own name; a missing name gives -1.
double json_number(const std::string& text, const std::string& object, const std::string& key) {
  auto at = text.find("\"" + object + "\"");
  if (at == std::string::npos) return -1;
  if (!key.empty()) at = text.find("\"" + key + "\"", at);
  if (at == std::string::npos) return -1;
  at = text.find(':', at);
  return std::atof(text.c_str() + at + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 1, which keeps the timer's list
  // non-empty.
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::uint32_t W = 2560, H = 1440;
  const pv::ImageSize out = pv::screenshot_size(W, H);
  const pv::RgbaImage source = desktop_like(W, H);

  pv::RgbaImage small;
  std::vector<std::uint8_t> jpeg;
  std::string b64;
  const Timing resize =
      time_it(n, [&] { small = *pv::resize_lanczos3(source, out.width, out.height); });
  const Timing encode = time_it(n, [&] { jpeg = *pv::encode_jpeg(small); });
  const Timing base64 =
      time_it(n, [&] { b64 = pv::base64_encode(std::span<const std::uint8_t>(jpeg)); });
  // Runs all three stages inside one iteration, so this median is measured directly and need not
  // equal the sum of the three above.
  const Timing whole = time_it(n, [&] {
    auto s = pv::resize_lanczos3(source, out.width, out.height);
    auto j = pv::encode_jpeg(*s);
    b64 = pv::base64_encode(std::span<const std::uint8_t>(*j));
  });

  std::printf("screenshot pipeline, %ux%u RGBA -> %ux%u, %d iterations (median / min ms)\n", W, H,
              out.width, out.height, n);
  std::printf("  ours   Lanczos-3 resize        %8.2f / %8.2f\n", resize.median_ms, resize.min_ms);
  std::printf("  ours   JPEG q80 4:4:4          %8.2f / %8.2f  (%zu bytes)\n", encode.median_ms,
              encode.min_ms, jpeg.size());
  std::printf("  ours   Base64                  %8.2f / %8.2f  (%zu chars)\n", base64.median_ms,
              base64.min_ms, b64.size());
  std::printf("  ours   resize+JPEG+Base64      %8.2f / %8.2f\n", whole.median_ms, whole.min_ms);

  // Pillow on the same pixels.
  const auto raw = std::filesystem::temp_directory_path() / "pv_bench_screenshot.rgba";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(source.pixels.data()),
             static_cast<std::streamsize>(source.pixels.size()));
  const std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path() / "screenshot_pillow.py";
  // The file holds bare pixels without a header, so the script needs the width and height as
  // arguments.
  auto pillow = pv::posix::run_process(
      {"/usr/bin/python3", script.string(), raw.string(), std::to_string(W), std::to_string(H),
       std::to_string(out.width), std::to_string(out.height), std::to_string(n)});
  std::filesystem::remove(raw);
  if (pillow && pillow->exit_code == 0) {
    const std::string& j = pillow->standard_output;
    std::printf("  Pillow LANCZOS resize (RGBA)   %8.2f / %8.2f\n",
                json_number(j, "resize_rgba", "median_ms"),
                json_number(j, "resize_rgba", "min_ms"));
    std::printf("  Pillow LANCZOS resize (RGB)    %8.2f / %8.2f\n",
                json_number(j, "resize_rgb", "median_ms"), json_number(j, "resize_rgb", "min_ms"));
    std::printf("  Pillow JPEG q80 4:4:4          %8.2f / %8.2f  (%.0f bytes)\n",
                json_number(j, "jpeg", "median_ms"), json_number(j, "jpeg", "min_ms"),
                json_number(j, "jpeg_bytes", ""));
  } else {
    std::printf("  Pillow: not run (%s)\n", pillow ? "script failed" : pillow.error().c_str());
  }

  // The real path from a capture, when there is a display.
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    auto desktop = pv::X11Desktop::open();
    // A failed open becomes a failed monitor list, so the one check below covers both cases.
    auto monitors = desktop ? (*desktop)->monitors()
                            : pv::Result<std::vector<pv::MonitorInfo>>(pv::fail("no desktop"));
    if (monitors && !monitors->empty()) {
      const pv::MonitorInfo m = monitors->front();
      const pv::ImageSize size = pv::screenshot_size(m.width, m.height);
      pv::RgbaImage shot;
      const Timing capture = time_it(n, [&] { shot = *(*desktop)->capture_monitor(m); });
      // Captures afresh in each iteration, so the grab is part of this figure.
      const Timing path = time_it(n, [&] {
        auto c = (*desktop)->capture_monitor(m);
        auto s = pv::resize_lanczos3(*c, size.width, size.height);
        auto j = pv::encode_jpeg(*s);
        b64 = pv::base64_encode(std::span<const std::uint8_t>(*j));
      });
      std::printf("  capture %s %ux%u             %8.2f / %8.2f\n", m.name.c_str(), m.width,
                  m.height, capture.median_ms, capture.min_ms);
      std::printf("  capture+resize+JPEG+Base64     %8.2f / %8.2f\n", path.median_ms, path.min_ms);
    }
  }
  return 0;
}
