#pragma once
// The start on login of the XDG desktops: a desktop entry in $XDG_CONFIG_HOME/autostart (default
// ~/.config/autostart), named after the application identifier, that the session starts at login.
#include <filesystem>
#include <string>

#include "framework/login_start.hpp"
#include "framework/result.hpp"

namespace pv::xdg {

// $XDG_CONFIG_HOME/autostart/com.pimvorra.app.desktop (an XDG_CONFIG_HOME that is not absolute
// counts as unset); an error when HOME is not absolute either.
Result<std::filesystem::path> autostart_entry_path();

// The entry that starts `program` (an absolute path) with no arguments; an error for a path the
// entry cannot hold (a control character).
Result<std::string> autostart_entry(const std::filesystem::path& program);

class XdgAutostart final : public LoginStart {
 public:
  XdgAutostart(std::filesystem::path entry, std::filesystem::path program)
      : entry_(std::move(entry)), program_(std::move(program)) {}

  // The entry is there (whatever it holds: one the user edited still counts as theirs).
  bool enabled() const override;
  // Writes the entry atomically, its folder made when missing.
  Result<void> enable() override;
  Result<void> disable() override;
  std::string describe() const override { return entry_.string(); }

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

}  // namespace pv::xdg
