#include "platform/linux/gtk/program.hpp"

#include <glib-unix.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "framework/app.hpp"
#include "lib/app_windows.hpp"
#include "lib/startup.hpp"
#include "platform/linux/gtk/gtk_shell.hpp"
#include "platform/linux/posix/single_instance.hpp"

namespace pv::gtk {
namespace {

// How long a second start waits for the running copy to show itself: a copy that is still
// starting answers once its main loop runs.
constexpr std::chrono::seconds kHandOverWait{60};

struct Claim {
  std::unique_ptr<posix::InstanceHold> hold;  // this is the running copy
  bool handed_over = false;
  bool no_answer = false;
};

// Before anything is opened: the log, the data folder and the settings are the running copy's.
Claim claim_single_copy(posix::InstanceAsk ask) {
  Claim claim;
  const char* display = std::getenv("DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto data_dir = default_data_dir();
  // Without a display or a data folder the start fails on its own, and says why.
  if (display == nullptr || display[0] == '\0' || !data_dir) return claim;
  // The program still runs when the check cannot be made; only the check is missing then.
  const auto cannot_look = [](const std::string& why) {
    std::fprintf(stderr, "PimVorra: cannot look for a running copy (%s); starting anyway\n",
                 why.c_str());
    return Claim{};
  };
  auto key = posix::instance_key(display, *data_dir, runtime ? runtime : "");
  if (!key) return cannot_look(key.error());
  auto claimed = posix::claim_instance(*key, kHandOverWait, ask);
  if (!claimed) return cannot_look(claimed.error());
  if (auto* hold = std::get_if<std::unique_ptr<posix::InstanceHold>>(&*claimed)) {
    claim.hold = std::move(*hold);
  } else if (std::holds_alternative<posix::HandedOver>(*claimed)) {
    claim.handed_over = true;
  } else {
    claim.no_answer = true;
  }
  return claim;
}

struct LaterStarts {
  App* app = nullptr;
  int listen_fd = -1;
  guint source = 0;
};

// A connection whose request has not fully arrived yet.
struct PendingRequest {
  App* app;
  posix::InstanceRequest request;
};

// Acts on a complete request; false while more is to come.
bool serve(App& app, posix::InstanceRequest& request) {
  auto read = request.read_available();
  if (!read.done) return false;
  if (!read.ask) return true;
  if (*read.ask == posix::InstanceAsk::Toggle) {
    toggle_overlay(app);
  } else {
    show_overlay_for_another_start(app);
  }
  request.answer(*read.ask);
  return true;
}

gboolean on_later_start(gint, GIOCondition, gpointer data) {
  auto* starts = static_cast<LaterStarts*>(data);
  for (;;) {
    const int fd = accept4(starts->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    auto* pending = new PendingRequest{starts->app, posix::InstanceRequest(fd)};
    // The request is a few bytes sent right after connecting; it is almost always here already.
    if (serve(*pending->app, pending->request)) {
      delete pending;
      continue;
    }
    g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
          auto* p = static_cast<PendingRequest*>(data);
          return serve(*p->app, p->request) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        pending, [](gpointer data) { delete static_cast<PendingRequest*>(data); });
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

ProgramArgs read_program_args(int argc, const char* const* argv) {
  ProgramArgs args;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--toggle") args.toggle = true;
  }
  return args;
}

int run_program(const AssetTable& assets, const ProgramArgs& args,
                std::function<void(GtkShell&)> on_started, std::function<void(App&)> on_app_made) {
  Claim claim =
      claim_single_copy(args.toggle ? posix::InstanceAsk::Toggle : posix::InstanceAsk::Show);
  if (claim.handed_over) return 0;
  if (claim.no_answer) {
    std::fputs("PimVorra is already running but did not answer; not starting a second copy\n",
               stderr);
    return 1;
  }
  LaterStarts later;
  GtkShell shell(assets);
  shell.on_started = [&](GtkShell& started) {
    // Served from the main loop once set-up is done, so the overlay is there to show.
    if (claim.hold) {
      later.app = &started.app();
      later.listen_fd = claim.hold->listen_fd();
      later.source = g_unix_fd_add(later.listen_fd, G_IO_IN, on_later_start, &later);
    }
    if (on_started) on_started(started);
  };
  shell.on_app_made = std::move(on_app_made);
  const int status = run(shell, assets);
  if (later.source != 0) g_source_remove(later.source);
  return status;
}

}  // namespace pv::gtk
