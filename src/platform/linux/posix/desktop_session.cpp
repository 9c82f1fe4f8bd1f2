/*
 * Turns the colon-separated desktop variable into a list of names, which callers then pass to a
 * caseless, byte-by-byte membership test.
 */
#include "platform/linux/posix/desktop_session.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace pv::posix {

std::vector<std::string> current_desktops(const char* current_desktop) {
  std::vector<std::string> names;
  if (current_desktop == nullptr) return names;
  std::string_view rest(current_desktop);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view name = rest.substr(0, colon);
    // Empty parts are dropped: "ubuntu::GNOME" gives two names.
    if (!name.empty()) names.emplace_back(name);
    // Without this stop, npos + 1 would wrap to 0, remove nothing and loop forever on the last
    // name.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return names;
}

std::vector<std::string> current_desktops() {
  // An unset variable arrives as null and gives an empty list.
  return current_desktops(std::getenv("XDG_CURRENT_DESKTOP"));
}

bool has_desktop(const std::vector<std::string>& desktops, std::string_view name) {
  const auto same = [&](const std::string& candidate) {
    // Both ends are passed, so lengths must match too: "KDE" does not match "KDE5".
    return std::equal(candidate.begin(), candidate.end(), name.begin(), name.end(),
                      [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                      });
  };
  return std::any_of(desktops.begin(), desktops.end(), same);
}

}  // namespace pv::posix
