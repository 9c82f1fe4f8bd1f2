#include "lib/app_manifest.hpp"

#include <cmath>

#include "commands/provider_catalogue.hpp"
#include "framework/app.hpp"
#include "framework/platform_info.hpp"
#include "lib/app_windows.hpp"
#include "providers/response_text.hpp"

namespace pv {
namespace {

// The default window icon, drawn once: a filled ring in the program's indigo on transparency.
WindowIcon draw_icon() {
  WindowIcon icon{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double dx = x + 0.5 - kIconSize / 2.0;
      double dy = y + 0.5 - kIconSize / 2.0;
      double d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* px = &icon[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
      bool ring = d <= 15.0;
      bool hole = d <= 6.0;
      if (ring && !hole) {
        px[0] = 0x63;
        px[1] = 0x66;
        px[2] = 0xF1;
        px[3] = 0xFF;
      }
    }
  }
  return icon;
}

const WindowIcon& default_icon() {
  static const WindowIcon icon = draw_icon();
  return icon;
}

// The page may reach the catalogue's providers (their origins, in the catalogue's order, so a new
// provider needs no edit here) and the update host.
std::string content_security_policy() {
  std::string connect = "connect-src 'self' ";
  for (const auto& provider : builtin_providers()) {
    connect += response_text::origin_of(provider.base_url);
    connect += ' ';
  }
  return std::string("default-src 'self'; ") + "script-src 'self'; " +
         "style-src 'self' 'unsafe-inline'; " + "font-src 'self'; " + "img-src 'self'; " + connect +
         kUpdateOrigin;
}

}  // namespace

AppManifest build_app_manifest(const AssetTable& assets) {
  AppManifest m;
  m.product_name = "PimVorra";
  m.version = "1.1.0";
  m.semver = {1, 1, 0};
  m.description = "AI-first overlay assistant for Windows";
  m.package_name = "pimvorra";
  m.identifier = std::string(kAppIdentifier);

  WindowDefinition main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = "PimVorra";
  main.width = 900;
  main.height = 650;
  main.resizable = true;
  main.transparent = true;
  main.decorations = false;
  main.visible = false;
  main.always_on_top = false;
  main.skip_taskbar = false;

  WindowDefinition overlay = main;
  overlay.label = std::string(kOverlayWindowLabel);
  overlay.title = "PimVorra Overlay";
  overlay.width = 720;
  overlay.height = 72;
  overlay.resizable = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;

  m.windows = {main, overlay};
  m.csp = content_security_policy();
  m.updater.endpoints = {std::string(kUpdateOrigin) +
                         "/api/update/{{target}}/{{arch}}/{{current_version}}"};
  // The public half of the release signing key (minisign), Base64 of the key file. Releases are
  // signed with the matching secret key, which lives with the maker, never in this repository.
  m.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTI5OUIzRkQxQkMzNTUwNgpSV1FHVmNNYi9iT1pV"
      "ck5GYmxTQU9udnBheWRjVnlLRVJUaDBuVTh1aXlxY3FzelIxWEtaYkJZRgo=";
  m.updater.install_mode = "passive";
  m.default_window_icon = &default_icon();
  m.assets = &assets;
  return m;
}

UpdaterConfig updater_config(const AppManifest& manifest, std::string_view trusted_key) {
  UpdaterConfig config;
  config.endpoints = manifest.updater.endpoints;
  config.pubkey = std::string(trusted_key);
  config.current_version = manifest.version;
  config.target = std::string(platform_info::kOs);
  config.arch = std::string(platform_info::kArch);
  return config;
}

AppManifest manifest_thread_entry(const AssetTable& assets) {
  return build_app_manifest(assets);
}

}  // namespace pv
