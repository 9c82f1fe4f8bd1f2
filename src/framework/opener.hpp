#pragma once
// The opener: hands an address to the desktop's default handler (xdg-open), or shows a folder in
// the file manager. The address travels as one argument of the handler's argument vector, never
// through a shell, so nothing in it is interpreted.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace pv {

// Starts a program without waiting for it (argv[0] looked up on PATH). The platform supplies
// the process starter its tools use (posix::spawn_detached on Linux: a session of its own,
// /dev/null on 0-2, no other descriptor of ours), so there is one way to start a child.
using DetachedSpawner = std::function<Result<void>(const std::vector<std::string>& argv)>;

struct OpenerConfig {
  DetachedSpawner spawn;             // required; without one nothing is opened
  std::string program = "xdg-open";  // looked up on PATH
};

// The opener's scope: only "mailto:", "tel:", "http://" and "https://" addresses.
bool opener_scope_allows(std::string_view url);

// Starts the handler for `url` without waiting for it. Refused outside the scope.
Result<void> open_url(std::string_view url, const OpenerConfig& config);

// Opens the folder that holds `path` (the folder itself when it is one) in the file manager.
Result<void> reveal_item_in_dir(const std::filesystem::path& path, const OpenerConfig& config);

}  // namespace pv
