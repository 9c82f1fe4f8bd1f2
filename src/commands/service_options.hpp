#pragma once
// The values the program takes as given and a test chooses for itself: where the catalogue's
// providers live, the key vault's installation text, how long the network tests and a consent
// request wait, and which update server and signing key the updater uses. The program registers
// none, so the defaults hold; a test or the bridge driver registers its own with App::manage before
// it serves commands, which keeps every such choice inside that one App instead of the whole
// process.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace pv {

struct ServiceOptions {
  // Catalogue id -> the base URL used instead of the catalogue's (a loopback server).
  std::map<std::string, std::string, std::less<>> base_urls;
  // The key vault's installation text instead of the configured one.
  std::optional<std::string> vault_text;
  // Total bounds of the key test (xAI's, the other families'), the endpoint test and the model
  // list, and the wait of a consent request.
  std::chrono::milliseconds xai_key_test_timeout{15'000};
  std::chrono::milliseconds key_test_timeout{30'000};
  std::chrono::milliseconds endpoint_test_timeout{10'000};
  std::chrono::milliseconds model_list_timeout{8'000};
  std::chrono::milliseconds consent_timeout{30'000};

  // The update server and the key its packages must be signed with, in place of the manifest's
  // endpoint and the build's trusted key; plain HTTP to a loopback address is then accepted.
  struct UpdateSource {
    std::string endpoint;  // a template with the updater's placeholders
    std::string pubkey;    // minisign public key, in any form the updater reads
  };
  std::optional<UpdateSource> update_source;
};

// The App's registered options, else the defaults.
inline std::shared_ptr<const ServiceOptions> service_options(const App& app) {
  static const auto defaults = std::make_shared<const ServiceOptions>();
  auto registered = app.state<ServiceOptions>();
  return registered ? std::shared_ptr<const ServiceOptions>(std::move(registered)) : defaults;
}

}  // namespace pv
