#include "agent/tools/actions.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "agent/tools/unicode_text.hpp"
#include "framework/app.hpp"
#include "framework/desktop.hpp"
#include "framework/platform_info.hpp"
#include "framework/utf8.hpp"

namespace pv {

namespace fs = std::filesystem;

namespace {

// Long enough for the started program to put up its window before the model's next step.
constexpr std::chrono::milliseconds kAfterStartPause{1500};

// The folder depth below a shortcut root that is still searched (the root is level 0).
constexpr int kDeepestShortcutLevel = 3;

constexpr std::array<std::string_view, 4> kOpenVerbs{"open", "start", "launch", "run"};

struct KnownApp {
  std::string_view name;
  std::string_view program;
};
constexpr std::array<KnownApp, 26> kKnownApps{{
    {"notepad", "notepad"},
    {"chrome", "chrome"},
    {"google chrome", "chrome"},
    {"firefox", "firefox"},
    {"edge", "msedge"},
    {"microsoft edge", "msedge"},
    {"cursor", "cursor"},
    {"cursor ide", "cursor"},
    {"vscode", "code"},
    {"vs code", "code"},
    {"code", "code"},
    {"powershell", "powershell"},
    {"terminal", "wt"},
    {"windows terminal", "wt"},
    {"cmd", "cmd"},
    {"command prompt", "cmd"},
    {"word", "winword"},
    {"microsoft word", "winword"},
    {"excel", "excel"},
    {"microsoft excel", "excel"},
    {"outlook", "outlook"},
    {"explorer", "explorer"},
    {"file explorer", "explorer"},
    {"paint", "mspaint"},
    {"calculator", "calc"},
    {"snipping tool", "snippingtool"},
}};

constexpr const char* kNoDesktop = "The desktop is not available.";

// Added to a settings entry's match rank: past the worst rank of an entry that starts a program.
constexpr int kSettingsRankPenalty = 3;

struct BestShortcut {
  fs::path path;
  int rank = 0;
};

void scan_shortcut_dir(Desktop& desktop, const fs::path& folder, const std::string& name,
                       std::optional<BestShortcut>& best, int level) {
  if (level > kDeepestShortcutLevel || (best && best->rank == 0)) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    std::error_code type_ec;
    if (fs::is_directory(entry, type_ec)) {  // follows links
      scan_shortcut_dir(desktop, entry, name, best, level + 1);
      continue;
    }
    const std::string extension = entry.extension().native();
    if (extension.size() < 2 || extension.substr(1) != platform_info::kShortcutExtension) continue;
    const std::string stem_bytes = entry.stem().native();
    // A stem that is not UTF-8 counts as empty, and an empty stem would be "contained" in
    // every name: it is no candidate.
    if (stem_bytes.empty() || !utf8::is_valid(stem_bytes)) continue;
    auto rank = shortcut_match_rank(text::lower(stem_bytes), name);
    if (!rank || (best && *rank >= best->rank)) continue;
    // An entry the menu does not offer (deleted by the user, kept out of it) is not launched.
    if (!desktop.offers_shortcut(entry)) continue;
    // A program's settings entry ranks below every entry that starts a program, so "terminal"
    // never opens the terminal's preferences while the terminal itself matches.
    if (desktop.is_settings_shortcut(entry)) {
      *rank += kSettingsRankPenalty;
      if (best && *rank >= best->rank) continue;
    }
    best = BestShortcut{entry, *rank};
  }
}

}  // namespace

std::optional<int> shortcut_match_rank(std::string_view stem, std::string_view name) {
  if (stem == name) return 0;
  if (stem.starts_with(name)) return 1;
  if (stem.find(name) != std::string_view::npos || name.find(stem) != std::string_view::npos)
    return 2;
  return std::nullopt;
}

std::optional<std::string> parse_open_command(std::string_view text) {
  const auto words = text::split_whitespace(text);
  if (words.size() < 2 || words.size() > 4) return std::nullopt;
  if (std::find(kOpenVerbs.begin(), kOpenVerbs.end(), words.front()) == kOpenVerbs.end())
    return std::nullopt;
  std::string name = words[1];
  for (std::size_t i = 2; i < words.size(); ++i) name += " " + words[i];
  return name;
}

std::optional<std::string> known_app_program(std::string_view lower_name) {
  for (const auto& row : kKnownApps)
    if (row.name == lower_name) return std::string(row.program);
  return std::nullopt;
}

std::optional<fs::path> find_start_menu_shortcut(Desktop& desktop, const std::string& lower_name) {
  std::optional<BestShortcut> best;
  for (const auto& root : desktop.shortcut_roots())
    scan_shortcut_dir(desktop, root, lower_name, best, 0);
  if (!best) return std::nullopt;
  return best->path;
}

namespace {

// The table's program for the name, when this desktop has it: the table names programs of
// another platform (wt, calc, mspaint...), and a missing one gives way to the desktop entries.
std::optional<std::string> installed_known_app_program(Desktop& desktop, std::string_view lower) {
  auto program = known_app_program(lower);
  if (program && desktop.has_program(*program)) return program;
  return std::nullopt;
}

// The names the table gives a terminal (Windows Terminal, the command prompt, PowerShell): where
// that program is missing, the desktop's own terminal stands in, before any search by name.
bool names_a_terminal(std::string_view lower) {
  const auto program = known_app_program(lower);
  return program && (*program == "wt" || *program == "cmd" || *program == "powershell");
}

}  // namespace

bool is_known_app(Desktop& desktop, const std::string& name) {
  const std::string lower = text::lower(name);
  if (installed_known_app_program(desktop, lower)) return true;
  if (names_a_terminal(lower) && (desktop.terminal_program() || desktop.terminal_app_id()))
    return true;
  if (find_start_menu_shortcut(desktop, lower)) return true;
  return desktop.find_start_app_id(lower).has_value();
}

ToolOutcome open_app_body(Desktop& desktop, const std::string& name) {
  const std::string lower = text::lower(name);
  if (auto program = installed_known_app_program(desktop, lower)) {
    if (auto started = desktop.start_by_name(*program); !started)
      return ToolOutcome::error(
          fmt::format("Failed to launch '{}': {}", *program, started.error()));
  } else if (auto terminal = names_a_terminal(lower) ? desktop.terminal_program() : std::nullopt) {
    if (auto started = desktop.start_by_name(*terminal); !started)
      return ToolOutcome::error(
          fmt::format("Failed to launch '{}': {}", *terminal, started.error()));
  } else if (auto terminal_id =
                 names_a_terminal(lower) ? desktop.terminal_app_id() : std::nullopt) {
    if (auto started = desktop.open_start_app(*terminal_id); !started)
      return ToolOutcome::error(fmt::format("Failed to launch '{}': {}", name, started.error()));
  } else if (auto shortcut = find_start_menu_shortcut(desktop, lower)) {
    if (auto started = desktop.open_shortcut(*shortcut); !started)
      return ToolOutcome::error(fmt::format("Failed to launch '{}': {}", name, started.error()));
  } else if (auto app_id = desktop.find_start_app_id(lower)) {
    if (auto started = desktop.open_start_app(*app_id); !started)
      return ToolOutcome::error(fmt::format("Failed to launch '{}': {}", name, started.error()));
  } else if (auto started = desktop.start_by_name(name); !started) {
    return ToolOutcome::error(fmt::format(
        "Could not find '{}'. It may not be installed, or try using its full name.", name));
  }
  desktop.pause(kAfterStartPause);
  return ToolOutcome::ok(fmt::format("Opened {}.", name));
}

ToolOutcome open_app_tool(App& app, const nlohmann::json& arguments) {
  if (!arguments.is_object()) return ToolOutcome::error("Missing required parameter: app_name");
  const auto it = arguments.find("app_name");
  if (it == arguments.end() || !it->is_string())
    return ToolOutcome::error("Missing required parameter: app_name");
  std::string name = it->get<std::string>();
  if (name.empty()) return ToolOutcome::error("App name cannot be empty.");
  std::shared_ptr<Desktop> desktop = app.desktop();
  if (!desktop) return ToolOutcome::error(kNoDesktop);

  auto job = app.runtime().spawn_blocking(
      [desktop, name = std::move(name)] { return open_app_body(*desktop, name); });
  try {
    return job.get();
  } catch (const std::exception& e) {
    return ToolOutcome::error(fmt::format("Task failed: {}", e.what()));
  } catch (...) {
    return ToolOutcome::error("Task failed: unknown error");
  }
}

}  // namespace pv
