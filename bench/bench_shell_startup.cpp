// Start-up and memory of the desktop shell against its floor, side by side in one run: a bare
// GTK + WebKitGTK window (shell_floor) that loads a page of the interface bundle's size from the
// same custom scheme; the program (pimvorra_bench_program) serving that test page in both windows,
// whose overlay page only sizes the overlay and reports it ready the way the interface does; and
// the program as shipped (pimvorra) with the real interface.
//
// Measured per run: the time from exec to the overlay window first mapped (viewable on the X
// server), and, with the windows loaded and idle for 3 s, the summed PSS and private memory of the
// process and all its descendants (the WebKit web and network processes) from
// /proc/<pid>/smaps_rollup. Then, for the real interface (every program but the floor and the
// test page), what a user reaches first, through XTest key presses: Alt+Space hiding the overlay
// shown at start, Alt+Space showing it again, and Shift+Tab twice and Enter on "Open in main
// window" (the hand-over Expand makes) until the main window is viewable.
//
// Usage (needs an X display, e.g. inside scripts/desktop-session or xvfb-run):
//   bench_shell_startup [runs] [name=program...]
// runs per program, in turn (default 7); each name=program adds a program started in the same turns
// (another build of pimvorra, say), so builds are compared under the same load.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool viewable_with_title(Display* d, Window w, const char* title, int depth) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      bool match = std::string(name) == title;
      XFree(name);
      if (match) return true;
    }
  }
  if (depth == 0) return false;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i)
    found = viewable_with_title(d, children[i], title, depth - 1);
  if (children) XFree(children);
  return found;
}

int no_errors(Display*, XErrorEvent*) {
  return 0;
}  // windows vanish while we look

std::map<int, int> parents() {
  std::map<int, int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    out[std::stoi(name)] = ppid;
  }
  return out;
}

struct Memory {
  long pss_kib = 0;
  // Private_Clean + Private_Dirty: unlike PSS, it does not shrink when other programs on the
  // machine map the same libraries.
  long private_kib = 0;
};

Memory memory_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  Memory m;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) m.pss_kib = std::stol(line.substr(4));
    if (line.rfind("Private_", 0) == 0) m.private_kib += std::stol(line.substr(line.find(':') + 1));
  }
  return m;
}

Memory tree_memory(int root, int* count) {
  auto map = parents();
  std::set<int> tree = {root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : map) {
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  Memory sum;
  for (int pid : tree) {
    Memory m = memory_of(pid);
    sum.pss_kib += m.pss_kib;
    sum.private_kib += m.private_kib;
  }
  *count = static_cast<int>(tree.size());
  return sum;
}

// Milliseconds until `title` is viewable (or, with `gone`, no longer), or -1 after 10 s.
double wait_viewable(Display* d, const char* title, bool gone, Clock::time_point from) {
  auto deadline = from + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (viewable_with_title(d, DefaultRootWindow(d), title, 2) != gone)
      return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return -1;
}

void press(Display* d, std::initializer_list<KeySym> held, KeySym key) {
  for (KeySym k : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
  for (KeySym k : held) XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), False, 0);
  XFlush(d);
}

struct FirstUse {
  double hotkey_hide_ms = -1;
  double hotkey_show_ms = -1;
  double main_window_ms = -1;
};

FirstUse first_use(Display* d) {
  FirstUse use;
  auto at = Clock::now();
  press(d, {XK_Alt_L}, XK_space);
  use.hotkey_hide_ms = wait_viewable(d, "PimVorra Overlay", true, at);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  at = Clock::now();
  press(d, {XK_Alt_L}, XK_space);
  use.hotkey_show_ms = wait_viewable(d, "PimVorra Overlay", false, at);
  // The prompt has the focus; before it come "Close overlay" and "Open in main window".
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  press(d, {XK_Shift_L}, XK_Tab);
  press(d, {XK_Shift_L}, XK_Tab);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  at = Clock::now();
  press(d, {}, XK_Return);
  use.main_window_ms = wait_viewable(d, "PimVorra", false, at);
  return use;
}

struct Sample {
  FirstUse use;
  double startup_ms = -1;
  double pss_mib = 0;
  double private_mib = 0;
  int processes = 0;
};

Sample run_once(Display* display, const std::vector<std::string>& argv, const fs::path& home,
                bool real_interface) {
  fs::remove_all(home);
  for (const char* sub : {"data/com.pimvorra.app", "state", "cache", "config"})
    fs::create_directories(home / sub);
  // The program's start-up HEAD request goes to a loopback port where nothing listens. The
  // settings are whole, as the program writes them (a partial record fails to read, and the page
  // would start from its fallback values after logging the error).
  std::ofstream(home / "data/com.pimvorra.app/settings.json") << R"({"app_settings":{
    "agent_tools_enabled":true,"auto_approve_tools":false,"auto_start":false,
    "default_model":"m","default_provider":"bench","escape_clears_chat":true,"hotkey":"Alt+Space",
    "overlay_max_height":600,"overlay_pinned":false,"overlay_theme":"dark","overlay_width":700,
    "system_prompt":"","theme":"system"}})";
  std::ofstream(home / "data/com.pimvorra.app/custom_providers.json")
      << R"({"providers":[{"id":"bench","name":"b","base_url":"http://127.0.0.1:9/v1","requires_key":false}]})";
  Sample sample;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  auto deadline = start + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (viewable_with_title(display, DefaultRootWindow(display), "PimVorra Overlay", 2)) {
      sample.startup_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Memory m = tree_memory(pid, &sample.processes);
  sample.pss_mib = m.pss_kib / 1024.0;
  sample.private_mib = m.private_kib / 1024.0;
  if (real_interface) sample.use = first_use(display);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the helpers go
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bench_shell_startup: no X display (run it under Xvfb)\n");
    return 1;
  }
  XSetErrorHandler(no_errors);
  fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  fs::path gtk = build / "src/platform/linux/gtk";
  std::map<std::string, std::vector<std::string>> programs = {
      {"floor", {(gtk / "shell_floor").string(), (build / "bench/shell_page").string()}},
      {"test page", {(gtk / "pimvorra_bench_program").string()}},
      {"real page", {(gtk / "pimvorra").string()}}};
  std::vector<std::string> order = {"floor", "test page", "real page"};
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0 || programs.count(arg.substr(0, eq))) {
      std::fprintf(stderr, "bench_shell_startup: expected name=program, got %s\n", argv[i]);
      return 2;
    }
    programs[arg.substr(0, eq)] = {arg.substr(eq + 1)};
    order.push_back(arg.substr(0, eq));
  }
  fs::path home = fs::temp_directory_path() / ("pimvorra-bench-" + std::to_string(getpid()));
  std::map<std::string, std::vector<double>> startup, memory, private_memory;
  std::map<std::string, int> processes;
  std::map<std::string, std::vector<double>> hide_ms, show_ms, main_ms;
  for (int i = 0; i < runs; ++i) {
    for (const auto& name : order) {
      const bool real = name != "floor" && name != "test page";
      Sample s = run_once(display, programs[name], home, real);
      if (s.startup_ms < 0) {
        std::fprintf(stderr, "%s: the overlay never appeared\n", name.c_str());
        return 1;
      }
      startup[name].push_back(s.startup_ms);
      memory[name].push_back(s.pss_mib);
      private_memory[name].push_back(s.private_mib);
      processes[name] = s.processes;
      if (real) {
        hide_ms[name].push_back(s.use.hotkey_hide_ms);
        show_ms[name].push_back(s.use.hotkey_show_ms);
        main_ms[name].push_back(s.use.main_window_ms);
        std::printf("run %d %-9s Alt+Space hide %6.1f ms  show %6.1f ms  main window %6.1f ms\n",
                    i + 1, name.c_str(), s.use.hotkey_hide_ms, s.use.hotkey_show_ms,
                    s.use.main_window_ms);
      }
      std::printf(
          "run %d %-9s start-up %7.1f ms  PSS %6.1f MiB  private %6.1f MiB (%d processes)\n", i + 1,
          name.c_str(), s.startup_ms, s.pss_mib, s.private_mib, s.processes);
      std::fflush(stdout);
    }
  }
  fs::remove_all(home);
  double floor_ms = median(startup["floor"]), floor_mib = median(memory["floor"]);
  double floor_private = median(private_memory["floor"]);
  double test_ms = median(startup["test page"]);
  std::printf(
      "\nmedian of %d runs   start-up (ms)  x floor   PSS (MiB)  x floor   private (MiB)  x "
      "floor\n",
      runs);
  for (const auto& name : order) {
    double ms = median(startup[name]), mib = median(memory[name]);
    double own = median(private_memory[name]);
    std::printf("%-18s %10.1f    %6.2f   %9.1f   %6.2f   %13.1f   %6.2f\n", name.c_str(), ms,
                ms / floor_ms, mib, mib / floor_mib, own, own / floor_private);
  }
  std::printf("real page - test page: %.1f ms\n", median(startup["real page"]) - test_ms);
  std::printf(
      "\nfirst use, median   Alt+Space hide (ms)   Alt+Space show (ms)   main window (ms)\n");
  for (const auto& [name, values] : hide_ms) {
    std::printf("%-18s %19.1f   %19.1f   %16.1f\n", name.c_str(), median(values),
                median(show_ms[name]), median(main_ms[name]));
  }
  XCloseDisplay(display);
  return 0;
}
