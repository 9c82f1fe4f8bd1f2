// Hotkey latency: from the key press (sent through XTest, as a keyboard would) to the overlay
// window being mapped. Run inside scripts/desktop-session.
//
//   bench_hotkey                 the grab path alone: our X11 grabs, whose handler maps a plain
//                                X window (what the program does minus GTK and the web view)
//   bench_hotkey PROGRAM         the real program: PROGRAM is started with private XDG folders
//                                (default provider "ollama", so nothing leaves the machine),
//                                Alt+Space is pressed and the time until "PimVorra Overlay" is
//                                viewable is taken; every second press hides it again
//
// Prints the median and the 99th percentile over the rounds (default 200, or $ROUNDS).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/hotkey_grab.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void press_alt_space(Display* keys, bool down_only = false) {
  const KeyCode alt = XKeysymToKeycode(keys, XK_Alt_L);
  const KeyCode space = XKeysymToKeycode(keys, XK_space);
  XTestFakeKeyEvent(keys, alt, True, 0);
  XTestFakeKeyEvent(keys, space, True, 0);
  if (!down_only) {
    XTestFakeKeyEvent(keys, space, False, 0);
    XTestFakeKeyEvent(keys, alt, False, 0);
  }
  XFlush(keys);
}

void report(const char* what, std::vector<double> samples) {
  if (samples.empty()) {
    std::printf("%s: no samples\n", what);
    return;
  }
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  std::printf("%s: rounds %zu, median %.2f ms, p99 %.2f ms, max %.2f ms\n", what, samples.size(),
              median, p99, samples.back());
}

int rounds() {
  const char* env = std::getenv("ROUNDS");
  return env ? std::max(1, std::atoi(env)) : 200;
}

// The grab path: grabber and window in this process, a watcher on its own connection.
int bench_grab_path() {
  auto grabber = pv::X11Shortcuts::open();
  if (!grabber) {
    std::fprintf(stderr, "%s\n", grabber.error().c_str());
    return 1;
  }
  Display* app = XOpenDisplay(nullptr);
  Display* watch = XOpenDisplay(nullptr);
  Display* keys = XOpenDisplay(nullptr);
  const Window window =
      XCreateSimpleWindow(app, DefaultRootWindow(app), 100, 100, 720, 72, 0, 0, 0x202020);
  XStoreName(app, window, "bench overlay");
  XSync(app, False);
  XSelectInput(watch, window, StructureNotifyMask);
  XSync(watch, False);

  bool mapped = false;
  Clock::time_point handled;
  (*grabber)->set_handler([&](const pv::Shortcut&, pv::ShortcutState state) {
    if (state != pv::ShortcutState::Pressed) return;
    handled = Clock::now();
    if (mapped) {
      XUnmapWindow(app, window);
    } else {
      XMapRaised(app, window);
    }
    mapped = !mapped;
    XFlush(app);
  });
  if (auto ok = (*grabber)->register_shortcut("Alt+Space"); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }

  std::vector<double> samples;
  std::vector<double> to_handler;
  for (int round = 0; round < rounds() * 2; ++round) {
    const bool showing = !mapped;
    const auto start = Clock::now();
    press_alt_space(keys);
    bool done = false;
    while (!done && ms_since(start) < 2000) {
      pollfd fds[2] = {{(*grabber)->connection_fd(), POLLIN, 0},
                       {ConnectionNumber(watch), POLLIN, 0}};
      if (!(*grabber)->has_queued_events() && XPending(watch) == 0) poll(fds, 2, 50);
      (*grabber)->dispatch_pending();
      while (XPending(watch) > 0) {
        XEvent event;
        XNextEvent(watch, &event);
        if (event.type == (showing ? MapNotify : UnmapNotify)) done = true;
      }
    }
    if (done && showing) {
      samples.push_back(ms_since(start));
      to_handler.push_back(std::chrono::duration<double, std::milli>(handled - start).count());
    }
  }
  report("grab path (XTest press -> handler)", to_handler);
  report("grab path (XTest press -> MapNotify, window managed by the WM)", samples);
  XCloseDisplay(keys);
  XCloseDisplay(watch);
  XCloseDisplay(app);
  return 0;
}

// The viewable top-level window named `title`, or 0.
Window find_viewable(Display* display, Window parent, const char* title) {
  Window root_return = 0, parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, children[i], &attrs) || attrs.map_state != IsViewable)
      continue;
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (std::strcmp(name, title) == 0) found = children[i];
      XFree(name);
    }
    if (!found) found = find_viewable(display, children[i], title);
  }
  if (children) XFree(children);
  return found;
}

int bench_program(const char* program) {
  char pattern[] = "/tmp/pimvorra-bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path home = pattern;
  for (const char* sub : {"data", "state", "config", "cache"})
    std::filesystem::create_directories(home / sub);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  // The start-up request warms the default provider: point it at a local server that is not
  // running, so the benchmark sends nothing off this machine.
  const auto data_dir = home / "data" / "com.pimvorra.app";
  std::filesystem::create_directories(data_dir);
  if (FILE* settings = std::fopen((data_dir / "settings.json").c_str(), "w")) {
    std::fputs("{\"app_settings\":{\"default_provider\":\"ollama\"}}\n", settings);
    std::fclose(settings);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (home / "program.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program);
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);

  Display* display = XOpenDisplay(nullptr);
  Display* keys = XOpenDisplay(nullptr);
  const Window root = DefaultRootWindow(display);
  // Windows come and go while the tree is walked; a vanished one is simply skipped.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // Give the program time to start and grab its hotkey.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  std::vector<double> samples;
  bool visible = find_viewable(display, root, "PimVorra Overlay") != 0;
  for (int round = 0; round < rounds() * 2; ++round) {
    const auto start = Clock::now();
    press_alt_space(keys);
    bool changed = false;
    while (!changed && ms_since(start) < 3000) {
      changed = (find_viewable(display, root, "PimVorra Overlay") != 0) != visible;
      if (!changed) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!changed) {
      std::fprintf(stderr, "round %d: the overlay did not change within 3 s\n", round);
      break;
    }
    if (!visible) samples.push_back(ms_since(start));
    visible = !visible;
    // Let the page settle before the next press, as a user's pauses would.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  report("program (XTest press -> overlay viewable)", samples);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  XCloseDisplay(keys);
  XCloseDisplay(display);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return samples.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no X display: run inside scripts/desktop-session\n");
    return 2;
  }
  return argc > 1 ? bench_program(argv[1]) : bench_grab_path();
}
