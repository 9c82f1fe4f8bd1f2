#pragma once
// A test's own ServiceOptions (loopback base URLs, a vault text, short time-outs), registered in
// its App on first use; nothing outside that App sees them.
#include <memory>

#include "commands/service_options.hpp"
#include "framework/app.hpp"

namespace pv::test {

inline ServiceOptions& options_of(App& app) {
  if (!app.state<ServiceOptions>()) app.manage(std::make_shared<ServiceOptions>());
  return *app.state<ServiceOptions>();
}

}  // namespace pv::test
