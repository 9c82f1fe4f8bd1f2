// Presses one key combination through a Wayland compositor's own input path, so that the
// compositor's shortcut matching and its focus see it as they see a real key press:
//   pimvorra_wayland_keys kwin COMBO     KWin's org_kde_kwin_fake_input protocol
//   pimvorra_wayland_keys mutter COMBO   mutter's org.gnome.Mutter.RemoteDesktop session
// COMBO names keys joined by "+" (ctrl+shift+k, alt+space); they are pressed in that order and
// released in the reverse order. KWin grants the fake-input protocol only to a program whose
// desktop file (found by this executable's path) asks for it; scripts/wayland-session writes one.
#include <gio/gio.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Linux input event codes (linux/input-event-codes.h), which both protocols take.
std::optional<unsigned> key_code(std::string_view name) {
  struct Named {
    std::string_view name;
    unsigned code;
  };
  // Names are stored in lower case, so a caller has to lower its text first, as parse_combo does.
  // Aliases such as "ctrl" and "control" share one code. Punctuation is found only by its
  // spelled-out name: "minus" matches, "-" does not.
  static constexpr Named kNamed[] = {
      {"ctrl", 29},      {"control", 29}, {"shift", 42}, {"alt", 56},      {"super", 125},
      {"space", 57},     {"return", 28},  {"enter", 28}, {"escape", 1},    {"tab", 15},
      {"backspace", 14}, {"delete", 111}, {"up", 103},   {"down", 108},    {"left", 105},
      {"right", 106},    {"home", 102},   {"end", 107},  {"pageup", 104},  {"pagedown", 109},
      {"insert", 110},   {"f1", 59},      {"f2", 60},    {"f3", 61},       {"f4", 62},
      {"f5", 63},        {"f6", 64},      {"f7", 65},    {"f8", 66},       {"f9", 67},
      {"f10", 68},       {"f11", 87},     {"f12", 88},   {"minus", 12},    {"equal", 13},
      {"comma", 51},     {"period", 52},  {"slash", 53}, {"semicolon", 39}};
  for (const auto& named : kNamed) {
    if (named.name == name) return named.code;
  }
  // An empty name also ends here, so "ctrl+" and "ctrl++k" are refused.
  if (name.size() != 1) return std::nullopt;
  static constexpr std::string_view kLetters = "qwertyuiopasdfghjklzxcvbnm";
  // Runs parallel to kLetters, which is in keyboard row order because the codes count up along
  // each row and jump between rows: 'p' is 25, 'a' at index 10 is 30, 'z' at index 19 is 44.
  // Change both together.
  static constexpr unsigned kLetterCodes[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                                              33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};
  if (const auto at = kLetters.find(name[0]); at != std::string_view::npos) return kLetterCodes[at];
  // The digit keys run from 1 to 9 and then 0, so '1' gives 2, '9' gives 10, and '0' needs its own
  // case with 11.
  if (name[0] >= '1' && name[0] <= '9') return 2U + static_cast<unsigned>(name[0] - '1');
  if (name[0] == '0') return 11;
  return std::nullopt;
}

// One unknown key rejects the whole combination, so nothing is pressed for a partly valid one.
// "Ctrl+K" becomes "ctrl+k" and gives {29, 37}.
std::optional<std::vector<unsigned>> parse_combo(std::string combo) {
  for (auto& c : combo) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<unsigned> codes;
  // A view into the by-value parameter, which was lowered in place above and must not change while
  // the loop cuts keys off its front.
  std::string_view rest = combo;
  while (true) {
    // For the last key `plus` is npos, and substr(0, npos) then takes all that is left.
    const auto plus = rest.find('+');
    const auto code = key_code(rest.substr(0, plus));
    if (!code) {
      // The precision is needed because the view does not end in a null after this key; the rest
      // of the combination follows it.
      std::fprintf(stderr, "pimvorra_wayland_keys: unknown key '%.*s'\n",
                   static_cast<int>(rest.substr(0, plus).size()), rest.data());
      return std::nullopt;
    }
    codes.push_back(*code);
    if (plus == std::string_view::npos) return codes;
    rest.remove_prefix(plus + 1);
  }
}

struct Globals {
  org_kde_kwin_fake_input* fake_input = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  // Binding a higher version than the compositor offers is a protocol error, hence the check
  // before asking for 4. Otherwise fake_input stays null, which press_kwin reports.
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    globals->fake_input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
}

void on_global_remove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}

int press_kwin(const std::vector<unsigned>& codes) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "pimvorra_wayland_keys: cannot connect to the Wayland display\n");
    return 1;
  }
  // The listener keeps this address, and any later roundtrip may dispatch to it, so it has to live
  // until the display is disconnected.
  Globals globals;
  static const wl_registry_listener kListener = {on_global, on_global_remove};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &globals);
  // Requests are only queued until now. The roundtrip sends them and waits, and on_global runs
  // inside it for the globals announced.
  wl_display_roundtrip(display);
  if (globals.fake_input == nullptr) {
    std::fprintf(stderr,
                 "pimvorra_wayland_keys: the compositor offers no org_kde_kwin_fake_input "
                 "(version 4) to this program (is its desktop file installed?)\n");
    wl_display_disconnect(display);
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(globals.fake_input, "PimVorra tests", "desktop tests");
  for (const auto code : codes) {
    org_kde_kwin_fake_input_keyboard_key(globals.fake_input, code, WL_KEYBOARD_KEY_STATE_PRESSED);
  }
  // Makes the compositor handle all the presses before any release is sent. A connection error
  // here is not lost: it persists and makes the last roundtrip fail too.
  wl_display_roundtrip(display);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    org_kde_kwin_fake_input_keyboard_key(globals.fake_input, *it, WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  // Sends the queued releases and waits until they are handled; disconnecting straight away could
  // drop them.
  const int rc = wl_display_roundtrip(display) < 0 ? 1 : 0;
  org_kde_kwin_fake_input_destroy(globals.fake_input);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return rc;
}

// Blocks until the reply, at most 5 seconds, so calls made one after another keep their order. A
// floating `args` is consumed by the call, so callers do not free it.
bool call_session(GDBusConnection* bus, const char* path, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.RemoteDesktop", path, "org.gnome.Mutter.RemoteDesktop.Session", method,
      args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "pimvorra_wayland_keys: %s: %s\n", method, error->message);
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

int press_mutter(const std::vector<unsigned>& codes) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "pimvorra_wayland_keys: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  // The session lives as long as this connection does, so every call goes through it.
  GVariant* created = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
      "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (created == nullptr) {
    std::fprintf(stderr, "pimvorra_wayland_keys: CreateSession: %s\n", error->message);
    g_error_free(error);
    g_object_unref(bus);
    return 1;
  }
  const char* path = nullptr;
  // "&o" borrows the string from `created`, which therefore is released only after the last call
  // that uses `path`.
  g_variant_get(created, "(&o)", &path);
  bool ok = call_session(bus, path, "Start", nullptr);
  // The first failed call clears `ok`, which ends both loops and sets the exit status; Stop is
  // still sent.
  for (auto it = codes.begin(); ok && it != codes.end(); ++it) {
    ok = call_session(bus, path, "NotifyKeyboardKeycode", g_variant_new("(ub)", *it, TRUE));
  }
  for (auto it = codes.rbegin(); ok && it != codes.rend(); ++it) {
    ok = call_session(bus, path, "NotifyKeyboardKeycode", g_variant_new("(ub)", *it, FALSE));
  }
  call_session(bus, path, "Stop", nullptr);
  g_variant_unref(created);
  g_object_unref(bus);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s kwin|mutter COMBO\n", argv[0]);
    return 2;
  }
  // Parsed before the way is looked at, so a bad key returns 2 without connecting to anything. A
  // failure while talking to the compositor returns 1.
  const auto codes = parse_combo(argv[2]);
  if (!codes) return 2;
  const std::string_view way = argv[1];
  if (way == "kwin") return press_kwin(*codes);
  if (way == "mutter") return press_mutter(*codes);
  std::fprintf(stderr, "usage: %s kwin|mutter COMBO\n", argv[0]);
  return 2;
}
