#pragma once
// The application launcher: the `open_app` tool and the two tests the quick launch applies to a
// short "open ..." message. A name that is a path opens that file or folder (find_launch_target);
// any other name is tried, in this order, against a table of well-known programs, the names of
// jobs ("text editor": the program the desktop uses for it), the desktop entries of the XDG
// application folders, the system's application list, and last as a plain name for the desktop
// to start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tools/files.hpp"
#include "agent/tools/tool_outcome.hpp"

namespace pv {

class App;
class Desktop;

// The application name of a message such as "open notepad" (already lower-cased by the caller):
// 2 to 4 words, the first one of open/start/launch/run; the rest joined with single blanks.
std::optional<std::string> parse_open_command(std::string_view text);

// True when the name is in the known-program table (with its program installed here), is the
// name of a job ("text editor", "file manager", "terminal", "browser"...) that the desktop has
// a program for, or is found by a desktop entry or the application list.
bool is_known_app(Desktop& desktop, const std::string& name);

// What a launch starts, found once: the consent box names it, and the launch starts that and
// nothing else.
struct LaunchTarget {
  enum class Way {
    known_program,  // a program of the known-program table, on PATH
    program,        // a program the desktop names for a job, on PATH
    start_app,      // an application of the desktop's list, by its id
    shortcut,       // a desktop entry of the application folders
    by_name,        // the name itself, for the desktop to start
    open_file,      // a file or folder named by its path, opened with `handler`
    run_file,       // an executable file named by its path, run as a program
    run_entry,      // a desktop entry file named by its path, whose `command` runs
    nothing,        // a path that this desktop cannot open (`problem` says why)
  };
  Way way = Way::by_name;
  std::string target;  // the program, the application's id, the shortcut file, or the name
  std::string shown;   // what the desktop calls the program ("Kate"); empty: the name as given
  // The ways of a path: the file as resolved when it was found (a launch compares it again),
  // the program that opens it, the command an entry file runs, or why nothing can be opened.
  std::optional<FileTarget> file;
  std::filesystem::path handler;
  std::string command;
  std::string problem;
  bool names_file() const { return way >= Way::open_file; }
};

// Finds what opening `name` starts. A name that is a path (absolute, "~" or "~/..." for the
// home folder, or a relative path with a "/" that leads to something under the home folder)
// names a file or folder: a desktop entry file or an executable file runs as a program, anything
// else opens with the program this desktop shows for its type. Any other name is an
// application's, tried against the known-program table, the names of jobs, the desktop entries,
// the application list, and last handed to the desktop as it is.
LaunchTarget find_launch_target(Desktop& desktop, const std::string& name);

// The consent box's text for opening an application by name: "Open Kate (text editor)" where the
// desktop names the program it will start, "Open Kate" where that is the name, "Open {name}"
// otherwise (no desktop, or the name itself is handed to the desktop). The box of a path says
// what happens to the file (the agent's consent_preview, which shows paths as every file box).
std::string open_app_preview(const LaunchTarget& target, const std::string& name);
std::string open_app_preview(Desktop* desktop, const std::string& name);

// The `open_app` tool: checks `app_name`, runs open_app_body on the blocking pool and waits.
// With `bound`, the target the consent box named (find_launch_target when it was shown).
ToolOutcome open_app_tool(App& app, const nlohmann::json& arguments,
                          const LaunchTarget* bound = nullptr);

// Starts the application, or `bound`'s target (a path's file is checked to be still the one the
// box named, else nothing starts); on success pauses 1.5 s before reporting "Opened {}." with the
// name as given: the box has already said which program opens.
ToolOutcome open_app_body(Desktop& desktop, const std::string& name,
                          const LaunchTarget* bound = nullptr);

// ---- parts of the launcher, exposed for tests --------------------------------------------------

// The program the known-program table starts for a lower-cased name, or none.
std::optional<std::string> known_app_program(std::string_view lower_name);

// How well a lower-cased shortcut stem matches a lower-cased name: 0 equal, 1 the stem begins
// with the name, 2 one contains the other; none otherwise.
std::optional<int> shortcut_match_rank(std::string_view stem, std::string_view name);

// The best-ranked desktop entry for a lower-cased name under the desktop's shortcut roots, by
// rank_app_entry with its file stem's rank (shortcut_match_rank); equal ranks go by the stems'
// byte order, then the roots' order.
std::optional<std::filesystem::path> find_start_menu_shortcut(Desktop& desktop,
                                                              const std::string& lower_name);

}  // namespace pv
