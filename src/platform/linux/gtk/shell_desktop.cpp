#include "platform/linux/gtk/shell_desktop.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "platform/linux/posix/desktop_session.hpp"
#include "platform/linux/services/grim_screenshot.hpp"
#include "platform/linux/services/portal_screenshot.hpp"

namespace pv::gtk {
namespace {

// Longer than any main-loop turn of a working program; a tool is held no longer than this.
constexpr std::chrono::milliseconds kMainLoopWait{2000};

struct Job {
  std::function<bool()> work;
  std::promise<bool> done;
};

gboolean run_job(gpointer data) {
  auto* job = static_cast<Job*>(data);
  job->done.set_value(job->work());
  return G_SOURCE_REMOVE;
}

}  // namespace

struct ShellWindows::State {
  std::mutex mutex;
  bool closed = false;  // under mutex
  // Fixed at construction; read from any thread, the windows used on the main thread only.
  std::map<WindowHandle, std::weak_ptr<PageWindow>> windows;

  // Runs `work` with the page of `window` on the main thread; none when it is not ours.
  std::optional<bool> on_window(WindowHandle window, std::function<bool(PageWindow&)> work) {
    auto it = windows.find(window);
    if (it == windows.end()) return std::nullopt;
    return on_main_loop([weak = it->second, work = std::move(work)] {
      auto page = weak.lock();
      return page ? work(*page) : false;
    });
  }

  // Runs `work` on the main thread and waits for it with the bound; false when it could not.
  bool on_main_loop(std::function<bool()> work) {
    GMainContext* context = g_main_context_default();
    if (g_main_context_is_owner(context)) return work();
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
    }
    auto* job = new Job{std::move(work), {}};
    std::future<bool> done = job->done.get_future();
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_job, job,
                               [](gpointer data) { delete static_cast<Job*>(data); });
    if (done.wait_for(kMainLoopWait) != std::future_status::ready) return false;
    try {
      return done.get();
    } catch (const std::future_error&) {
      return false;  // dropped unrun
    }
  }
};

ShellWindows::ShellWindows(const std::vector<std::shared_ptr<PageWindow>>& windows)
    : state_(std::make_shared<State>()) {
  for (const auto& window : windows) {
    if (auto xid = window->x_window()) state_->windows[xid] = window;
  }
}

ShellWindows::~ShellWindows() = default;

std::vector<std::shared_ptr<PageWindow>> ShellWindows::pages() const {
  std::vector<std::shared_ptr<PageWindow>> out;
  for (const auto& [xid, weak] : state_->windows)
    if (auto page = weak.lock()) out.push_back(std::move(page));
  return out;
}

void ShellWindows::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

bool ShellWindows::owns(WindowHandle window) const {
  return state_->windows.count(window) != 0;
}

std::optional<bool> ShellWindows::hide(WindowHandle window) {
  return state_->on_window(window, [](PageWindow& page) { return page.hide().has_value(); });
}

std::optional<bool> ShellWindows::show(WindowHandle window) {
  return state_->on_window(window, [](PageWindow& page) {
    const bool shown = page.show().has_value();
    // Out to the server now: the desktop waits for the window manager to map it.
    gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(page.gtk_window())));
    return shown;
  });
}

std::optional<bool> ShellWindows::focus(WindowHandle window) {
  return state_->on_window(window,
                           [](PageWindow& page) { return page.take_focus_back().has_value(); });
}

Result<std::shared_ptr<X11Desktop>> open_shell_desktop(
    const std::shared_ptr<ShellWindows>& windows) {
  GdkDisplay* display = gdk_display_get_default();
  auto desktop = X11Desktop::open(display != nullptr ? gdk_display_get_name(display) : nullptr);
  if (!desktop) return desktop;
  (*desktop)->set_own_windows(windows);
  // Each of our windows notes the user's window as it takes the focus, whatever brings it up.
  std::weak_ptr<X11Desktop> weak = *desktop;
  for (const auto& page : windows ? windows->pages() : std::vector<std::shared_ptr<PageWindow>>{}) {
    page->before_taking_focus = [weak] {
      if (auto d = weak.lock()) d->remember_window_before_ours();
    };
  }
  // The X server of a Wayland session pictures XWayland's windows only: the desktop's own
  // screenshot service takes the picture, or the capture fails (never a black picture). On a
  // wlroots compositor that is grim through a pipe, as its portal would leave the picture in a
  // file every local user can read.
  if ((*desktop)->sees_only_x11_windows()) {
    const bool wlroots = wlroots_desktop(posix::current_desktops());
    (*desktop)->set_capture_source([weak,
                                    wlroots](const MonitorInfo& monitor) -> Result<RgbaImage> {
      auto self = weak.lock();
      auto listed = self ? self->monitors() : Result<std::vector<MonitorInfo>>(fail("gone"));
      const auto monitors = listed ? *listed : std::vector<MonitorInfo>{monitor};
      return wlroots ? grim_screenshot(monitor, monitors) : portal_screenshot(monitor, monitors);
    });
  }
  return desktop;
}

}  // namespace pv::gtk
