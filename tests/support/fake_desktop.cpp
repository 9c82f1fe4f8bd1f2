/*
 * Answers desktop queries and carries out desktop actions from plain public fields, so a tool can
 * be tested with no real windows, clipboard or programs. A typical method takes the mutex, appends
 * its call text, then looks up the scripted field or changes it, so later queries see the effect
 * of earlier actions. Window methods mostly go through find(), which makes closed and failing
 * windows look alike. Methods that launch something meet in start(), which keeps the argument list
 * and decides success. Clipboard reads and writes share one attempt counter, so a script can make
 * a given attempt fail.
 */
#include "support/fake_desktop.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace pv::test {

namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char can hold in UTF-8 text.
std::string ascii_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Puts a space before each argument, so the result can be appended straight to a call name:
// {"gio", "open"} gives " gio open", and an empty list leaves the name bare.
std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    out += ' ';
    out += a;
  }
  return out;
}

}  // namespace

// Callers hold mutex_ already. They record before working out the result, so calls that fail are
// listed too.
void FakeDesktop::record(std::string call) {
  calls.push_back(std::move(call));
}

// The pointer leads into `windows`, so it holds only until that vector is reordered or resized.
// Callers hold mutex_ while they use it, and treat null as a failed operation.
FakeWindow* FakeDesktop::find(WindowHandle window) {
  if (window == kNoWindow || failing_windows.count(window)) return nullptr;
  for (auto& w : windows)
    if (w.handle == window) return &w;
  return nullptr;
}

WindowHandle FakeDesktop::foreground_window() {
  std::lock_guard lock(mutex_);
  record("foreground_window");
  return foreground;
}

// Going through find() makes the remembered window vanish once a test removes it from `windows` or
// marks it failing, without before_ours being reset.
WindowHandle FakeDesktop::window_before_ours() {
  std::lock_guard lock(mutex_);
  record("window_before_ours");
  return find(before_ours) ? before_ours : kNoWindow;
}

bool FakeDesktop::is_work_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("is_work_window " + std::to_string(window));
  auto* w = find(window);
  return w && w->work;
}

bool FakeDesktop::is_desktop_or_dock(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("is_desktop_or_dock " + std::to_string(window));
  auto* w = find(window);
  return w && w->desktop_or_dock;
}

// Looks in kept_areas alone, so the window need not be in `windows` to have an area.
std::optional<ScreenArea> FakeDesktop::area_kept_in_layout(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("area_kept_in_layout " + std::to_string(window));
  auto it = kept_areas.find(window);
  if (it == kept_areas.end()) return std::nullopt;
  return it->second;
}

bool FakeDesktop::sees_only_x11_windows() {
  return only_x11;
}

std::optional<DesktopApp> FakeDesktop::window_app(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("window_app " + std::to_string(window));
  auto* w = find(window);
  return w ? w->app : std::nullopt;
}

std::vector<ProgramOutOfSight> FakeDesktop::programs_out_of_sight() {
  std::lock_guard lock(mutex_);
  record("programs_out_of_sight");
  return out_of_sight;
}

// Together with window_below() this lets a caller walk the Z-order from front to back until
// kNoWindow ends it.
WindowHandle FakeDesktop::top_window() {
  std::lock_guard lock(mutex_);
  record("top_window");
  return windows.empty() ? kNoWindow : windows.front().handle;
}

// With handles 1, 2, 3 listed, the window below 2 is 3, and below 3 there is kNoWindow. An
// unlisted handle also gives kNoWindow, so a walk ends early if its current window is removed.
WindowHandle FakeDesktop::window_below(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("window_below " + std::to_string(window));
  if (failing_windows.count(window)) return kNoWindow;
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (windows[i].handle == window)
      return i + 1 < windows.size() ? windows[i + 1].handle : kNoWindow;
  return kNoWindow;
}

bool FakeDesktop::is_visible(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("is_visible " + std::to_string(window));
  auto* w = find(window);
  return w && w->visible;
}

bool FakeDesktop::is_minimised(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("is_minimised " + std::to_string(window));
  auto* w = find(window);
  return w && w->minimised;
}

std::string FakeDesktop::window_class(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("window_class " + std::to_string(window));
  auto* w = find(window);
  return w ? w->window_class : std::string();
}

std::string FakeDesktop::window_title(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("window_title " + std::to_string(window));
  auto* w = find(window);
  return w ? w->title : std::string();
}

ProcessId FakeDesktop::window_process_id(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("window_process_id " + std::to_string(window));
  auto* w = find(window);
  return w ? w->pid : 0;
}

// A server_pid that is set wins even when it is 0; only an empty one falls back to pid. That lets
// a test tell "unknown to the server" from "same as the window's own process".
ProcessId FakeDesktop::window_server_process(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("window_server_process " + std::to_string(window));
  auto* w = find(window);
  return w ? w->server_pid.value_or(w->pid) : 0;
}

// Process 0 has no path even if `images` holds an entry for it, which matches window_process_id()
// giving 0 for a window that is not found.
std::optional<std::string> FakeDesktop::process_image_path(ProcessId pid) {
  std::lock_guard lock(mutex_);
  record("process_image_path " + std::to_string(pid));
  auto it = images.find(pid);
  if (pid == 0 || it == images.end()) return std::nullopt;
  return it->second;
}

// Also makes a hidden window visible, whereas show_window() leaves the minimised flag as it is.
bool FakeDesktop::restore_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("restore_window " + std::to_string(window));
  auto* w = find(window);
  if (!w) return false;
  w->minimised = false;
  w->visible = true;
  return true;
}

bool FakeDesktop::hide_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("hide_window " + std::to_string(window));
  auto* w = find(window);
  if (!w) return false;
  w->visible = false;
  return true;
}

bool FakeDesktop::show_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("show_window " + std::to_string(window));
  auto* w = find(window);
  if (!w) return false;
  w->visible = true;
  return true;
}

// Changes the Z-order but not `foreground`; set_foreground() does the reverse. A test can
// therefore check the two steps separately.
bool FakeDesktop::bring_to_top(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("bring_to_top " + std::to_string(window));
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const FakeWindow& w) { return w.handle == window; });
  if (it == windows.end() || failing_windows.count(window)) return false;
  // Moves one element to the front and keeps the order of the others: bringing 3 up in 1, 2, 3
  // gives 3, 1, 2. Pointers from find() may then refer to another window.
  std::rotate(windows.begin(), it, it + 1);
  return true;
}

bool FakeDesktop::set_foreground(WindowHandle window) {
  std::lock_guard lock(mutex_);
  record("set_foreground " + std::to_string(window));
  if (!find(window)) return false;
  foreground = window;
  return true;
}

// Refuses unless the target is both in the foreground and found, and then adds nothing to
// `pastes`. On success it stores the real clipboard text beside the text the caller passed, so a
// test can compare them.
PasteKeys FakeDesktop::send_paste(WindowHandle window, std::string_view text) {
  std::lock_guard lock(mutex_);
  record("send_paste " + std::to_string(window));
  if (window != foreground || !find(window)) return PasteKeys::not_foreground;
  pastes.push_back({foreground, clipboard_text.value_or(""), std::string(text)});
  return PasteKeys::sent;
}

// The attempt is counted before any check, so a busy failure uses up its number: with busy_tries
// {1, 2} the third attempt gets through. Busy is tested first and so hides a scripted read_failure
// on that attempt.
ClipboardResult<std::string> FakeDesktop::try_read_text() {
  std::lock_guard lock(mutex_);
  record("clipboard_read");
  ++clipboard_tries;
  if (busy_tries.count(clipboard_tries))
    return tl::unexpected(ClipboardError{ClipboardErrorKind::busy, "clipboard busy"});
  if (read_failure)
    return tl::unexpected(ClipboardError{ClipboardErrorKind::failed, *read_failure});
  if (!clipboard_text)
    return tl::unexpected(ClipboardError{ClipboardErrorKind::no_text, "no text on the clipboard"});
  return *clipboard_text;
}

// A failed attempt leaves the old clipboard text in place. Because reads count too,
// fail_writes_from_try = 3 lets one read and one write pass and refuses a write that comes third.
ClipboardResult<void> FakeDesktop::try_write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  record("clipboard_write " + std::string(text));
  ++clipboard_tries;
  if (busy_tries.count(clipboard_tries))
    return tl::unexpected(ClipboardError{ClipboardErrorKind::busy, "clipboard busy"});
  if (write_failure)
    return tl::unexpected(ClipboardError{ClipboardErrorKind::failed, *write_failure});
  if (fail_writes_from_try > 0 && clipboard_tries >= fail_writes_from_try)
    return tl::unexpected(ClipboardError{ClipboardErrorKind::failed, "write refused"});
  clipboard_text = std::string(text);
  return {};
}

Result<std::vector<MonitorInfo>> FakeDesktop::monitors() {
  std::lock_guard lock(mutex_);
  record("monitors");
  if (monitors_failure) {
    // Copied first because the reset below may destroy the stored text, and the last scripted
    // failure still has to report it.
    std::string text = *monitors_failure;
    // With 2 failures left, the first call leaves 1, the second reaches 0 and clears the failure,
    // and the third gives the list. Starting from 0 nothing is counted down, so the failure stays.
    if (monitors_failures_left > 0 && --monitors_failures_left == 0) monitors_failure.reset();
    return fail(std::move(text));
  }
  return monitor_list;
}

Result<RgbaImage> FakeDesktop::capture_monitor(const MonitorInfo& monitor) {
  std::lock_guard lock(mutex_);
  record("capture_monitor " + monitor.name);
  auto it = captures.find(monitor.name);
  if (it == captures.end()) return fail(capture_failure);
  return it->second;
}

// Expects mutex_ to be held. The arguments are kept before the check, so `spawned` also shows
// launches that were refused; `what` is the key looked up in `unstartable`.
Result<void> FakeDesktop::start(const std::string& what, std::vector<std::string> argv) {
  spawned.push_back(std::move(argv));
  if (unstartable.count(what)) return fail(start_failure);
  return {};
}

Result<void> FakeDesktop::spawn_detached(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  record("spawn_detached" + joined(argv));
  return start(argv.empty() ? std::string() : argv.front(), argv);
}

// A refused start returns before `outputs` is consulted. A program without a scripted output
// succeeds with 0 and empty text.
Result<ProcessOutput> FakeDesktop::run_process(const std::vector<std::string>& argv) {
  std::lock_guard lock(mutex_);
  record("run_process" + joined(argv));
  const std::string program = argv.empty() ? std::string() : argv.front();
  if (auto started = start(program, argv); !started) return fail(started.error());
  auto it = outputs.find(program);
  return it == outputs.end() ? ProcessOutput{0, ""} : it->second;
}

// Adds nothing to `calls`, so tests that compare the whole list need not expect this query.
bool FakeDesktop::has_program(const std::string& name) {
  std::lock_guard lock(mutex_);
  return missing_programs.count(name) == 0;
}

Result<void> FakeDesktop::start_by_name(const std::string& name) {
  std::lock_guard lock(mutex_);
  record("start_by_name " + name);
  return start(name, {name});
}

std::vector<std::filesystem::path> FakeDesktop::shortcut_roots() {
  std::lock_guard lock(mutex_);
  record("shortcut_roots");
  return roots;
}

Result<void> FakeDesktop::open_shortcut(const std::filesystem::path& shortcut) {
  std::lock_guard lock(mutex_);
  record("open_shortcut " + shortcut.string());
  return start(shortcut.string(), {shortcut.string()});
}

std::optional<Desktop::FileHandler> FakeDesktop::file_handler(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  record("file_handler " + file.string());
  std::error_code ec;
  // A real check on disk, so a folder must exist to get the "/" key. The error code form keeps a
  // missing path from throwing; such a path is looked up by its extension.
  const std::string key = std::filesystem::is_directory(file, ec) ? "/" : file.extension().string();
  const auto it = file_handlers.find(key);
  if (it == file_handlers.end()) return std::nullopt;
  return it->second;
}

Result<void> FakeDesktop::open_with(const std::filesystem::path& handler,
                                    const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  record("open_with " + handler.string() + " " + file.string());
  return start(handler.string(), {handler.string(), file.string()});
}

// Reads a real file that the test has to create. A line "Exec=gedit %U" gives "gedit %U", 5 being
// the length of the prefix; a file that cannot be opened gives none.
std::optional<std::string> FakeDesktop::shortcut_command(const std::filesystem::path& shortcut) {
  std::lock_guard lock(mutex_);
  record("shortcut_command " + shortcut.string());
  std::ifstream in(shortcut);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Exec=")) return line.substr(5);
  return std::nullopt;
}

// Matches part of a name without regard to ASCII case, and the first entry in the list wins:
// "calc" finds "Calculator". An empty name matches the first entry.
std::optional<FoundApp> FakeDesktop::find_start_app(const std::string& lower_name) {
  std::lock_guard lock(mutex_);
  record("find_start_app " + lower_name);
  for (const auto& app : start_apps)
    if (ascii_lower(app.name).find(ascii_lower(lower_name)) != std::string::npos)
      return FoundApp{.id = app.id, .program = {}, .name = app.name};
  return std::nullopt;
}

std::optional<FoundApp> FakeDesktop::app_for_job(AppJob job) {
  std::lock_guard lock(mutex_);
  record("app_for_job " + std::to_string(static_cast<int>(job)));
  const auto it = job_apps.find(job);
  if (it == job_apps.end()) return std::nullopt;
  return it->second;
}

Result<void> FakeDesktop::open_start_app(const std::string& app_id) {
  std::lock_guard lock(mutex_);
  record("open_start_app " + app_id);
  return start(app_id, {app_id});
}

// Calls on_pause with mutex_ still held. The mutex is recursive, so the callback may call this
// object again on the same thread, while other threads wait until it returns.
void FakeDesktop::pause(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  record("pause " + std::to_string(duration.count()));
  pauses.push_back(duration);
  if (on_pause) on_pause(duration);
}

}  // namespace pv::test
