#pragma once
// Starting the program when the user logs in to the desktop: what the "Start on login" setting
// (`auto_start`) asks for. The platform registers its means as the App's shared state of this
// type; where none is registered (the headless App of the tests and the bridge driver), the
// setting is only stored.
#include <string>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

class LoginStart {
 public:
  virtual ~LoginStart() = default;
  // Whether the desktop starts the program at login now.
  virtual bool enabled() const = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  // Where it is kept, for the log ("~/.config/autostart/com.pimvorra.app.desktop").
  virtual std::string describe() const = 0;
};

// Brings the desktop in line with `wanted` when the two disagree, and logs what changed. A
// failure is logged as a warning; the setting stays stored as the user chose it.
void apply_login_start(App& app, bool wanted);
void apply_login_start(LoginStart& login, bool wanted);

}  // namespace pv
