#pragma once
// Where the key vault finds the installation text P it mixes into its key derivation.
//
// In order: a text the caller chose (a test's `ServiceOptions::vault_text`); the first file
// "pimvorra/vault-text" under the folders of $XDG_CONFIG_DIRS (default /etc/xdg), whose first line
// is the text; the value the build took from PIMVORRA_INSTALL_SECRET_FILE. The text must be 23
// ASCII characters. With none of these the vault refuses to encipher or decipher.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace pv {

inline constexpr std::size_t kVaultTextLength = 23;

// Every file the text may be read from, in the order they are looked up: "pimvorra/vault-text"
// under each absolute folder of $XDG_CONFIG_DIRS (default /etc/xdg), whether it exists or not.
std::vector<std::filesystem::path> vault_text_files();

// The text, or a description of why there is none (never the text itself).
Result<std::string> vault_installation_text(const std::optional<std::string>& chosen);

}  // namespace pv
