/*
 * Switches the desktop's start on login when it differs from the wanted state and logs the
 * outcome; without a registered LoginStart, nothing happens.
 */
#include "framework/login_start.hpp"

#include "framework/log.hpp"

namespace pv {

void apply_login_start(App& app, bool wanted) {
  if (auto login = app.state<LoginStart>()) apply_login_start(*login, wanted);
}

void apply_login_start(LoginStart& login, bool wanted) {
  // An unchanged setting causes no write and no log line.
  if (login.enabled() == wanted) return;
  constexpr std::string_view kTarget = "pimvorra_lib";
  if (auto changed = wanted ? login.enable() : login.disable(); !changed) {
    log::warn(kTarget, "Could not {} the start on login ({}): {}", wanted ? "set up" : "remove",
              login.describe(), changed.error());
    return;
  }
  log::info(kTarget, "Start on login {}: {}", wanted ? "set up" : "removed", login.describe());
}

}  // namespace pv
