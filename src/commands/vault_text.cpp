/*
 * Resolves the installation text from the first source that is present: the caller's choice, then
 * a file, then the value compiled in. That source alone decides, so a malformed text or an
 * unreadable file ends the search with an error instead of moving on to the next source. Whichever
 * source supplies the text, the same length and character check comes last before it is returned.
 */
#include "commands/vault_text.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "pimvorra/vault_text.hpp"

namespace pv {
namespace {

constexpr std::string_view kNotConfigured =
    "Key vault is not configured: no installation text is installed";

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7e).
bool valid_text(std::string_view text) {
  if (text.size() != kVaultTextLength) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Takes its own copy, so a rejected text can be wiped before its memory is released; the error
// names only the source and the required length.
Result<std::string> checked(std::string text, std::string_view where) {
  if (valid_text(text)) return text;
  OPENSSL_cleanse(text.data(), text.size());
  return fail(fmt::format(
      "Key vault is not configured: the installation text in {} is not {} ASCII characters", where,
      kVaultTextLength));
}

// The first installation file under $XDG_CONFIG_DIRS, or none.
std::optional<std::filesystem::path> installation_file() {
  // The error_code overload keeps a folder that cannot be examined from throwing; it counts as
  // absent and the search goes on.
  for (auto& file : vault_text_files()) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return file;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> vault_text_files() {
  const char* dirs = std::getenv("XDG_CONFIG_DIRS");
  std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : "/etc/xdg";
  std::vector<std::filesystem::path> files;
  while (!list.empty()) {
    // For "/a::/b" the passes yield "/a", an empty entry that is skipped, and "/b"; without a
    // colon, substr takes all that is left.
    auto colon = list.find(':');
    auto dir = list.substr(0, colon);
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    if (dir.empty() || dir.front() != '/')
      continue;  // relative entries do not count as configuration folders
    files.push_back(std::filesystem::path(dir) / "pimvorra" / "vault-text");
  }
  return files;
}

Result<std::string> vault_installation_text(const std::optional<std::string>& chosen) {
  if (chosen) return checked(*chosen, "the test configuration");
  if (auto file = installation_file()) {
    // Only the first line counts; a little more than its length is read, never a whole file.
    std::ifstream in(*file, std::ios::binary);
    // Two bytes beyond 23 leave room for "\r\n", and still show a longer line as too long.
    std::string head(kVaultTextLength + 2, '\0');
    if (in) in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than 25 bytes sets failbit together with eofbit, so only a failure without
    // end-of-file is an error; a failed open lands here too.
    if (!in && !in.eof()) {
      OPENSSL_cleanse(head.data(), head.size());
      return fail(fmt::format("Key vault is not configured: cannot read {}", file->string()));
    }
    head.resize(static_cast<std::size_t>(in.gcount()));
    // Cutting at the newline first leaves the '\r' of a "\r\n" ending at the back, where the next
    // step removes it.
    if (auto end = head.find('\n'); end != std::string::npos) head.resize(end);
    if (!head.empty() && head.back() == '\r') head.pop_back();
    return checked(std::move(head), file->string());
  }
  if (build::kVaultTextSize > 0) {
    return checked(
        std::string(reinterpret_cast<const char*>(build::kVaultText), build::kVaultTextSize),
        "the build configuration");
  }
  return fail(std::string(kNotConfigured));
}

}  // namespace pv
