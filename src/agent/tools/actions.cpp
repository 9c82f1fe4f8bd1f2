#include "agent/tools/actions.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <system_error>
#include <tuple>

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

// The best shortcut so far; among equal ranks the one first in the order of their stems, then
// of the roots, so that the file system's listing order never decides.
struct BestShortcut {
  fs::path path;
  AppMatchRank rank;
  std::string stem;
  std::size_t root = 0;
  auto order() const { return std::tie(rank, stem, root, path); }
};

void scan_shortcut_dir(Desktop& desktop, const fs::path& folder, std::size_t root,
                       const std::string& name, std::optional<BestShortcut>& best, int level) {
  // Nothing ranks before this desktop's own entry whose file name and Name are the name.
  if (level > kDeepestShortcutLevel || (best && best->rank == AppMatchRank{.own = 0, .whole = 0}))
    return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    std::error_code type_ec;
    if (fs::is_directory(entry, type_ec)) {  // follows links
      scan_shortcut_dir(desktop, entry, root, name, best, level + 1);
      continue;
    }
    const std::string extension = entry.extension().native();
    if (extension.size() < 2 || extension.substr(1) != platform_info::kShortcutExtension) continue;
    const std::string stem_bytes = entry.stem().native();
    // A stem that is not UTF-8 counts as empty, and an empty stem would be "contained" in
    // every name: it is no candidate.
    if (stem_bytes.empty() || !utf8::is_valid(stem_bytes)) continue;
    // An entry the menu does not offer (deleted by the user, kept out of it) is not launched.
    const auto facts = desktop.shortcut_facts(entry);
    if (!facts) continue;
    const auto rank =
        rank_app_entry(*facts, name, shortcut_match_rank(text::lower(stem_bytes), name));
    if (!rank) continue;
    BestShortcut candidate{entry, *rank, stem_bytes, root};
    if (!best || candidate.order() < best->order()) best = std::move(candidate);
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
  const auto roots = desktop.shortcut_roots();
  for (std::size_t i = 0; i < roots.size(); ++i)
    scan_shortcut_dir(desktop, roots[i], i, lower_name, best, 0);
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

// Names that say what a program does rather than which it is: they mean the program the user's
// desktop uses for that job ("terminal" is Konsole on KDE, MATE Terminal on MATE), and the
// table's Windows terminals (Windows Terminal, the command prompt, PowerShell) where missing.
struct JobName {
  std::string_view name;
  AppJob job;
};
constexpr JobName kJobNames[] = {
    {"text editor", AppJob::text_editor},    {"editor", AppJob::text_editor},
    {"file manager", AppJob::file_manager},  {"file browser", AppJob::file_manager},
    {"file explorer", AppJob::file_manager}, {"files", AppJob::file_manager},
    {"terminal", AppJob::terminal},          {"terminal emulator", AppJob::terminal},
    {"console", AppJob::terminal},           {"windows terminal", AppJob::terminal},
    {"command prompt", AppJob::terminal},    {"cmd", AppJob::terminal},
    {"powershell", AppJob::terminal},        {"web browser", AppJob::web_browser},
    {"browser", AppJob::web_browser},
};

std::optional<AppJob> job_of_name(std::string_view lower) {
  for (const auto& row : kJobNames)
    if (row.name == lower) return row.job;
  return std::nullopt;
}

// What a launch starts, found once for the consent box and for the launch alike.
struct LaunchTarget {
  enum class Way { known_program, program, start_app, shortcut, by_name } way = Way::by_name;
  std::string target;  // the program, the application's id, the shortcut file, or the name
  std::string shown;   // what the desktop calls the program ("Kate"); empty: the name as given
};

LaunchTarget find_launch_target(Desktop& desktop, const std::string& name) {
  using Way = LaunchTarget::Way;
  const std::string lower = text::lower(name);
  if (auto program = installed_known_app_program(desktop, lower))
    return {Way::known_program, *program, {}};
  if (auto job = job_of_name(lower))
    if (auto app = desktop.app_for_job(*job)) {
      if (!app->id.empty()) return {Way::start_app, app->id, app->name};
      return {Way::program, app->program, app->name};
    }
  if (auto shortcut = find_start_menu_shortcut(desktop, lower))
    return {Way::shortcut, shortcut->string(), desktop.shortcut_app_name(*shortcut)};
  if (auto app = desktop.find_start_app(lower)) return {Way::start_app, app->id, app->name};
  return {Way::by_name, name, {}};
}

Result<void> start_target(Desktop& desktop, const LaunchTarget& target) {
  using Way = LaunchTarget::Way;
  switch (target.way) {
    case Way::known_program:
    case Way::program:
    case Way::by_name:
      return desktop.start_by_name(target.target);
    case Way::start_app:
      return desktop.open_start_app(target.target);
    case Way::shortcut:
      return desktop.open_shortcut(target.target);
  }
  return tl::unexpected(std::string("nothing to start"));
}

}  // namespace

bool is_known_app(Desktop& desktop, const std::string& name) {
  return find_launch_target(desktop, name).way != LaunchTarget::Way::by_name;
}

std::string open_app_preview(Desktop* desktop, const std::string& name) {
  if (desktop == nullptr || name.empty()) return "Open " + name;
  const LaunchTarget target = find_launch_target(*desktop, name);
  if (target.shown.empty()) return "Open " + name;
  if (text::lower(target.shown) == text::lower(name)) return "Open " + target.shown;
  return fmt::format("Open {} ({})", target.shown, name);
}

ToolOutcome open_app_body(Desktop& desktop, const std::string& name) {
  using Way = LaunchTarget::Way;
  const LaunchTarget target = find_launch_target(desktop, name);
  if (auto started = start_target(desktop, target); !started) {
    switch (target.way) {
      case Way::by_name:
        return ToolOutcome::error(fmt::format(
            "Could not find '{}'. It may not be installed, or try using its full name.", name));
      case Way::known_program:
      case Way::program:
        return ToolOutcome::error(
            fmt::format("Failed to launch '{}': {}", target.target, started.error()));
      case Way::start_app:
      case Way::shortcut:
        return ToolOutcome::error(fmt::format("Failed to launch '{}': {}", name, started.error()));
    }
  }
  desktop.pause(kAfterStartPause);
  // The consent box has named the program; the answer keeps the name as it was asked for.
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
