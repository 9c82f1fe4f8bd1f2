#pragma once
// The screenshot tool: hides our own windows, captures the primary monitor, shows them again,
// scales the picture to at most 1,280 pixels on its longer side and encodes it as Base64 JPEG.
#include <string>

#include "framework/desktop.hpp"
#include "framework/result.hpp"

namespace pv {

struct ScreenshotCapture {
  std::string summary;
  std::string jpeg_base64;
};

Result<ScreenshotCapture> take_screenshot(Desktop& desktop);

}  // namespace pv
