#pragma once
// KDE's global-shortcut service (org.kde.kglobalaccel /kglobalaccel), with which KDE's portal
// files a program's shortcuts (under a component named after the session token). The portal of
// Plasma 5.27 can neither change a key once the desktop stored one (nor "none") nor tell whether
// the key it reports is really kept; this interface, the one System Settings uses, does both.
#include <gio/gio.h>

#include <optional>
#include <string>

#include "framework/hotkey_text.hpp"
#include "framework/result.hpp"

namespace pv::gtk {

// One action as kglobalaccel names it: unique names, then the names its settings show.
struct KdeAction {
  std::string component;
  std::string action;
  std::string component_name;
  std::string action_name;
};

// Whether the service is on the bus.
bool kglobalaccel_running(GDBusConnection* bus);

// The key the service keeps for the action (its first one); none when it keeps none, knows no
// such action or cannot be asked.
std::optional<Hotkey> kglobalaccel_key(GDBusConnection* bus, const KdeAction& action);

// The name of another component's shortcut that holds the key ("KRunner"), empty when none does.
std::string kglobalaccel_holder(GDBusConnection* bus, const Hotkey& hotkey,
                                const std::string& own_component);

// Makes the key the action's one, as System Settings does.
Result<void> kglobalaccel_set_key(GDBusConnection* bus, const KdeAction& action,
                                  const Hotkey& hotkey);

// Gives the action's component and action the names of `action` in the desktop's settings.
void kglobalaccel_name(GDBusConnection* bus, const KdeAction& action);

}  // namespace pv::gtk
