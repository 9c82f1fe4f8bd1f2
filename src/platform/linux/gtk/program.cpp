#include "platform/linux/gtk/program.hpp"

#include <glib-unix.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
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

// Before anything is opened: the log and the settings are the running copy's. Without a runtime
// folder the lock goes into the data folder, where no other user can have made it first.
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

// Later starts whose request has not fully arrived yet hold a descriptor each: at most
// kMaxWaitingStarts of them at a time (a new one ends the oldest) and each for at most
// kRequestWaitMs. A start sends its request right after connecting, so only a connection that
// never speaks waits; a thousand of those had taken every descriptor of the program.
constexpr std::size_t kMaxWaitingStarts = 8;
constexpr guint kRequestWaitMs = 2000;
// While accept finds no descriptor free and no waiting start to end, the listener pauses.
constexpr guint kAcceptPauseMs = 250;

struct LaterStarts;

// A connection whose request has not fully arrived yet.
struct PendingRequest {
  LaterStarts* starts;
  posix::InstanceRequest request;
  guint watch = 0;
  guint timer = 0;
};

struct LaterStarts {
  App* app = nullptr;
  int listen_fd = -1;
  guint source = 0;                                    // the listener's, while it listens
  guint pause = 0;                                     // the timer that ends a pause
  std::list<std::unique_ptr<PendingRequest>> waiting;  // oldest first
};

// Closes a waiting connection and removes its sources.
void drop(LaterStarts& starts, PendingRequest* pending) {
  if (pending->watch != 0) g_source_remove(pending->watch);
  if (pending->timer != 0) g_source_remove(pending->timer);
  starts.waiting.remove_if([&](const auto& p) { return p.get() == pending; });
}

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

gboolean on_request(gint, GIOCondition, gpointer data) {
  auto* pending = static_cast<PendingRequest*>(data);
  if (!serve(*pending->starts->app, pending->request)) return G_SOURCE_CONTINUE;
  pending->watch = 0;  // ends with this return
  drop(*pending->starts, pending);
  return G_SOURCE_REMOVE;
}

gboolean on_request_timeout(gpointer data) {
  auto* pending = static_cast<PendingRequest*>(data);
  pending->timer = 0;
  drop(*pending->starts, pending);
  return G_SOURCE_REMOVE;
}

gboolean on_later_start(gint, GIOCondition, gpointer data);

gboolean resume_listening(gpointer data) {
  auto* starts = static_cast<LaterStarts*>(data);
  starts->pause = 0;
  starts->source = g_unix_fd_add(starts->listen_fd, G_IO_IN, on_later_start, starts);
  return G_SOURCE_REMOVE;
}

gboolean on_later_start(gint, GIOCondition, gpointer data) {
  auto* starts = static_cast<LaterStarts*>(data);
  for (;;) {
    const int fd = accept4(starts->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) break;
      // No descriptor: a start that has not spoken gives its own back. With none of those, the
      // listener pauses; its source would otherwise fire again at once, for as long as the
      // descriptors are short.
      if (!starts->waiting.empty()) {
        drop(*starts, starts->waiting.front().get());
        continue;
      }
      starts->source = 0;
      starts->pause = g_timeout_add(kAcceptPauseMs, resume_listening, starts);
      return G_SOURCE_REMOVE;
    }
    std::unique_ptr<PendingRequest> pending(new PendingRequest{starts, posix::InstanceRequest(fd)});
    // The request is a few bytes sent right after connecting; it is almost always here already.
    if (serve(*starts->app, pending->request)) continue;
    if (starts->waiting.size() >= kMaxWaitingStarts) drop(*starts, starts->waiting.front().get());
    PendingRequest* p = pending.get();
    p->watch =
        g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_request, p);
    p->timer = g_timeout_add(kRequestWaitMs, on_request_timeout, p);
    starts->waiting.push_back(std::move(pending));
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
    if (claim.hold && claim.hold->listen_fd() >= 0) {
      later.app = &started.app();
      later.listen_fd = claim.hold->listen_fd();
      later.source = g_unix_fd_add(later.listen_fd, G_IO_IN, on_later_start, &later);
    }
    if (on_started) on_started(started);
  };
  shell.on_app_made = std::move(on_app_made);
  const int status = run(shell, assets);
  if (later.source != 0) g_source_remove(later.source);
  if (later.pause != 0) g_source_remove(later.pause);
  while (!later.waiting.empty()) drop(later, later.waiting.front().get());
  return status;
}

}  // namespace pv::gtk
