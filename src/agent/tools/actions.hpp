#pragma once
// The application launcher: the `open_app` tool and the two tests the quick launch applies to a
// short "open ..." message. A name is tried, in this order, against a table of well-known
// programs, the names of jobs ("text editor": the program the desktop uses for it), the desktop
// entries of the XDG application folders, the system's application list, and last as a plain
// name for the desktop to start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The consent box's text for opening `name`: "Open Kate (text editor)" where the desktop names
// the program it will start, "Open Kate" where that is the name, "Open {name}" otherwise (no
// desktop, or the name itself is handed to the desktop).
std::string open_app_preview(Desktop* desktop, const std::string& name);

// The `open_app` tool: checks `app_name`, runs open_app_body on the blocking pool and waits.
ToolOutcome open_app_tool(App& app, const nlohmann::json& arguments);

// Starts the application; on success pauses 1.5 s before reporting "Opened {}." with the name
// as given.
ToolOutcome open_app_body(Desktop& desktop, const std::string& name);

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
