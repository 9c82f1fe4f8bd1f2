#pragma once
// The system-wide hotkey: its handler (a press toggles the overlay, lib/app_windows.hpp), the
// start-up fallback to "Alt+Space", the body of `change_hotkey`, and what the pages are told of
// it (`get_hotkey_status`, the "hotkey:status" event). All of it runs on the main thread.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "framework/shortcut.hpp"

namespace pv {

inline constexpr const char* kDefaultHotkey = "Alt+Space";

// Sent to every page, with the status (below) as its payload, after each `change_hotkey`.
inline constexpr const char* kHotkeyStatusEvent = "hotkey:status";

// The hotkey the user set up that could not be registered, and why; kept (as the App's shared
// state) so that the windows can say that no hotkey is active and which one is missing.
struct HotkeyRefusal {
  std::mutex mutex;
  std::string text;
  std::string error;
};

// How the desktop brings the hotkey to the program. Registered by the platform as the App's
// shared state where it is not the program's own key grab; without it the way is "grab".
struct HotkeyWay {
  // "grab": the program's own system-wide grab (X11). "gnome": a GNOME custom keyboard shortcut
  // that runs `command`. "command": nothing is registered; the desktop's own shortcut settings
  // are to run `command`.
  std::string how = "grab";
  std::string command;  // the command line that toggles the overlay (the program with --toggle)
  std::string desktop;  // the desktop's name as the session gives it ("sway"), or empty
  // The line the desktop's configuration takes to bind a hotkey text to `command`, or empty
  // when the desktop's form is not known.
  std::function<std::string(const std::string& hotkey)> bind_line;
};

// Whether a hotkey is registered: the one in force, or, with none, the one that was refused and
// why (`taken` when another program or the system holds it). Where the desktop keeps the key (its
// shortcut portal), `asked` is the hotkey asked for when the desktop keeps another one in force,
// and `set_in` where the desktop lets the user set it. With the way "command" none is ever
// active: `hotkey` is the one set up and `bind` the line that binds it (when known).
struct HotkeyStatus {
  bool active = false;
  // The desktop is still being asked for `hotkey` (over its bus): none is active until it answers
  // or the time for its answer has passed.
  bool pending = false;
  std::string hotkey;
  bool taken = false;
  std::string error;
  std::string how = "grab";
  std::string command;
  std::string desktop;
  std::string bind;
  std::string asked;
  std::string set_in;
};
void to_json(nlohmann::ordered_json& out, const HotkeyStatus& status);

HotkeyStatus hotkey_status(App& app);

// Registers `text` and runs `then` with the outcome. Where the desktop answers in its own time,
// the pages and the tray hear that it is being asked, and the status again once it has answered.
void register_hotkey(App& app, std::string_view text, std::function<void(Result<void>)> then);

// Pressed: toggle_overlay. Released: nothing. Which shortcut fired is not examined.
void on_global_shortcut(App& app, const Shortcut& shortcut, ShortcutState state);

// Warns about the refused hotkey, then registers "Alt+Space". When that is refused too, or was the
// refused hotkey itself, one warning names it and says that no hotkey is active.
void register_fallback_hotkey(App& app, std::string_view refused, std::string_view error);

// The desktop changed the hotkey in force through its own settings (`why` says why none is active
// when none is). The stored setting follows a key in force, so the settings page shows it and the
// next start asks for it; then every page hears the new status.
void follow_desktop_hotkey(App& app, std::string_view why);

// Replaces the registered hotkey by `new_hotkey` (unchanged). A text that cannot be read is
// refused before anything is released; when the new combination is refused, the ones registered
// before are registered again, so a refused change leaves the working hotkey in force. A desktop
// that keeps another key in force instead of the new one (a binding it stored) refuses the change
// too, naming the key it keeps and where to change it. Sends
// "hotkey:status" to every page afterwards, whatever the outcome. `done` runs once, when the
// desktop has answered (or the time for its answer has passed); nothing waits for it meanwhile.
void change_hotkey(App& app, const std::string& new_hotkey, std::function<void(Result<void>)> done);
// The same with a facility that answers at once; a change still waiting for the desktop's answer
// is refused as such.
Result<void> change_hotkey(App& app, const std::string& new_hotkey);

}  // namespace pv
