#pragma once
// The program's folders and files hold the user's conversations, settings and logs: other users
// of the machine may neither list nor read them, whatever the umask.
#include <filesystem>

#include "framework/result.hpp"

namespace pv {

// Creates `dir` and each missing parent with mode 0700; `dir` itself is narrowed to 0700 when it
// exists wider (made by an earlier version) and belongs to the user.
Result<void> create_private_directories(const std::filesystem::path& dir);

// Creates `file` empty with mode 0600 when it is missing, else narrows it to 0600 when it is the
// user's; missing is no fault for `narrow_only` (files another library creates beside it).
Result<void> make_private_file(const std::filesystem::path& file, bool narrow_only = false);

}  // namespace pv
