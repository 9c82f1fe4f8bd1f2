#pragma once
// The fixed description of the program that start-up hands to the desktop shell: identity, the
// two window definitions, the page's content security policy, the updater block, the default
// window icon and the page's asset table. Built once, immutable for the run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/updater.hpp"
#include "lib/page_assets.hpp"

namespace pv {

struct WindowDefinition {
  std::string label;
  std::string url;  // relative to the program's own origin
  std::string title;
  double width = 800;
  double height = 600;
  bool center = true;
  bool resizable = true;
  bool transparent = false;
  bool decorations = true;
  bool visible = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool focus = true;
  bool zoom_hotkeys = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;        // Base64 of a minisign public-key file
  std::string install_mode;  // "passive"
};

struct SemanticVersion {
  int major = 0, minor = 0, patch = 0;
};

inline constexpr int kIconSize = 32;
using WindowIcon = std::array<std::uint8_t, std::size_t{kIconSize} * kIconSize * 4>;  // RGBA rows

struct AppManifest {
  std::string product_name;
  std::string version;
  SemanticVersion semver;
  std::string description;
  std::string package_name;
  std::string identifier;
  std::vector<WindowDefinition> windows;  // created in this order
  std::string csp;
  UpdaterSettings updater;
  const WindowIcon* default_window_icon = nullptr;
  const AssetTable* assets = nullptr;
};

AppManifest build_app_manifest(const AssetTable& assets);

// The body of the start-up thread that builds the manifest.
AppManifest manifest_thread_entry(const AssetTable& assets);

// The updater's settings from the manifest: its endpoints, the running version, target and
// architecture from the platform table, and `trusted_key` (the build setting
// PIMVORRA_UPDATER_PUBKEY[_FILE]) as the only key it trusts. The manifest's own key is never
// trusted in its place: without the build setting no update is accepted.
UpdaterConfig updater_config(const AppManifest& manifest, std::string_view trusted_key);

// The HTTPS origin of the update server, also named in connect-src.
inline constexpr const char* kUpdateOrigin = "https://updates.pimvorra.app";

}  // namespace pv
