#pragma once
// The tray icon: an icon with a tooltip and a menu of items and separators. The platform builds
// it (src/platform/linux/gtk: a StatusNotifier item, or an XEmbed icon without a StatusNotifier
// host) and delivers its events on the main thread. Destroying the Tray removes the icon.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace pv {

struct TrayMenuItem {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // empty: none
};

struct TrayMenuEvent {
  std::string id;  // the chosen item's id
};

// A pointer event on the icon itself.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  std::string id = "pimvorra";
  // Straight RGBA rows.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  // Whether a left click opens the menu (where the tray host lets the program decide).
  bool menu_on_left_click = true;
  std::function<void(const TrayMenuEvent&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<void> set_tooltip(const std::string& text) = 0;
  // True while the icon is shown as a StatusNotifier item (false: the XEmbed fallback).
  virtual bool is_status_notifier() const = 0;
};

// The platform's tray; must be called on the main thread.
Result<std::unique_ptr<Tray>> build_system_tray(TrayConfig config);

}  // namespace pv
