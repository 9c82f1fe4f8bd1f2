#include "agent/tools/screenshot.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "agent/tools/image_resize.hpp"
#include "agent/tools/jpeg_encode.hpp"
#include "agent/tools/system.hpp"
#include "framework/base64.hpp"

namespace pv {

namespace {

// Time for the compositor to take our hidden windows off the screen before the capture.
constexpr std::chrono::milliseconds kHideSettle{200};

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
  if (!image) return fail(fmt::format("Screen capture failed: {}", image.error()));
  return Captured{std::move(*chosen), std::move(*image)};
}

}  // namespace

Result<ScreenshotCapture> take_screenshot(Desktop& desktop) {
  const std::vector<WindowHandle> hidden = hide_own_windows(desktop);
  desktop.pause(kHideSettle);
  auto captured = capture_primary(desktop);
  for (WindowHandle w : hidden) desktop.show_window(w);
  if (!captured) return fail(std::move(captured.error()));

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
