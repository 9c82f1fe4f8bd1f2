#pragma once
// The file tools: `read_file` gives the model one text file, `save_file` writes a text it
// composed. Relative paths and the folder aliases (desktop, documents, downloads) resolve against
// the home folder, never the working directory; an alias names the desktop's own folder of its
// kind where `desktop` knows one (null: the home folder's Desktop, Documents, Downloads).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/tools/tool_outcome.hpp"
#include "framework/desktop.hpp"
#include "framework/result.hpp"

namespace pv {

// Files larger than this are read only up to it, with a note.
inline constexpr std::uintmax_t kReadFileLimit = 100000;

ToolOutcome read_file_body(const std::string& path, Desktop* desktop = nullptr);
ToolOutcome save_file_body(const std::string& content, const std::string& filename,
                           const std::string& directory, Desktop* desktop = nullptr);

// The name without any of the nine characters " * / : < > ? \ |.
std::string sanitize_filename(std::string_view name);

// USERPROFILE, else HOME (each when set and valid UTF-8), else "Cannot determine home directory.".
Result<std::filesystem::path> home_dir();

}  // namespace pv
