#pragma once
// The updater: asks the update server whether a newer version exists, downloads the offered
// package with progress, verifies its minisign signature against the trusted public key and
// installs it. On Linux the package is the program file itself (its assets are compiled in), and
// installing replaces that file atomically: the new one is written beside it, flushed to disk and
// renamed over it; the restart that follows is the process facility's (framework/process.hpp).
//
// Every operation blocks on the network or the disk: call them from the blocking pool, never
// from the main thread. Progress callbacks run on the calling thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/minisign.hpp"
#include "framework/result.hpp"

namespace pv {

// Filled by the application manifest (endpoints, public key, version); the limits and the
// loopback switch are for tests and keep their defaults in the program.
struct UpdaterConfig {
  // Templates with the placeholders {{target}}, {{arch}} and {{current_version}}; tried in order.
  std::vector<std::string> endpoints;
  // The trusted minisign public key: the Base64 of the key file (152 characters), the file's text
  // or its key line. Empty: no update is ever accepted.
  std::string pubkey;
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  // The file that an update replaces; empty: this program's own executable.
  std::filesystem::path install_path;
  std::size_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
  std::chrono::seconds connect_timeout{30};
  // Overall bounds of one request, connecting included: the manifest must be in within
  // check_timeout and the package within download_timeout, however slowly the server sends.
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(5)};
  // Plain HTTP is refused, except to a loopback address when this is set (tests).
  bool allow_loopback_http = false;
};

// The update the server offers.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> body;  // release notes
  std::optional<std::string> date;  // publication date as the server wrote it
  std::string url;                  // the package
  std::string signature;            // the package's minisign signature (Base64 of the .minisig)
  nlohmann::json raw;               // the server's answer
};

// What the page receives of an update: {version, currentVersion, date, body, rawJson}.
nlohmann::ordered_json update_info_json(const UpdateInfo& info);

// Download progress: "Started" with the announced size (when known), "Progress" after every
// received piece, "Finished" when every byte has arrived (before the signature check).
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;
  std::size_t chunk_length = 0;
};
using DownloadProgress = std::function<void(const DownloadEvent&)>;

// {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}},
// {"event":"Finished"}.
nlohmann::ordered_json download_event_json(const DownloadEvent& event);

// The endpoint template with its three placeholders filled.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// Reads the server's update manifest: {"version", "notes"?, "pub_date"?, and either "url" and
// "signature" or "platforms": {"<target>-<arch>": {"url", "signature"}}}. Gives none when the
// offered version is not newer than the current one.
Result<std::optional<UpdateInfo>> parse_update_manifest(std::string_view body,
                                                        const UpdaterConfig& config);

// Semantic versions ("1.2.3", "v1.2.3-beta.1+build"): negative, zero or positive like strcmp.
Result<int> compare_versions(std::string_view a, std::string_view b);

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  const UpdaterConfig& config() const { return config_; }

  // None when the server offers nothing newer (HTTP 204, or a version not above the current one).
  Result<std::optional<UpdateInfo>> check() const;

  // The package's bytes, only once its signature has been verified and its trusted comment
  // (which the signature covers) names the offered version as "version:<version>", a version
  // newer than the running one: a validly signed older package cannot be offered as a new one.
  Result<std::vector<std::uint8_t>> download(const UpdateInfo& update,
                                             const DownloadProgress& progress) const;

  // Replaces the program file with `package` (already verified).
  Result<void> install(const std::vector<std::uint8_t>& package) const;

  Result<void> download_and_install(const UpdateInfo& update,
                                    const DownloadProgress& progress) const;

 private:
  // The configured key; an empty one means this build accepts no update at all.
  Result<MinisignPublicKey> trusted_key() const;

  UpdaterConfig config_;
};

// Writes `bytes` beside `target`, with the target's permission bits, flushes it, renames it over
// the target and flushes the folder. On failure the target is untouched and nothing is left.
Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     const std::vector<std::uint8_t>& bytes);

}  // namespace pv
