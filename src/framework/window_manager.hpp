#pragma once
// Windows by label, as the command bodies and handlers see them. The GTK implementation lives in
// src/platform/linux/gtk; the headless App has none, so every lookup gives null.
#include <memory>
#include <string_view>

#include "framework/result.hpp"

namespace pv {

class Window;  // one window's operations: framework/window.hpp

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  // The window of that label ("main", "overlay"), or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
};

}  // namespace pv
