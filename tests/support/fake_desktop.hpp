#pragma once
// A scripted Desktop for unit tests of the tools: windows in a Z-order list, processes, a
// clipboard whose attempts can be made to fail, monitors, child processes and application
// entries. Every call is recorded in `calls` (in order) as its name and its arguments, handles in
// decimal ("window_below 2", "pause 300", "spawn_detached gio open x"); pauses are not slept.
//
//   FakeDesktop d;
//   d.windows = {{.handle = 1, .title = "PimVorra", .pid = 10}, {.handle = 2, .title = "Editor"}};
//   d.foreground = 1;
//   d.images[10] = "/opt/pimvorra/pimvorra";
//   ... run the tool ...
//   EXPECT_THAT(d.calls, Contains("set_foreground 2"));
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/desktop.hpp"

namespace pv::test {

struct FakeWindow {
  WindowHandle handle = kNoWindow;
  std::string title;
  std::string window_class;
  ProcessId pid = 0;
  bool visible = true;
  bool minimised = false;
  bool work = true;               // false: a dock, panel, menu... (is_work_window)
  bool desktop_or_dock = false;   // is_desktop_or_dock()
  std::optional<DesktopApp> app;  // window_app()
  // window_server_process(): none is `pid`; 0 where the display server cannot tell.
  std::optional<ProcessId> server_pid;
};

struct FakePaste {
  WindowHandle window;  // the foreground window when the paste keys were sent
  std::string text;     // the clipboard text at that moment ("" when it held none)
  std::string given;    // the text the paste was told is on the clipboard
};

struct FakeStartApp {
  std::string id;    // e.g. "org.gnome.Calculator.desktop"
  std::string name;  // the entry's Name
};

class FakeDesktop : public Desktop, public ClipboardBackend {
 public:
  // ---- script (set before the call under test; read afterwards) ----
  std::vector<FakeWindow> windows;  // Z-order, topmost first
  WindowHandle foreground = kNoWindow;
  WindowHandle before_ours = kNoWindow;         // window_before_ours() while that window is listed
  bool only_x11 = false;                        // sees_only_x11_windows()
  std::vector<ProgramOutOfSight> out_of_sight;  // programs_out_of_sight()
  std::map<WindowHandle, ScreenArea> kept_areas;  // area_kept_in_layout()
  std::map<ProcessId, std::string> images;        // process id -> executable path
  std::set<WindowHandle> failing_windows;         // every operation on these fails (false / 0 / "")

  std::optional<std::string> clipboard_text;  // none: no text on the clipboard
  std::set<int> busy_tries;                   // attempt numbers (1-based, reads and writes
                                              // counted together) that fail as busy
  std::optional<std::string> read_failure;    // every read fails with `failed` and this text
  std::optional<std::string> write_failure;   // every write fails with `failed` and this text
  // Writes from this attempt number on fail (with `failed`, "write refused"); 0 = never.
  int fail_writes_from_try = 0;
  int clipboard_tries = 0;  // attempts made so far

  std::vector<MonitorInfo> monitor_list;
  std::optional<std::string> monitors_failure;
  int monitors_failures_left = 0;  // the next N calls fail with monitors_failure (0 = every call
                                   // when monitors_failure is set)
  std::map<std::string, RgbaImage> captures;  // by monitor name; missing: capture fails
  std::string capture_failure = "capture failed";

  std::set<std::string> unstartable;       // programs/names/paths/ids whose start fails
  std::set<std::string> missing_programs;  // has_program() is false for these, true otherwise
  std::string start_failure = "No such file or directory";
  std::map<std::string, ProcessOutput> outputs;  // run_process results by program
  std::vector<std::filesystem::path> roots;      // shortcut_roots()
  std::vector<FakeStartApp> start_apps;          // the application list, in order
  std::map<AppJob, FoundApp> job_apps;           // app_for_job()
  // file_handler(): by the file's extension (".txt"), "/" for a folder; none for the others.
  std::map<std::string, FileHandler> file_handlers;
  // Runs at every pause, after it is recorded (a window that closes while the tool waits).
  std::function<void(std::chrono::milliseconds)> on_pause;

  // ---- record ----
  std::vector<std::string> calls;
  std::vector<FakePaste> pastes;
  std::vector<std::vector<std::string>> spawned;  // spawn_detached and run_process argv
  std::vector<std::chrono::milliseconds> pauses;

  // ---- Desktop ----
  WindowHandle foreground_window() override;
  WindowHandle window_before_ours() override;
  bool is_work_window(WindowHandle window) override;
  bool is_desktop_or_dock(WindowHandle window) override;
  bool sees_only_x11_windows() override;
  std::optional<DesktopApp> window_app(WindowHandle window) override;
  std::vector<ProgramOutOfSight> programs_out_of_sight() override;
  WindowHandle top_window() override;
  WindowHandle window_below(WindowHandle window) override;
  bool is_visible(WindowHandle window) override;
  bool is_minimised(WindowHandle window) override;
  std::string window_class(WindowHandle window) override;
  std::string window_title(WindowHandle window) override;
  ProcessId window_process_id(WindowHandle window) override;
  ProcessId window_server_process(WindowHandle window) override;
  std::optional<std::string> process_image_path(ProcessId pid) override;
  bool restore_window(WindowHandle window) override;
  bool hide_window(WindowHandle window) override;
  std::optional<ScreenArea> area_kept_in_layout(WindowHandle window) override;
  bool show_window(WindowHandle window) override;
  bool bring_to_top(WindowHandle window) override;
  bool set_foreground(WindowHandle window) override;
  PasteKeys send_paste(WindowHandle window, std::string_view text) override;
  ClipboardBackend& clipboard() override { return *this; }
  Result<std::vector<MonitorInfo>> monitors() override;
  Result<RgbaImage> capture_monitor(const MonitorInfo& monitor) override;
  Result<void> spawn_detached(const std::vector<std::string>& argv) override;
  Result<ProcessOutput> run_process(const std::vector<std::string>& argv) override;
  bool has_program(const std::string& name) override;
  Result<void> start_by_name(const std::string& name) override;
  std::vector<std::filesystem::path> shortcut_roots() override;
  Result<void> open_shortcut(const std::filesystem::path& shortcut) override;
  std::optional<FileHandler> file_handler(const std::filesystem::path& file) override;
  Result<void> open_with(const std::filesystem::path& handler,
                         const std::filesystem::path& file) override;
  // The first "Exec=" line of the file, as the real desktop reads its Exec key.
  std::optional<std::string> shortcut_command(const std::filesystem::path& shortcut) override;
  std::optional<FoundApp> find_start_app(const std::string& lower_name) override;
  std::optional<FoundApp> app_for_job(AppJob job) override;
  Result<void> open_start_app(const std::string& app_id) override;
  void pause(std::chrono::milliseconds duration) override;

  // ---- ClipboardBackend (one attempt each) ----
  ClipboardResult<std::string> try_read_text() override;
  ClipboardResult<void> try_write_text(std::string_view text) override;

  // The window record of a handle, or null.
  FakeWindow* find(WindowHandle window);

 private:
  void record(std::string call);
  Result<void> start(const std::string& what, std::vector<std::string> argv);
  std::recursive_mutex mutex_;
};

}  // namespace pv::test
