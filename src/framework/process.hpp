#pragma once
// The process facility: restarting the program (after an installed update). The page may ask for
// the restart only; ending the program is the tray's quit item.
#include <filesystem>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace pv {

struct RestartTarget {
  std::filesystem::path program;  // empty: this program's own file as it is on disk now
  std::vector<std::string> args;  // argv, argv[0] included; empty: this process's own argv
};

// Replaces the running process image with a fresh start of the program. Every descriptor
// beyond the standard three is closed on the way, so the new process starts without the old
// one's X connections (and their key grabs), sockets and locks. Returns only on failure.
// The caller flushes what must be written (stores, logs) before calling it.
Result<void> restart_process(const RestartTarget& target = {});

// This process's argv as the kernel holds it (/proc/self/cmdline).
std::vector<std::string> own_arguments();

}  // namespace pv
