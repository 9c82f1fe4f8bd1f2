#pragma once
// The global-shortcut facility: system-wide hotkeys registered from their text form
// (framework/hotkey_text.hpp). One handler receives every press and release of every shortcut
// registered through it, on the main thread. A press is reported once per use of the combination:
// holding it down does not repeat it. The X11 implementation lives in src/platform/linux/x11.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/hotkey_text.hpp"
#include "framework/result.hpp"

namespace pv {

enum class ShortcutState { Pressed, Released };

// The words a platform's refusal carries when the system or another program holds the
// combination ("Alt+Space is already taken by another program (...)"), so that callers can say so.
inline constexpr std::string_view kShortcutTakenText = "is already taken by another program";

struct Shortcut {
  std::string text;  // as it was registered, or as the desktop names the key it keeps instead
  Hotkey hotkey;
  // The text asked for when the desktop keeps another key for it (a binding the desktop stored
  // earlier wins over the one asked for); empty when `text` is the one asked for.
  std::string asked;
};

class ShortcutManager {
 public:
  using Handler = std::function<void(const Shortcut&, ShortcutState)>;

  virtual ~ShortcutManager() = default;

  // Registers the hotkey of `text`. Refused with a display text when the text cannot be read,
  // the combination is already registered here, or the system or another program holds it.
  virtual Result<void> register_shortcut(std::string_view text) = 0;

  // The same where the desktop is asked over its bus and answers in its own time: `done` runs once
  // on the main thread with the outcome, at once where nothing is asked (the default). While it
  // waits, `asking()` names the text. Registrations run in the order they were asked for.
  using Done = std::function<void(Result<void>)>;
  virtual void register_shortcut_then(std::string_view text, const Done& done) {
    done(register_shortcut(text));
  }
  // The text whose registration waits for the desktop's answer; empty when none does.
  virtual std::string asking() const { return {}; }

  // Releases every shortcut registered through this facility.
  virtual Result<void> unregister_all() = 0;

  virtual std::vector<Shortcut> registered() const = 0;

  // The one handler for every shortcut; replaces the previous one.
  virtual void set_handler(Handler handler) = 0;

  // Where the user sets the key when the desktop, not this program, keeps it ("System Settings >
  // Shortcuts"); empty when the program's own setting decides.
  virtual std::string settings_place() const { return {}; }

  // Where the desktop keeps the key, the user may change it there while the program runs: the
  // handler hears of it once `registered()` holds the new key (empty) or none (`why` says why
  // none is active). Main thread.
  using ChangeHandler = std::function<void(const std::string& why)>;
  virtual void set_change_handler(const ChangeHandler& /*handler*/) {}
};

}  // namespace pv
