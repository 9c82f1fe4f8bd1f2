#pragma once
// The operations of one window as command bodies and handlers use them. Sizes are logical pixels
// unless named physical; every operation that can fail gives the platform's error text.
#include <cstdint>
#include <functional>
#include <string>

#include "framework/result.hpp"
#include "framework/window_manager.hpp"

namespace pv {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowEvent {
  // ButtonPressed / ButtonReleased: the user pressed or released a mouse button on the window's
  // page; KeyPressed: the user pressed a key while the window had the focus.
  enum class Kind { Focused, CloseRequested, ButtonPressed, ButtonReleased, KeyPressed };
  Kind kind = Kind::Focused;
  bool focused = false;  // Focused: whether the window gained (true) or lost (false) the focus
  // CloseRequested: call to keep the window open; unset for other kinds.
  std::function<void()> prevent_close;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  // Raises the window and gives it the keyboard focus (once it is mapped, if it is not yet).
  virtual Result<void> set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  // Centres the window on the monitor it is on.
  virtual Result<void> center() = 0;
  virtual Result<void> set_size(double width, double height) = 0;
  // Physical pixels per logical pixel.
  virtual Result<double> scale_factor() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  // Sets the window's background, then its webview's; when the window's part fails the webview
  // is left as it was.
  virtual Result<void> set_background_color(Rgba color) = 0;
  // Turns the system's blurred backdrop on (with a tint) or off. Platforms whose compositor has
  // no such material succeed and do nothing.
  virtual Result<void> set_backdrop(bool on, Rgba tint) = 0;

  // Handlers run on the event-loop thread, in the order they were added.
  using EventHandler = std::function<void(const WindowEvent&)>;
  virtual void on_window_event(EventHandler handler) = 0;
};

}  // namespace pv
