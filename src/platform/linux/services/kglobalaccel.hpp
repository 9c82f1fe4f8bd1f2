#pragma once
// KDE's global-shortcut service (org.kde.kglobalaccel /kglobalaccel), with which KDE's portal
// files a program's shortcuts (under a component named after the session token). The portal of
// Plasma 5.27 can neither change a key once the desktop stored one (nor "none") nor tell whether
// the key it reports is really kept; this interface, the one System Settings uses, does both. On
// KDE's X11 session it also names the program that holds a key the X server refuses to grab.
// Every call is asynchronous (platform/linux/services/bus_call.hpp): `done` runs once, on the
// main context, unless the returned handle has gone.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "framework/hotkey_text.hpp"
#include "framework/result.hpp"
#include "platform/linux/services/bus_call.hpp"

namespace pv::gtk {

// One action as kglobalaccel names it: unique names, then the names its settings show.
struct KdeAction {
  std::string component;
  std::string action;
  std::string component_name;
  std::string action_name;
};

inline constexpr std::chrono::seconds kKglobalaccelLimit{3};

// Whether the service is on the bus.
[[nodiscard]] BusCall kglobalaccel_running(GDBusConnection* bus, std::function<void(bool)> done);

// The key the service keeps for the action (its first one); none when it keeps none or knows no
// such action; a failure when it cannot be asked or does not answer.
[[nodiscard]] BusCall kglobalaccel_key(GDBusConnection* bus, const KdeAction& action,
                                       std::function<void(Result<std::optional<Hotkey>>)> done);

// The name of another component's shortcut that holds the key ("KRunner"), at most a short part
// of it; empty when none does or the service cannot say.
[[nodiscard]] BusCall kglobalaccel_holder(GDBusConnection* bus, const Hotkey& hotkey,
                                          const std::string& own_component,
                                          std::function<void(std::string)> done);

// Makes the key the action's one, as System Settings does.
[[nodiscard]] BusCall kglobalaccel_set_key(GDBusConnection* bus, const KdeAction& action,
                                           const Hotkey& hotkey,
                                           std::function<void(Result<void>)> done);

// Gives the action's component and action the names of `action` in the desktop's settings.
[[nodiscard]] BusCall kglobalaccel_name(GDBusConnection* bus, const KdeAction& action);

}  // namespace pv::gtk
