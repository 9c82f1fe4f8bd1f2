#pragma once
// The tools' desktop operations on an X11 session: windows through EWMH (checked to come from a
// running window manager), keys through XTest, monitors through XRandR, the process of a
// window through X-Resource (the server's word over _NET_WM_PID), the clipboard through a
// selection owner of our own (replaceable, e.g. by the GTK clipboard), child processes through
// posix_spawn. No Xlib type appears here, so callers need no X11 headers.
//
// Open it after the GUI toolkit has opened its own display: X errors of connections that are
// not ours are passed on to the handler that was installed before.
#include <functional>
#include <memory>
#include <optional>

#include "framework/desktop.hpp"
#include "platform/linux/x11/x11_clipboard.hpp"

namespace pv {

// The program's own top-level windows as the GUI toolkit keeps them: hiding or showing one of
// them behind the toolkit's back leaves it with a wrong idea of the window (its focus, its
// stacking and taskbar hints), so the desktop hands those windows to the toolkit.
class OwnWindows {
 public:
  virtual ~OwnWindows() = default;
  virtual bool owns(WindowHandle window) const = 0;
  // None when `window` is not one of ours; else whether it was hidden (shown, given the focus).
  virtual std::optional<bool> hide(WindowHandle window) = 0;
  virtual std::optional<bool> show(WindowHandle window) = 0;
  virtual std::optional<bool> focus(WindowHandle window) = 0;
};

class X11Desktop : public Desktop {
 public:
  // Connects to `display_name` (null: $DISPLAY). Fails when the display cannot be opened.
  static Result<std::shared_ptr<X11Desktop>> open(const char* display_name = nullptr);
  ~X11Desktop() override;

  // Where capture_monitor takes the picture from instead of the X server (a desktop's screenshot
  // service: under a Wayland session the X server holds only XWayland's windows). Set before the
  // desktop is handed out; empty restores the X server.
  using CaptureSource = std::function<Result<RgbaImage>(const MonitorInfo&)>;
  void set_capture_source(CaptureSource source);

  // Replaces the clipboard backend (null restores our own selection owner). Backends that were
  // replaced are kept alive until the desktop ends, so a call in flight stays valid.
  void set_clipboard_backend(std::shared_ptr<ClipboardBackend> backend);

  // Offers the text we hold on the clipboard to the desktop's clipboard manager and waits for
  // its answer (a bounded wait): the program calls it as it ends, so the text outlives it.
  x11::X11Clipboard::HandOver hand_over_clipboard();

  // Hands hide_window and show_window of the program's own windows to `windows` (null: none).
  void set_own_windows(std::shared_ptr<OwnWindows> windows);

  // A window manager runs: _NET_SUPPORTING_WM_CHECK on the root names a live window whose own
  // _NET_SUPPORTING_WM_CHECK names itself. Without one the root's EWMH properties are ignored
  // (they may be stale) and the window tree itself is used.
  bool window_manager_running();

  // Notes the active window as one of our windows is about to take the focus (main thread or
  // any): the window before ours, unless the active one is ours already (then the one noted
  // before stays). An unset _NET_ACTIVE_WINDOW notes "none known".
  void remember_window_before_ours();
  WindowHandle window_before_ours() override;
  // By _NET_WM_WINDOW_TYPE (dock, desktop, notification, menus, tooltip, splash) and
  // _NET_WM_STATE_SKIP_TASKBAR.
  bool is_work_window(WindowHandle window) override;
  // _NET_WM_WINDOW_TYPE_DESKTOP or _NET_WM_WINDOW_TYPE_DOCK.
  bool is_desktop_or_dock(WindowHandle window) override;
  // A Wayland session (posix::in_wayland_session) when opened.
  bool sees_only_x11_windows() override;
  // By the window's X-Resource process and its executable (/proc/PID/exe), against the menu's
  // applications and the session's D-Bus services (the XDG application folders and the service
  // folders beside them, read again when one of them changes).
  std::optional<DesktopApp> window_app(WindowHandle window) override;
  // On a Wayland session: the running programs of this user whose executable is an application
  // of the menu and which own no X11 window.
  std::vector<ProgramOutOfSight> programs_out_of_sight() override;

  WindowHandle foreground_window() override;
  WindowHandle top_window() override;
  WindowHandle window_below(WindowHandle window) override;
  bool is_visible(WindowHandle window) override;
  bool is_minimised(WindowHandle window) override;
  std::string window_class(WindowHandle window) override;
  std::string window_title(WindowHandle window) override;
  // The X-Resource client's process, then the window's _NET_WM_PID.
  ProcessId window_process_id(WindowHandle window) override;
  // The X-Resource client's process alone.
  ProcessId window_server_process(WindowHandle window) override;
  std::optional<std::string> process_image_path(ProcessId pid) override;
  bool restore_window(WindowHandle window) override;
  // Only this program's own windows are hidden (the toolkit's, or those that carry our process
  // id), and only those on the screen now: another program's window, a minimised one or one on
  // another workspace is left as it is (false). The windows hidden together come back together
  // once the last of them is shown: bottom first, each where it was and in its place in the
  // stacking order, and the window that had the focus before the first was hidden gets it back
  // last.
  bool hide_window(WindowHandle window) override;
  // Under i3 (known by the name on its check window) a tiled window of ours, its frame's area; a
  // floating one (I3_FLOATING_WINDOW) is hidden as on other managers.
  std::optional<ScreenArea> area_kept_in_layout(WindowHandle window) override;
  bool show_window(WindowHandle window) override;
  bool bring_to_top(WindowHandle window) override;
  bool set_foreground(WindowHandle window) override;
  PasteKeys send_paste(WindowHandle window, std::string_view text) override;
  ClipboardBackend& clipboard() override;
  Result<std::vector<MonitorInfo>> monitors() override;
  Result<RgbaImage> capture_monitor(const MonitorInfo& monitor) override;
  Result<void> spawn_detached(const std::vector<std::string>& argv) override;
  Result<ProcessOutput> run_process(const std::vector<std::string>& argv) override;
  bool has_program(const std::string& name) override;
  Result<void> start_by_name(const std::string& name) override;
  std::optional<FileHandler> file_handler(const std::filesystem::path& file) override;
  Result<void> open_with(const std::filesystem::path& handler,
                         const std::filesystem::path& file) override;
  std::optional<std::string> shortcut_command(const std::filesystem::path& shortcut) override;
  std::vector<std::filesystem::path> shortcut_roots() override;
  // As the XDG menu: the first entry of its id, not Hidden, not NoDisplay, an application.
  std::optional<AppEntryFacts> shortcut_facts(const std::filesystem::path& shortcut) override;
  Result<void> open_shortcut(const std::filesystem::path& shortcut) override;
  std::optional<FoundApp> find_start_app(const std::string& lower_name) override;
  Result<void> open_start_app(const std::string& app_id) override;
  std::string shortcut_app_name(const std::filesystem::path& shortcut) override;
  std::optional<FoundApp> app_for_job(AppJob job) override;
  // The XDG user directories (user-dirs.dirs, the XDG_*_DIR variables).
  std::optional<std::filesystem::path> user_folder(UserFolder folder,
                                                   const std::filesystem::path& home) override;

  struct Impl;

 private:
  explicit X11Desktop(std::unique_ptr<Impl> impl);
  std::shared_ptr<OwnWindows> own_windows();
  // Brings back every window of the hiding that has ended (see hide_window).
  void bring_back_hidden();
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv
