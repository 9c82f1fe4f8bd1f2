#include "agent/tools/actions.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <system_error>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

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

// A name that is a path: absolute, the home folder's ("~", "~/..."), or relative with a "/" and
// something there under the home folder, as the file tools read a relative path. None for any
// other name: an application's, an address ("https://..."). A home folder that is needed and
// unknown is the failure.
std::optional<Result<fs::path>> path_of_name(const std::string& name) {
  if (name.starts_with('/')) return Result<fs::path>(fs::path(name));
  if (name == "~" || name.starts_with("~/")) {
    auto expanded = expand_home(name);
    if (!expanded) return Result<fs::path>(fail("the home folder is not known"));
    return Result<fs::path>(fs::path(*expanded));
  }
  const auto slash = name.find('/');
  if (slash == std::string::npos || name.find(':') < slash) return std::nullopt;
  auto home = home_dir();
  if (!home) return std::nullopt;
  const fs::path path = *home / name;
  std::error_code ec;
  if (name.find('\0') != std::string::npos || !fs::exists(fs::symlink_status(path, ec)))
    return std::nullopt;
  return Result<fs::path>(path);
}

bool is_entry_file(const fs::path& file) {
  return file.extension() == "." + std::string(platform_info::kShortcutExtension);
}

bool is_executable_file(const FileTarget& target) {
  return target.regular() && ::access(target.file.c_str(), X_OK) == 0;
}

// What opening a file or folder at `path` does: an entry file or an executable file runs, any
// other file or folder opens with the program this desktop shows for it.
LaunchTarget file_launch_target(Desktop& desktop, const Result<fs::path>& path) {
  using Way = LaunchTarget::Way;
  LaunchTarget launch;
  launch.way = Way::nothing;
  if (!path) {
    launch.problem = path.error();
    return launch;
  }
  auto resolved = path_target(*path);
  if (!resolved) {
    launch.problem = resolved.error();
    return launch;
  }
  launch.file = *resolved;
  launch.target = resolved->file.native();
  const FileIdentity& seen = resolved->seen;
  if (seen.error != 0 || !seen.exists || seen.type == S_IFLNK) {
    launch.problem = "nothing is there";
    return launch;
  }
  if (resolved->regular() && is_entry_file(resolved->file)) {
    auto command = desktop.shortcut_command(resolved->file);
    if (!command) {
      launch.problem = "the entry names no program to run";
      return launch;
    }
    launch.way = Way::run_entry;
    launch.command = std::move(*command);
    return launch;
  }
  if (is_executable_file(*resolved)) {
    launch.way = Way::run_file;
    return launch;
  }
  auto handler = desktop.file_handler(resolved->file);
  if (!handler) {
    launch.problem = "no program of this desktop opens it";
    return launch;
  }
  launch.way = Way::open_file;
  launch.handler = std::move(handler->entry);
  launch.shown = std::move(handler->name);
  return launch;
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
    case Way::run_entry:
      return desktop.open_shortcut(target.target);
    case Way::open_file:
      return desktop.open_with(target.handler, target.target);
    case Way::run_file:
      return desktop.spawn_detached({target.target});
    case Way::nothing:
      break;
  }
  return tl::unexpected(std::string("nothing to start"));
}

std::string path_text(const std::string& path) {
  return utf8::to_valid(path);
}

// Opens or runs the file the consent box named, or nothing: the name must still lead to that
// file (no link repointed, no folder swapped, no file put in its place).
ToolOutcome start_file(Desktop& desktop, const std::string& name, const LaunchTarget& bound) {
  using Way = LaunchTarget::Way;
  const std::string shown = path_text(bound.target);
  if (bound.way == Way::nothing)
    return ToolOutcome::error(
        fmt::format("Could not open {}: {}.", shown.empty() ? name : shown, bound.problem));
  const LaunchTarget now = find_launch_target(desktop, name);
  if (!now.file || now.file != bound.file)
    return ToolOutcome::error(
        changed_after_consent_text(bound.way == Way::open_file ? "opened" : "started", shown));
  if (auto started = start_target(desktop, bound); !started)
    return ToolOutcome::error(fmt::format("Failed to launch '{}': {}", name, started.error()));
  desktop.pause(kAfterStartPause);
  // As for an application: the box has said what runs or which program opens the file.
  return ToolOutcome::ok(fmt::format("Opened {}.", name));
}

}  // namespace

LaunchTarget find_launch_target(Desktop& desktop, const std::string& name) {
  using Way = LaunchTarget::Way;
  if (auto path = path_of_name(name)) return file_launch_target(desktop, *path);
  const std::string lower = text::lower(name);
  if (auto program = installed_known_app_program(desktop, lower))
    return {.way = Way::known_program, .target = *program};
  if (auto job = job_of_name(lower))
    if (auto app = desktop.app_for_job(*job)) {
      if (!app->id.empty()) return {.way = Way::start_app, .target = app->id, .shown = app->name};
      return {.way = Way::program, .target = app->program, .shown = app->name};
    }
  if (auto shortcut = find_start_menu_shortcut(desktop, lower))
    return {.way = Way::shortcut,
            .target = shortcut->string(),
            .shown = desktop.shortcut_app_name(*shortcut)};
  if (auto app = desktop.find_start_app(lower))
    return {.way = Way::start_app, .target = app->id, .shown = app->name};
  return {.way = Way::by_name, .target = name};
}

bool is_known_app(Desktop& desktop, const std::string& name) {
  // A path is no application: the quick launch's lower-cased text would name another file.
  const LaunchTarget target = find_launch_target(desktop, name);
  return target.way != LaunchTarget::Way::by_name && !target.names_file();
}

std::string open_app_preview(const LaunchTarget& target, const std::string& name) {
  if (target.shown.empty()) return "Open " + name;
  if (text::lower(target.shown) == text::lower(name)) return "Open " + target.shown;
  return fmt::format("Open {} ({})", target.shown, name);
}

std::string open_app_preview(Desktop* desktop, const std::string& name) {
  if (desktop == nullptr || name.empty()) return "Open " + name;
  return open_app_preview(find_launch_target(*desktop, name), name);
}

ToolOutcome open_app_body(Desktop& desktop, const std::string& name, const LaunchTarget* bound) {
  using Way = LaunchTarget::Way;
  const LaunchTarget target = bound ? *bound : find_launch_target(desktop, name);
  if (target.names_file()) return start_file(desktop, name, target);
  if (auto started = start_target(desktop, target); !started) {
    switch (target.way) {
      case Way::known_program:
      case Way::program:
        return ToolOutcome::error(
            fmt::format("Failed to launch '{}': {}", target.target, started.error()));
      case Way::start_app:
      case Way::shortcut:
        return ToolOutcome::error(fmt::format("Failed to launch '{}': {}", name, started.error()));
      default:
        return ToolOutcome::error(fmt::format(
            "Could not find '{}'. It may not be installed, or try using its full name.", name));
    }
  }
  desktop.pause(kAfterStartPause);
  // The consent box has named the program; the answer keeps the name as it was asked for.
  return ToolOutcome::ok(fmt::format("Opened {}.", name));
}

ToolOutcome open_app_tool(App& app, const nlohmann::json& arguments, const LaunchTarget* bound) {
  if (!arguments.is_object()) return ToolOutcome::error("Missing required parameter: app_name");
  const auto it = arguments.find("app_name");
  if (it == arguments.end() || !it->is_string())
    return ToolOutcome::error("Missing required parameter: app_name");
  std::string name = it->get<std::string>();
  if (name.empty()) return ToolOutcome::error("App name cannot be empty.");
  std::shared_ptr<Desktop> desktop = app.desktop();
  if (!desktop) return ToolOutcome::error(kNoDesktop);

  std::optional<LaunchTarget> shown;
  if (bound) shown = *bound;
  auto job = app.runtime().spawn_blocking([desktop, name = std::move(name), shown] {
    return open_app_body(*desktop, name, shown ? &*shown : nullptr);
  });
  try {
    return job.get();
  } catch (const std::exception& e) {
    return ToolOutcome::error(fmt::format("Task failed: {}", e.what()));
  } catch (...) {
    return ToolOutcome::error("Task failed: unknown error");
  }
}

}  // namespace pv
