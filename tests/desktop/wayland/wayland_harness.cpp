/*
 * Drives a live Wayland session from a test by running helper processes and making D-Bus calls.
 * Keys are sent by an outside command that is waited for, while a coloured window runs as a child
 * whose output goes to a temporary file that the waits and the key list read again on each look. A
 * rival shortcut is bound through the portal in two steps, session first and keys second, on a
 * private bus connection that must stay open as long as the binding is wanted. The KDE functions
 * are single blocking calls on the shared session bus, where a failed call comes back as false or
 * an empty string.
 */
#include "wayland/wayland_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include <gio/gio.h>

#include "desktop_harness.hpp"
#include "framework/hotkey_text.hpp"
#include "platform/linux/services/portal_request.hpp"
#include "platform/linux/x11/shortcut_trigger.hpp"

extern char** environ;

namespace pv::desktop {

std::string wayland_desktop() {
  const char* desktop = std::getenv("PIMVORRA_WAYLAND_DESKTOP");
  return desktop ? desktop : "";
}

// A pixel counts only when red, green and blue all lie within the tolerance; alpha is not looked
// at. For 0xc0392b (192, 57, 43) and a tolerance of 24, red must be 168 to 216, green 33 to 81 and
// blue 19 to 67.
double share_near(const RgbaImage& image, std::uint32_t rgb, int tolerance) {
  const int want[3] = {static_cast<int>(rgb >> 16) & 0xFF, static_cast<int>(rgb >> 8) & 0xFF,
                       static_cast<int>(rgb) & 0xFF};
  std::size_t near = 0;
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  for (std::size_t i = 0; i < count; ++i) {
    bool all = true;
    for (int c = 0; c < 3; ++c)
      all = all && std::abs(image.pixels[i * 4 + c] - want[c]) <= tolerance;
    near += all ? 1 : 0;
  }
  // A picture without pixels gives 0 instead of a division by zero.
  return count ? static_cast<double>(near) / static_cast<double>(count) : 0.0;
}

// True only when the sender ran and exited with 0; an unset or empty variable, a failed start, a
// signal or another exit code all give false.
bool send_keys(const std::string& combination) {
  const char* sender = std::getenv("PIMVORRA_WAYLAND_SEND_KEYS");
  if (sender == nullptr || *sender == '\0') return false;
  // The sender is a command line of paths and words without blanks in them.
  std::vector<std::string> args;
  std::istringstream words(sender);
  for (std::string word; words >> word;) args.push_back(word);
  args.push_back(combination);
  // The pointers are taken only once args is complete, because a later push_back could move the
  // strings and leave them dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// When no file can be made or the child does not start, pid_ stays -1 and both waits return false
// at once.
WaylandWindow::WaylandWindow(const std::string& rrggbb, bool fullscreen) {
  char pattern[] = "/tmp/pimvorra-wayland-window.XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) return;
  close(fd);
  out_ = pattern;
  std::string program = PIMVORRA_WAYLAND_WINDOW;
  std::string colour = rrggbb;
  std::string mode = "fullscreen";
  // Without fullscreen the third entry is already null, so the child sees the colour as its only
  // argument.
  char* argv[] = {program.data(), colour.data(), fullscreen ? mode.data() : nullptr, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the file that last_of and keys read.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_TRUNC, 0600);
  // The pid is unspecified after a failed spawn, so it is set back to -1 for the destructor and
  // the waits.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

WaylandWindow::~WaylandWindow() {
  // The guard matters: kill with -1 would signal every process the user may signal. Waiting
  // afterwards reaps the child, and the file is removed only once its writer is gone.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (!out_.empty()) std::filesystem::remove(out_);
}

// Reads the file from its start on every call, so it sees what the child has added since. With
// "focused", "unfocused", "focused" in the file, asking for both words gives "focused"; other
// lines are skipped.
std::string WaylandWindow::last_of(std::initializer_list<const char*> lines) const {
  std::ifstream in(out_);
  std::string line, last;
  while (std::getline(in, line)) {
    for (const char* wanted : lines) {
      if (line == wanted) last = line;
    }
  }
  return last;
}

// The lines "key a" and "key b" give "a b ".
std::string WaylandWindow::keys() const {
  std::ifstream in(out_);
  std::string line, keys;
  while (std::getline(in, line)) {
    if (line.rfind("key ", 0) == 0) keys += line.substr(4) + " ";
  }
  return keys;
}

bool WaylandWindow::wait_focused(std::chrono::milliseconds limit) const {
  return pid_ > 0 && wait_until(
                         [&] {
                           return last_of({"focused", "unfocused"}) == "focused";
                         },
                         limit);
}

bool WaylandWindow::wait_mapped(std::chrono::milliseconds limit) const {
  return pid_ > 0 && wait_until([&] { return last_of({"mapped"}) == "mapped"; }, limit);
}

namespace {

// Returns a floating reference, which the container or message it is put into takes over; each use
// therefore needs a new list.
GVariant* shortcut_list(const std::string& trigger) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "description", g_variant_new_string("a test shortcut"));
  g_variant_builder_add(&options, "{sv}", "preferred_trigger",
                        g_variant_new_string(trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", "test-shortcut", g_variant_builder_end(&options));
  return g_variant_builder_end(&list);
}

}  // namespace

// Opens its own connection because g_bus_get_sync would hand out the one the whole process shares,
// which the destructor could not close without breaking other users. Each failure ends the
// constructor early with its reason in outcome_.
OtherProgramsShortcut::OtherProgramsShortcut(const std::string& owner, const std::string& trigger) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (bus_ == nullptr) {
    outcome_ = std::string("no session bus: ") + (error ? error->message : "");
    if (error) g_error_free(error);
    return;
  }
  // The request answered on a context of this call's own, waited for here.
  const auto portal_request = [](GDBusConnection* bus, const char* interface, const char* method,
                                 const std::function<GVariant*(const std::string&)>& make,
                                 std::chrono::milliseconds limit) {
    // GDBus delivers replies and signals to the context that is the thread's default when a call
    // is made, so this one is pushed before the request starts.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<Result<gtk::PortalResponse>> answer;
    {
      // The inner scope ends the request before the context is settled and popped, while answer,
      // which the callback writes by reference, outlives it.
      auto request = gtk::portal_request(
          bus, interface, method, make, limit,
          [&answer](Result<gtk::PortalResponse> got) { answer = std::move(got); });
      gtk::wait_on_this_thread([&answer] { return answer.has_value(); });
    }
    gtk::settle_this_thread();
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return std::move(*answer);
  };
  // CreateSession passes both optional entries; BindShortcuts passes neither, as its shortcuts
  // travel as an argument of their own.
  const auto options = [](const std::string& token, const std::string* session_token,
                          const std::string* trigger_for) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (session_token)
      g_variant_builder_add(&b, "{sv}", "session_handle_token",
                            g_variant_new_string(session_token->c_str()));
    if (trigger_for) g_variant_builder_add(&b, "{sv}", "shortcuts", shortcut_list(*trigger_for));
    return g_variant_builder_end(&b);
  };
  auto created = portal_request(
      bus_, "org.freedesktop.portal.GlobalShortcuts", "CreateSession",
      [&](const std::string& token) {
        return g_variant_new("(@a{sv})", options(token, &owner, &trigger));
      },
      std::chrono::seconds(5));
  const char* session = nullptr;
  if (!created || !g_variant_lookup(created->results.get(), "session_handle", "&s", &session)) {
    outcome_ = created ? "no session" : created.error();
    return;
  }
  const std::string handle = session;
  auto bound = portal_request(
      bus_, "org.freedesktop.portal.GlobalShortcuts", "BindShortcuts",
      [&](const std::string& token) {
        return g_variant_new("(o@a(sa{sv})s@a{sv})", handle.c_str(), shortcut_list(trigger), "",
                             options(token, nullptr, nullptr));
      },
      std::chrono::seconds(5));
  if (!bound) {
    outcome_ = bound.error();
    return;
  }
  GVariant* list =
      g_variant_lookup_value(bound->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  // One shortcut was asked for, so any other number, or no list at all, leaves outcome_ empty.
  if (list != nullptr && g_variant_n_children(list) == 1) {
    GVariant* properties = nullptr;
    const char* id = nullptr;
    g_variant_get_child(list, 0, "(&s@a{sv})", &id, &properties);
    const char* description = nullptr;
    // The description points into properties, so it is copied into outcome_ before properties is
    // released.
    if (g_variant_lookup(properties, "trigger_description", "&s", &description))
      outcome_ = description;
    g_variant_unref(properties);
  }
  if (list != nullptr) g_variant_unref(list);
}

OtherProgramsShortcut::~OtherProgramsShortcut() {
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
}

namespace {

// One call on the session bus; whether it answered with `reply_type`.
bool session_call(const char* name, const char* path, const char* interface, const char* method,
                  GVariant* parameters, const char* reply_type, GVariant** reply_out = nullptr) {
  // This is the shared connection: only the reference is given back, and it is never closed here.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    // The call would have consumed the floating parameters; without a bus they are sunk and
    // released here so that they do not leak.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return false;
  }
  // A reply of another type than reply_type counts as a failure, as does no answer within 5000
  // milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  // A caller that passes reply_out owns the reply and must unref it; on failure reply_out is left
  // untouched.
  if (reply_out != nullptr) {
    *reply_out = reply;
  } else {
    g_variant_unref(reply);
  }
  return true;
}

}  // namespace

// The boolean in the reply is not read: true says that the service answered, not that a binding
// existed.
bool forget_kde_binding() {
  return session_call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "unregister",
                      g_variant_new("(ss)", "pimvorra", "toggle-overlay"), "(b)");
}

// Text that does not parse returns false before anything is sent, and empty text sends the code 0.
bool set_kde_key_as_system_settings(const std::string& hotkey) {
  int code = 0;
  if (!hotkey.empty()) {
    auto parsed = parse_hotkey(hotkey);
    if (!parsed) return false;
    code = qt_key_code(*parsed);
  }
  // The "^as" format reads strings up to the null, so the terminator is required. The first two
  // strings are the same pair forget_kde_binding unregisters.
  const char* action[] = {"pimvorra", "toggle-overlay", "PimVorra",
                          "Show or hide the PimVorra overlay", nullptr};
  // One sequence with room for four key codes, of which only the first is filled.
  GVariant* keys = g_variant_new_parsed("[([%i, 0, 0, 0],)]", code);
  return session_call("org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                      "setForeignShortcutKeys", g_variant_new("(^as@a(ai))", action, keys), "()");
}

std::string kde_shortcut_owner_name() {
  GVariant* reply = nullptr;
  if (!session_call(
          "org.kde.kglobalaccel", "/component/pimvorra", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.kde.kglobalaccel.Component", "friendlyName"), "(v)", &reply)) {
    return "";
  }
  // Properties.Get wraps its answer in a variant, so the inner value is unpacked first and its
  // type checked; anything but a string gives an empty name. The text is copied before both
  // references are dropped.
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string name = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(value, nullptr)
                         : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return name;
}

bool kde_shortcut_settings_open() {
  GVariant* reply = nullptr;
  if (!session_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", "org.kde.kcmshell_kcm_keys"), "(b)",
                    &reply)) {
    return false;
  }
  // The "(b)" format writes a gboolean, which is as wide as an int, so a C++ bool must not be
  // passed in its place.
  gboolean open = FALSE;
  g_variant_get(reply, "(b)", &open);
  g_variant_unref(reply);
  return open != FALSE;
}

}  // namespace pv::desktop
