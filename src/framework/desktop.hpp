#pragma once
// The desktop operations the agent's tools need: top-level windows in Z-order and their
// properties, showing and focusing them, a paste keystroke, the text clipboard, monitors and
// their capture, and child processes. The tools' logic is written once against this interface;
// src/platform/linux/x11 implements it over Xlib/EWMH/XTest/XRandR and POSIX, and
// tests/support/fake_desktop.hpp scripts it for unit tests.
//
// Every operation is safe to call from any thread. Window operations never throw; a failure
// looks like "no such window" (0, empty text, false), so a walk over the Z-order simply ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "framework/result.hpp"

namespace pv {

// An opaque top-level window handle (an X window id on Linux); 0 is "no window".
using WindowHandle = std::uint64_t;
inline constexpr WindowHandle kNoWindow = 0;

// A process id; 0 is "no process".
using ProcessId = std::uint32_t;

struct MonitorInfo {
  std::string name;  // as the platform names it ("Xvfb-0", "HDMI-1", ...)
  bool primary = false;
  std::int32_t x = 0;  // position on the virtual screen, in pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// An area of the virtual screen, in pixels.
struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Pixels row by row from the top, 4 bytes each (R, G, B, A), no padding between rows.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // size width * height * 4
};

// Why one clipboard attempt failed.
enum class ClipboardErrorKind {
  busy,     // the clipboard could not be opened (held by another program): worth another try
  no_text,  // reading: the clipboard holds no text (empty, or only other formats)
  failed,   // anything else
};

struct ClipboardError {
  ClipboardErrorKind kind = ClipboardErrorKind::failed;
  std::string message;  // English text for the tools' "{}"
};

template <class T>
using ClipboardResult = tl::expected<T, ClipboardError>;

// One attempt at the system clipboard. The platform layer supplies one (an X selection owner of
// its own, or the GTK clipboard marshalled to the GTK thread) and may swap it at run time.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // The clipboard's text as UTF-8 (invalid sequences replaced by U+FFFD).
  virtual ClipboardResult<std::string> try_read_text() = 0;
  // Empties the clipboard, then puts `text` (UTF-8) on it.
  virtual ClipboardResult<void> try_write_text(std::string_view text) = 0;
};

// What became of a paste keystroke.
enum class PasteKeys {
  sent,
  not_foreground,  // the window is gone or has lost the focus: nothing was sent
  failed,          // the keys could not be sent
};

// The application a window or a process belongs to, as the desktop's application menu describes
// it (a desktop entry on Linux).
struct DesktopApp {
  std::string id;    // "org.kde.konsole.desktop"
  std::string name;  // its Name in the user's language ("Konsole")
  // Name and GenericName, in English and in the user's language, lower-cased ("konsole",
  // "terminal").
  std::vector<std::string> names;
  std::vector<std::string> categories;  // "System", "TerminalEmulator"
};

// A program of the session none of whose windows the desktop can see.
struct ProgramOutOfSight {
  std::string process;  // its executable's file name
  DesktopApp app;
};

// A job that names a program by what it does: "text editor" means the user's desktop's editor.
enum class AppJob { text_editor, file_manager, terminal, web_browser };

// A program the desktop found: an application of its list (`id`, for open_start_app) or a
// program for start_by_name (`program`); `name` is what the desktop calls it ("Kate"), empty
// where it has no name of its own.
struct FoundApp {
  std::string id;
  std::string program;
  std::string name;
};

// Whether lower-cased words ask for a program's settings ("terminal preferences"): only then
// does a launch by name rank an entry that configures a program among the programs themselves.
bool asks_for_settings(std::string_view lower_name);

// What the launcher weighs in an application's entry when it looks for a name.
struct AppEntryFacts {
  // False for an entry of another desktop (OnlyShowIn not naming this one, or NotShowIn naming
  // it): the menu does not show it here, and only a name its program goes by, as a whole,
  // finds it.
  bool shown_here = true;
  bool own_desktop = false;  // OnlyShowIn names the current desktop: one of its own programs
  bool settings = false;     // it configures a program rather than starting it
  // 0 made for this desktop, 1 carrying keys of its own, 2 for none in particular, 3 for another.
  int closeness = 2;
  // Lower-cased: its Name (in English and in the user's language), the names its program goes
  // by ("gnome terminal" for StartupWMClass=Gnome-terminal), GenericName, Keywords.
  std::vector<std::string> names, program_names, generic_names, keywords;
};

// How well an entry answers to a name; lower ranks first, field by field.
struct AppMatchRank {
  int shown = 0;     // 1: an entry of another desktop, named by its program's name
  int own = 1;       // 0: one of this desktop's own programs
  int whole = 1;     // 0: the name is one of its names as a whole
  int settings = 0;  // 1: a settings entry the name does not ask for
  // 0 the file name is the name, 1 it begins with it, 2 a Name holds it, 3 the file name holds
  // it (or the name holds the file name), 4 a GenericName holds it, 5 each word begins a keyword.
  int match = 0;
  int closeness = 0;
  auto fields() const { return std::tie(shown, own, whole, settings, match, closeness); }
  bool operator<(const AppMatchRank& other) const { return fields() < other.fields(); }
  bool operator==(const AppMatchRank& other) const { return fields() == other.fields(); }
};

// The rank of an entry for a lower-cased name, `file_rank` being how its file name matches it
// (the shortcut ranks 0 to 2, none where it does not); none where nothing of it matches. The
// settings words (setting, preference, config...) count as one word here: "settings" finds
// "LXQt Configuration Center" as it finds "System Settings".
std::optional<AppMatchRank> rank_app_entry(const AppEntryFacts& entry, std::string_view lower_name,
                                           std::optional<int> file_rank);

struct ProcessOutput {
  int exit_code = -1;  // -1 when the process ended by a signal
  std::string standard_output;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // ---- windows --------------------------------------------------------------------------------
  // The window that has the user's focus (the active window), or 0.
  virtual WindowHandle foreground_window() = 0;
  // The topmost top-level window, or 0.
  virtual WindowHandle top_window() = 0;
  // The next window below `window` in Z-order (towards the bottom), or 0 at the end.
  virtual WindowHandle window_below(WindowHandle window) = 0;
  // Shown (not hidden/withdrawn). A minimised window still counts as visible, as the tools expect.
  virtual bool is_visible(WindowHandle window) = 0;
  virtual bool is_minimised(WindowHandle window) = 0;
  // The window's class (WM_CLASS's class part on X11), UTF-8; empty when unknown.
  virtual std::string window_class(WindowHandle window) = 0;
  // The window's title, UTF-8 with invalid sequences replaced by U+FFFD; empty when unknown.
  virtual std::string window_title(WindowHandle window) = 0;
  // The process that owns the window, or 0.
  virtual ProcessId window_process_id(WindowHandle window) = 0;
  // The process the display server says made the window (on X11 the X-Resource client id),
  // which no program can set for its window the way it sets its class or its _NET_WM_PID; 0
  // where the server cannot tell (no such extension, a remote client, some XWayland servers).
  // Whatever names a window's program to the user comes from this process. Default:
  // window_process_id.
  virtual ProcessId window_server_process(WindowHandle window);
  // The full path of the process's executable, or none when it cannot be found (no such process,
  // no access). The file name is the part after the last platform_info::kImagePathSeparator.
  virtual std::optional<std::string> process_image_path(ProcessId pid) = 0;

  // The window that was active when one of our own windows last took the focus (remembered as
  // each of them is brought up: the user's window before the overlay or the main window), or 0
  // when none is known or it is gone. X11 stacking lists are not in the order the user worked
  // in (docks stand above everything, some managers list in mapping order), so the tools take
  // this window for "the window the user was in". Default: none known.
  virtual WindowHandle window_before_ours();
  // Whether the user works in this window: false for docks, panels, desktops, notifications,
  // menus, tooltips, splash screens and windows that keep out of the task bar. Default: all.
  virtual bool is_work_window(WindowHandle window);
  // The desktop's own background window or a dock or panel (on X11 by _NET_WM_WINDOW_TYPE):
  // never an application's window, whatever its title or program. Default: none is.
  virtual bool is_desktop_or_dock(WindowHandle window);
  // The desktop sees only some of the session's windows: on a Wayland session the program's
  // windows are X11 windows (XWayland), and the windows of Wayland programs, the active one
  // among them, are out of its sight. Default: it sees them all.
  virtual bool sees_only_x11_windows();
  // The application of the menu the window's program is: the one whose program the window's
  // process (window_server_process) runs, its class only choosing among the entries of that
  // program; none when the process is unknown or runs no application of the menu. A class the
  // window sets for itself never names its program. Default: none.
  virtual std::optional<DesktopApp> window_app(WindowHandle window);
  // Where the desktop sees only some of the session's windows: the running programs of the menu
  // that have no window in its sight (on a Wayland session, those running as Wayland programs).
  // Default: none.
  virtual std::vector<ProgramOutOfSight> programs_out_of_sight();

  // Restores a minimised window. False when the request could not be made.
  virtual bool restore_window(WindowHandle window) = 0;
  // Hides a window entirely: it is no longer visible (on X11 it also leaves the Z-order walk)
  // until shown again.
  virtual bool hide_window(WindowHandle window) = 0;
  // Where hiding `window` would rearrange the user's windows (a tiling manager gives the room of
  // an unmapped window to its neighbours, and places it anew when it maps again), the area it
  // holds on the screen, its frame included: it stays where it is and a capture leaves that area
  // out instead. None where it can be hidden. Default: none.
  virtual std::optional<ScreenArea> area_kept_in_layout(WindowHandle window);
  virtual bool show_window(WindowHandle window) = 0;
  // Raises the window to the top of the Z-order.
  virtual bool bring_to_top(WindowHandle window) = 0;
  // Makes the window the active one with keyboard focus.
  virtual bool set_foreground(WindowHandle window) = 0;
  // Sends the paste keystroke `window` takes, provided the window still exists and has the
  // keyboard focus, checked as the keys go out: keys sent to whatever window has the focus by
  // then would paste into a window nobody chose. The keystroke is Ctrl down, V down, V up, Ctrl
  // up; a platform whose terminal emulators paste with other keys sends a terminal those, with
  // `text` (the text on the clipboard) also where those keys paste from.
  virtual PasteKeys send_paste(WindowHandle window, std::string_view text) = 0;

  // ---- clipboard ------------------------------------------------------------------------------
  // Read and write with the retry rule: up to kClipboardTries attempts while the clipboard is
  // busy, kClipboardRetryPause apart (pause() between them). `no_text` and `failed` end at once.
  // After the last busy attempt the error is `failed` with the busy attempt's message.
  static constexpr int kClipboardTries = 6;
  static constexpr std::chrono::milliseconds kClipboardRetryPause{5};
  ClipboardResult<std::string> read_clipboard_text();
  ClipboardResult<void> write_clipboard_text(std::string_view text);
  // The backend the two calls above use; never null for a working desktop.
  virtual ClipboardBackend& clipboard() = 0;

  // ---- monitors -------------------------------------------------------------------------------
  virtual Result<std::vector<MonitorInfo>> monitors() = 0;
  virtual Result<RgbaImage> capture_monitor(const MonitorInfo& monitor) = 0;

  // ---- processes ------------------------------------------------------------------------------
  // Starts argv[0] (looked up on PATH) with the given arguments, no shell, detached: it outlives
  // us and leaves no zombie. The error is the system's error text (e.g. "No such file or
  // directory") when the program cannot be started.
  virtual Result<void> spawn_detached(const std::vector<std::string>& argv) = 0;
  // Runs argv[0] (on PATH) with the arguments, no shell, waits for it and collects its standard
  // output (standard error is discarded). Fails only when it cannot be started.
  virtual Result<ProcessOutput> run_process(const std::vector<std::string>& argv) = 0;

  // ---- application launching (the launcher's platform means) ----------------------------------
  // True when a program of that name can be started by start_by_name without the desktop's
  // default handler (an executable file on PATH).
  virtual bool has_program(const std::string& name) = 0;
  // The "start" of a name: a program found on PATH (a name without "/") is started detached with
  // no arguments; an address other than a file's (https://...) is handed to the desktop's
  // default handler (gio open), whose answer is awaited, so an address it cannot open is a
  // failure. Nothing else starts: a file or folder is opened only through file_handler and
  // open_with, so that what starts is what the consent box named. The error is the system's
  // error text, or the handler's, when nothing could be started.
  virtual Result<void> start_by_name(const std::string& name) = 0;
  // The program of this desktop that opens a file or folder that exists: the desktop entry the
  // application menu shows here (OnlyShowIn, NotShowIn) for its type, the user's default first,
  // and the name it goes by ("Mousepad"); none where this desktop has no program for it.
  // Default: none.
  struct FileHandler {
    std::filesystem::path entry;
    std::string name;
  };
  virtual std::optional<FileHandler> file_handler(const std::filesystem::path& file);
  // Opens `file` with the program of the desktop entry `handler` (as file_handler found it) and
  // awaits the launcher's answer. Default: fails.
  virtual Result<void> open_with(const std::filesystem::path& handler,
                                 const std::filesystem::path& file);
  // The command line a desktop entry file runs when it is started, as its Exec key writes it;
  // none where it names none (unreadable, no Exec). Default: none.
  virtual std::optional<std::string> shortcut_command(const std::filesystem::path& shortcut);
  // The folders the shortcut search walks, in order: $XDG_DATA_HOME/applications (default
  // ~/.local/share/applications), then DIR/applications for each of $XDG_DATA_DIRS (default
  // /usr/local/share:/usr/share). Only roots whose variables are set or defaulted; existence is
  // not checked (an unreadable folder is skipped by the walk).
  virtual std::vector<std::filesystem::path> shortcut_roots() = 0;
  // What the shortcut search weighs in the application of that shortcut file (found under
  // shortcut_roots()), or none where the application menu leaves it out whatever the desktop
  // (the user deleted it, it is kept out of the menu, or another file of the same application
  // overrides this one): such a file is no candidate. Default: every file counts, known by its
  // file name alone.
  virtual std::optional<AppEntryFacts> shortcut_facts(const std::filesystem::path& shortcut);
  // Opens a shortcut file (a desktop entry) with the desktop's handler (gio launch FILE) and
  // awaits its answer: an entry whose program cannot start is a failure.
  virtual Result<void> open_shortcut(const std::filesystem::path& shortcut) = 0;
  // The system's application list: the best-ranked shown desktop entry under shortcut_roots()
  // whose Name, GenericName or Keywords hold `lower_name` without regard to case (in English or
  // the user's language), ranked by rank_app_entry, then menu order; or none.
  virtual std::optional<FoundApp> find_start_app(const std::string& lower_name) = 0;
  // Opens the application of that id (as found by find_start_app or app_for_job).
  virtual Result<void> open_start_app(const std::string& app_id) = 0;
  // What the desktop calls the program of a shortcut file ("Mousepad"), or empty. Default: empty.
  virtual std::string shortcut_app_name(const std::filesystem::path& shortcut);
  // The program the user's desktop uses for a job, or none. Default: none.
  virtual std::optional<FoundApp> app_for_job(AppJob job);

  // ---- the user's folders ---------------------------------------------------------------------
  enum class UserFolder { desktop, documents, downloads };
  // The user's folder of that kind where the desktop names it itself (in the user's language, or
  // moved elsewhere), with `home` as the home folder; none where it has no say, and the tools
  // take the home folder's Desktop, Documents or Downloads.
  virtual std::optional<std::filesystem::path> user_folder(UserFolder folder,
                                                           const std::filesystem::path& home);

  // ---- time -----------------------------------------------------------------------------------
  // Every wait of the tools goes through here, so a scripted desktop can record it instead.
  virtual void pause(std::chrono::milliseconds duration);
};

}  // namespace pv
