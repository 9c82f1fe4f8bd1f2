#include "agent/tools/screenshot.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "agent/tools/image_resize.hpp"
#include "agent/tools/jpeg_encode.hpp"
#include "agent/tools/system.hpp"
#include "agent/tools/unicode_text.hpp"
#include "framework/base64.hpp"

namespace pv {

namespace {

// Time for the compositor to take our hidden windows off the screen before the capture.
constexpr std::chrono::milliseconds kHideSettle{200};
// The flat grey that stands for our own windows kept on the screen.
constexpr std::uint8_t kCoverGrey = 128;

struct Captured {
  MonitorInfo monitor;
  RgbaImage image;
};

// Steps between hiding and showing our windows: choose the primary monitor (else the first of a
// fresh list) and capture it.
Result<Captured> capture_primary(Desktop& desktop) {
  auto listed = desktop.monitors();
  if (!listed) return fail(fmt::format("Failed to enumerate monitors: {}", listed.error()));
  std::optional<MonitorInfo> chosen;
  for (const auto& m : *listed) {
    if (m.primary) {
      chosen = m;
      break;
    }
  }
  if (!chosen) {
    auto again = desktop.monitors();
    if (again && !again->empty()) chosen = again->front();
  }
  if (!chosen) return fail("No monitor found.");
  auto image = desktop.capture_monitor(*chosen);
  // The desktop's words (a portal's answer quoted in them) reach the model as they read.
  if (!image) {
    return fail(fmt::format("Screen capture failed: {}", text::escape_invisible(image.error())));
  }
  return Captured{std::move(*chosen), std::move(*image)};
}

// Our windows that stayed on the screen (hiding them would have rearranged the user's): their
// areas of the monitor's image are painted over, so the image shows only what is the user's.
void cover_kept_areas(RgbaImage& image, const MonitorInfo& monitor,
                      const std::vector<ScreenArea>& kept) {
  const auto clamp = [](std::int64_t v, std::int64_t hi) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, hi));
  };
  for (const auto& area : kept) {
    const std::size_t left = clamp(std::int64_t{area.x} - monitor.x, image.width);
    const std::size_t top = clamp(std::int64_t{area.y} - monitor.y, image.height);
    const std::size_t right = clamp(std::int64_t{area.x} + area.width - monitor.x, image.width);
    const std::size_t bottom = clamp(std::int64_t{area.y} + area.height - monitor.y, image.height);
    for (std::size_t y = top; y < bottom; ++y) {
      for (std::size_t x = left; x < right; ++x) {
        std::uint8_t* p = &image.pixels[(y * image.width + x) * 4];
        p[0] = p[1] = p[2] = kCoverGrey;
        p[3] = 255;
      }
    }
  }
}

}  // namespace

Result<ScreenshotCapture> take_screenshot(Desktop& desktop) {
  std::vector<ScreenArea> kept;
  const std::vector<WindowHandle> hidden = hide_own_windows(desktop, &kept);
  desktop.pause(kHideSettle);
  auto captured = capture_primary(desktop);
  for (WindowHandle w : hidden) desktop.show_window(w);
  if (!captured) return fail(std::move(captured.error()));
  if (captured->image.pixels.size() ==
      std::size_t{captured->image.width} * captured->image.height * 4)
    cover_kept_areas(captured->image, captured->monitor, kept);

  const RgbaImage& image = captured->image;
  const ImageSize size = screenshot_size(image.width, image.height);
  std::optional<RgbaImage> resized;
  if (size.width != image.width || size.height != image.height) {
    auto scaled = resize_lanczos3(image, size.width, size.height);
    // Only a capture whose pixels do not match its size can fail here.
    if (!scaled) return fail(fmt::format("Screen capture failed: {}", scaled.error()));
    resized = std::move(*scaled);
  }
  const RgbaImage& final_image = resized ? *resized : image;
  auto jpeg = encode_jpeg(final_image);
  if (!jpeg) return fail(fmt::format("JPEG encoding failed: {}", jpeg.error()));

  ScreenshotCapture result;
  result.summary = fmt::format("Screenshot captured from {} ({}x{}, resized to {}x{}, {} KB).",
                               captured->monitor.name, image.width, image.height, final_image.width,
                               final_image.height, jpeg->size() / 1024);
  result.jpeg_base64 = base64_encode(std::span<const std::uint8_t>(*jpeg));
  return result;
}

}  // namespace pv
