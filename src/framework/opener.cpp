/*
 * Hands one address to the configured handler program as the second element of a two-element argv.
 * open_url checks the scheme, then the bytes, before it reaches start_handler; reveal_item_in_dir
 * gets there with a file: address it builds itself, which the scope check would refuse.
 */
#include "framework/opener.hpp"

#include <utility>

#include <fmt/format.h>

namespace pv {
namespace {

Result<void> start_handler(const OpenerConfig& config, std::string argument) {
  if (!config.spawn)
    return fail(fmt::format("cannot start {}: no process starter", config.program));
  auto started = config.spawn({config.program, std::move(argument)});
  if (!started) return fail(fmt::format("cannot start {}: {}", config.program, started.error()));
  return {};
}

std::string file_uri(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

bool opener_scope_allows(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

Result<void> open_url(std::string_view url, const OpenerConfig& config) {
  if (!opener_scope_allows(url)) {
    return fail(fmt::format("Not allowed to open url {}", url));
  }
  // Control characters have no place in an address and could confuse the handler.
  for (char c : url) {
    // The cast keeps UTF-8 bytes from 0x80 up out of this test where char is signed and they would
    // be negative.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return fail("Not allowed to open an address with control characters");
    }
  }
  return start_handler(config, std::string(url));
}

Result<void> reveal_item_in_dir(const std::filesystem::path& path, const OpenerConfig& config) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return fail(fmt::format("{} does not exist", path.string()));
  }
  auto folder = std::filesystem::is_directory(status) ? path : path.parent_path();
  folder = std::filesystem::absolute(folder, ec);
  // As a file: address, so a name beginning with "-" is never read as an option.
  return start_handler(config, file_uri(folder.string()));
}

}  // namespace pv
