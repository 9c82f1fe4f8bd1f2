// The hotkey and the tray of the real program: Alt+Space typed with xdotool toggles the overlay
// and "overlay:hotkey-show" reaches the page; change_hotkey moves the toggle; a refused hotkey
// falls back to Alt+Space; the tray's menu on the session bus shows the main window (with the test
// page, and with the real interface) and quits.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "platform/linux/x11/hotkey_grab.hpp"
#include "support/loopback_llm_server.hpp"
#include "support/recording_server.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kWatcherBinary =
    "/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service";

class HotkeyTrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  }
  void TearDown() override {
    program_.reset();
    if (watcher_ > 0) {
      kill(watcher_, SIGTERM);
      int status = 0;
      waitpid(watcher_, &status, 0);
    }
  }

  void start(json app_settings = json::object(), json more_providers = json::array()) {
    app_settings["default_provider"] = "loopback";
    json providers = json::array({{{"id", "loopback"},
                                   {"name", "Loopback"},
                                   {"base_url", provider_.url() + "/v1"},
                                   {"requires_key", false}}});
    for (auto& provider : more_providers) providers.push_back(provider);
    home_.write_settings(app_settings, providers);
    program_ = Program::start(home_, PIMVORRA_TEST_PROGRAM);
    ASSERT_TRUE(program_);
    ASSERT_TRUE(program_->wait_pages_loaded()) << program_->stdout_text();
  }

  bool wait_visible(const char* window, bool want, std::chrono::milliseconds limit = 10s) {
    return program_->wait_windows(
        [&](const json& w) { return w[window].value("visible", !want) == want; }, limit);
  }
  void keys(const char* combination) {
    const std::string command = std::string("xdotool key --clearmodifiers ") + combination;
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  json invoke(const std::string& command, const json& args) {
    std::string script = "try { return {ok: await pvTest.invoke(" + json(command).dump() + ", " +
                         args.dump() + ")}; } catch (e) { return {error: e}; }";
    return program_->eval("main", script).value_or(json{{"error", "no reply"}});
  }
  // How many "overlay:hotkey-show" events the page of `window` has received, and their payloads.
  json hotkey_events(const char* window) {
    return program_
        ->eval(window,
               "return pvTest.received.filter(e => e.event === 'overlay:hotkey-show')"
               ".map(e => e.payload ?? null);")
        .value_or(json());
  }
  std::string log_text() {
    std::ifstream in(home_.log_file());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::RecordingServer provider_;
  TempHome home_;
  std::unique_ptr<Program> program_;
  pid_t watcher_ = 0;
};

TEST_F(HotkeyTrayProgram, AltSpaceTogglesTheOverlayAndThePageHearsOfItFirst) {
  start();
  ASSERT_FALSE(program_->windows()["overlay"].value("visible", true));

  keys("alt+space");
  ASSERT_TRUE(wait_visible("overlay", true)) << program_->windows().dump();
  EXPECT_EQ(hotkey_events("overlay"), json::array({nullptr}));
  EXPECT_EQ(hotkey_events("main"), json::array({nullptr})) << "sent to every page";
  EXPECT_TRUE(
      program_->wait_windows([](const json& w) { return w["overlay"].value("focused", false); }));

  keys("alt+space");
  ASSERT_TRUE(wait_visible("overlay", false));
  EXPECT_EQ(hotkey_events("overlay").size(), 1u) << "hiding sends nothing";
}

TEST_F(HotkeyTrayProgram, ChangeHotkeyMovesTheToggleAndARefusalKeepsTheWorkingOne) {
  // Another program holds Ctrl+Alt+J for the whole test.
  auto other = X11Shortcuts::open();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->register_shortcut("Ctrl+Alt+J"));
  start();
  EXPECT_EQ(invoke("change_hotkey", {{"newHotkey", "Ctrl+Shift+K"}}), json({{"ok", nullptr}}));

  keys("alt+space");
  EXPECT_FALSE(wait_visible("overlay", true, 1500ms)) << "Alt+Space was released";
  keys("ctrl+shift+k");
  ASSERT_TRUE(wait_visible("overlay", true));
  keys("ctrl+shift+k");
  ASSERT_TRUE(wait_visible("overlay", false));

  // A text that names no key, and a combination the X server refuses: the rejection names the
  // fault, and the hotkey that worked before still toggles the overlay.
  const json refusals[] = {
      {"Ctrl+Banana", "Invalid hotkey 'Ctrl+Banana': unknown key name 'Banana'"},
      {"Ctrl+Alt+J",
       "Invalid hotkey 'Ctrl+Alt+J': Ctrl+Alt+J is already taken by another program (X error "
       "BadAccess)"},
  };
  for (const json& refusal : refusals) {
    SCOPED_TRACE(refusal[0].get<std::string>());
    EXPECT_EQ(invoke("change_hotkey", {{"newHotkey", refusal[0]}}), json({{"error", refusal[1]}}));
    EXPECT_EQ(invoke("get_hotkey_status", json::object()), json({{"ok",
                                                                  {{"active", true},
                                                                   {"hotkey", "Ctrl+Shift+K"},
                                                                   {"taken", false},
                                                                   {"error", ""},
                                                                   {"asked", ""},
                                                                   {"set_in", ""}}}}));
    keys("ctrl+shift+k");
    ASSERT_TRUE(wait_visible("overlay", true)) << "the working hotkey stays";
    keys("ctrl+shift+k");
    ASSERT_TRUE(wait_visible("overlay", false));
  }
  // Each change told the pages where the hotkey stands.
  const json statuses = program_
                            ->eval("main",
                                   "return pvTest.received.filter(e => e.event === 'hotkey:status')"
                                   ".map(e => e.payload.active + ' ' + e.payload.hotkey);")
                            .value_or(json());
  EXPECT_EQ(statuses, json({"true Ctrl+Shift+K", "true Ctrl+Shift+K", "true Ctrl+Shift+K"}));
}

TEST_F(HotkeyTrayProgram, AnUnreadableHotkeyFallsBackToAltSpace) {
  start({{"hotkey", "Ctrl+NoSuchKey"}});
  const std::string log = log_text();
  const auto starting = log.find("PimVorra v1.1.0 starting");
  const auto warning = log.find(
      "[WARN][pimvorra_lib] Failed to register hotkey 'Ctrl+NoSuchKey': unknown key name "
      "'NoSuchKey'. Falling back to Alt+Space.");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(warning, std::string::npos) << log;
  EXPECT_LT(starting, warning);

  keys("alt+space");
  EXPECT_TRUE(wait_visible("overlay", true));
}

TEST_F(HotkeyTrayProgram, WithAltSpaceTakenTheProgramRunsWithoutAHotkey) {
  // Another program holds Alt+Space for the whole test.
  auto other = X11Shortcuts::open();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->register_shortcut("Alt+Space"));

  start();
  const std::string log = log_text();
  // One warning, naming the key and saying that none is active; no "fallback" to the same key.
  const std::string warning =
      "[WARN][pimvorra_lib] Failed to register hotkey 'Alt+Space': Alt+Space is already taken by "
      "another program (X error BadAccess). No hotkey is active; choose another one in the "
      "settings.";
  const auto at = log.find(warning);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to register hotkey", at + warning.size()), std::string::npos) << log;
  EXPECT_EQ(log.find("Falling back"), std::string::npos) << log;
  // The page still answers; the overlay stays hidden.
  EXPECT_EQ(invoke("get_expand_data", json::object()), json({{"ok", nullptr}}));
  EXPECT_FALSE(program_->windows()["overlay"].value("visible", true));
}

// With Alt+Space held by another program (as openbox, xfwm4, metacity and KWin hold it by
// default) the real interface says so where the user looks: the overlay from its first show, and
// Settings > Overlay beside the hotkey field; both go once a hotkey has been applied there, which
// then toggles the overlay.
TEST_F(HotkeyTrayProgram, WithoutAHotkeyTheWindowsSaySoUntilOneIsApplied) {
  auto other = X11Shortcuts::open();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->register_shortcut("Alt+Space"));
  home_.write_settings(complete_settings());
  program_ = Program::start(home_, PIMVORRA_UI_TEST_PROGRAM);
  ASSERT_TRUE(program_->wait_windows(
      [](const json& w) { return w["overlay"].value("focused", false); }, 60s))
      << program_->windows();
  const std::string notice =
      "No hotkey is active: Alt+Space is taken by another program. Choose another in Settings > "
      "Overlay.";
  const std::string shown = "document.querySelector('[data-view=no-hotkey]')?.textContent";
  EXPECT_EQ(program_->page("overlay", "return " + shown + " ?? null;"), notice)
      << "on the first show";
  EXPECT_NE(log_text().find("Failed to register hotkey 'Alt+Space'"), std::string::npos);

  ASSERT_EQ(program_->page("overlay",
                           "await window.__PIMVORRA__.invoke('show_main_window'); return true;"),
            true);
  const auto press = [&](const std::string& selector, const std::string& text) {
    return program_->page(
        "main", "const b = [...document.querySelectorAll(" + json(selector).dump() +
                    ")].find((e) => e.textContent.trim().startsWith(" + json(text).dump() +
                    ")); if (!b) return false; b.click(); "
                    "return true;");
  };
  ASSERT_TRUE(wait_until([&] {
    return program_->page("main",
                          "const b = document.querySelector('nav[aria-label=Pages] "
                          "button[aria-label=Settings]'); if (!b) return false; b.click(); "
                          "return true;") == true;
  }));
  ASSERT_TRUE(wait_until(
      [&] { return press("nav[aria-label='Settings sections'] button", "Overlay") == true; }));
  // There, beside the field, it points at the field itself.
  const std::string beside_field =
      "No hotkey is active: Alt+Space is taken by another program. Choose another above.";
  ASSERT_TRUE(program_->wait_page("main", shown + " === " + json(beside_field).dump()))
      << program_->page("main", "return document.body.innerText.slice(0, 800);");

  ASSERT_EQ(program_->page("main",
                           "const f = document.querySelector('#hotkey');"
                           "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                           ".set.call(f, 'Ctrl+Shift+K');"
                           "f.dispatchEvent(new Event('input', {bubbles: true})); return true;"),
            true);
  ASSERT_TRUE(wait_until([&] { return press("button", "Apply") == true; }));
  ASSERT_TRUE(program_->wait_page("main", "document.body.textContent.includes('Hotkey changed')"));
  EXPECT_TRUE(program_->wait_page("main", "!document.querySelector('[data-view=no-hotkey]')"));
  EXPECT_TRUE(program_->wait_page("overlay", "!document.querySelector('[data-view=no-hotkey]')"));

  // The overlay hid when the main window took the focus; the new hotkey brings it back.
  ASSERT_TRUE(wait_visible("overlay", false));
  keys("ctrl+shift+k");
  EXPECT_TRUE(wait_visible("overlay", true));
}

// The item's menu over D-Bus: "<bus name>", "<menu object path>" and its entries' ids by label.
struct TrayMenu {
  std::string name, item_path, path;
  std::map<std::string, int> ids;
};

GVariant* dbus_call(GDBusConnection* bus, const std::string& name, const std::string& path,
                    const char* iface, const char* method, GVariant* args, const char* reply) {
  return g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, args,
                                     reply ? G_VARIANT_TYPE(reply) : nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
}

std::optional<TrayMenu> find_tray_menu(GDBusConnection* bus) {
  GVariant* items = dbus_call(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
      "(v)");
  if (!items) return std::nullopt;
  GVariant* list = nullptr;
  g_variant_get(items, "(v)", &list);
  g_variant_unref(items);
  std::optional<TrayMenu> found;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* entry = nullptr;
  while (!found && g_variant_iter_next(&iter, "&s", &entry)) {
    const std::string item = entry;
    const auto slash = item.find('/');
    if (slash == std::string::npos) continue;
    TrayMenu menu;
    menu.name = item.substr(0, slash);
    menu.item_path = item.substr(slash);
    GVariant* reply =
        dbus_call(bus, menu.name, item.substr(slash), "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (!reply) continue;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    menu.path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    const char* props[] = {"label", nullptr};
    GVariant* layout = dbus_call(bus, menu.name, menu.path, "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii^as)", 0, -1, props), "(u(ia{sv}av))");
    if (!layout) continue;
    GVariant* root = nullptr;
    guint32 revision = 0;
    g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* child_props = nullptr;
      GVariant* grand = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &child_props, &grand);
      const char* label = nullptr;
      if (g_variant_lookup(child_props, "label", "&s", &label)) menu.ids[label] = id;
      g_variant_unref(child_props);
      g_variant_unref(grand);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (menu.ids.count("Quit PimVorra")) found = menu;
  }
  g_variant_unref(list);
  return found;
}

// Starts the StatusNotifier watcher (before the program, so its item registers there) and
// returns the session bus, or null.
GDBusConnection* start_watcher(pid_t& watcher) {
  char* argv[] = {const_cast<char*>(kWatcherBinary), nullptr};
  if (posix_spawn(&watcher, kWatcherBinary, nullptr, nullptr, argv, environ) != 0) return nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    GVariant* r =
        dbus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), "(b)");
    if (r) {
      gboolean owned = FALSE;
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
      up = owned;
    }
    if (!up) Program::sleep_for(50ms);
  }
  if (!up) {
    g_object_unref(bus);
    return nullptr;
  }
  return bus;
}

// Chooses a menu entry of the program's tray item; false when the item is not on the bus.
bool click_tray(GDBusConnection* bus, const char* label) {
  std::optional<TrayMenu> menu;
  for (int i = 0; i < 200 && !menu; ++i) {
    menu = find_tray_menu(bus);
    if (!menu) Program::sleep_for(50ms);
  }
  if (!menu || !menu->ids.count(label)) return false;
  GVariant* r = dbus_call(
      bus, menu->name, menu->path, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", menu->ids.at(label), "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
  return true;
}

TEST_F(HotkeyTrayProgram, TheTrayMenuShowsTheMainWindowAndQuits) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  GDBusConnection* bus = start_watcher(watcher_);
  ASSERT_NE(bus, nullptr) << "no StatusNotifier watcher";

  start();
  ASSERT_TRUE(click_tray(bus, "Open Settings")) << "the program's tray item is not on the bus";
  EXPECT_TRUE(wait_visible("main", true));
  EXPECT_TRUE(
      program_->wait_windows([](const json& w) { return w["main"].value("focused", false); }));

  ASSERT_TRUE(click_tray(bus, "Quit PimVorra"));
  Exit exit = program_->wait_exit(10s);
  EXPECT_EQ(exit.status, 0) << exit.stderr_text;
  g_object_unref(bus);
}

// A StatusNotifier host's left click on the item (its Activate) shows the main window and gives
// it the focus, as the left click on the XEmbed icon does; the item carries the tooltip.
TEST_F(HotkeyTrayProgram, TheHostsLeftClickShowsTheMainWindow) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  GDBusConnection* bus = start_watcher(watcher_);
  ASSERT_NE(bus, nullptr) << "no StatusNotifier watcher";
  start();
  std::optional<TrayMenu> item;
  ASSERT_TRUE(wait_until([&] { return (item = find_tray_menu(bus)).has_value(); }))
      << "the program's tray item is not on the bus";
  ASSERT_FALSE(program_->windows()["main"].value("visible", true));

  GVariant* tooltip =
      dbus_call(bus, item->name, item->item_path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), "(v)");
  ASSERT_NE(tooltip, nullptr) << "no ToolTip";
  GVariant* value = nullptr;
  g_variant_get(tooltip, "(v)", &value);
  const char* title = nullptr;
  g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  EXPECT_STREQ(title, "PimVorra \u2014 Alt+Space to search");
  g_variant_unref(value);
  g_variant_unref(tooltip);

  GVariant* activated = dbus_call(bus, item->name, item->item_path, "org.kde.StatusNotifierItem",
                                  "Activate", g_variant_new("(ii)", 5, 5), "()");
  ASSERT_NE(activated, nullptr) << "Activate failed";
  g_variant_unref(activated);
  EXPECT_TRUE(wait_visible("main", true));
  EXPECT_TRUE(program_->wait_windows([](const json& w) {
    return w["main"].value("focused", false);
  })) << program_->windows();
  // The menu is still there beside it.
  EXPECT_EQ(item->ids.count("Open Settings"), 1u);
  g_object_unref(bus);
}

// With the real interface (ui/dist): the tray's "Open Settings" shows the main window with its
// page rail on the chat page; "Close" in its own title bar hides it, and the tray brings it back
// on the page it was left on.
TEST_F(HotkeyTrayProgram, TheTrayOpensTheMainWindowWithTheInterfaceOnThePageLeft) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  GDBusConnection* bus = start_watcher(watcher_);
  ASSERT_NE(bus, nullptr) << "no StatusNotifier watcher";
  home_.write_settings(complete_settings());
  program_ = Program::start(home_, PIMVORRA_UI_TEST_PROGRAM);
  const auto active_page = [&] {
    return program_->page("main",
                          "const b = document.querySelector('nav[aria-label=Pages] "
                          "button[aria-current=page]'); return b ? b.getAttribute('aria-label') "
                          ": null;");
  };
  ASSERT_TRUE(wait_until([&] { return active_page() == "Chat"; }, 60s)) << program_->stderr_text();
  EXPECT_FALSE(program_->windows()["main"].value("visible", true));
  // The overlay shows itself once at start-up; before that it could take the focus back.
  ASSERT_TRUE(program_->wait_windows(
      [](const json& w) { return w["overlay"].value("focused", false); }, 60s))
      << program_->windows();

  ASSERT_TRUE(click_tray(bus, "Open Settings")) << "the program's tray item is not on the bus";
  EXPECT_TRUE(wait_visible("main", true));
  EXPECT_TRUE(
      program_->wait_windows([](const json& w) { return w["main"].value("focused", false); }));
  EXPECT_EQ(
      program_->page("main", "return !!document.querySelector('textarea[aria-label=Message]');"),
      json(true));

  const auto press = [&](const char* selector) {
    return program_->page("main", std::string("const b = document.querySelector(") +
                                      json(selector).dump() +
                                      "); if (!b) return false; b.click(); return true;");
  };
  ASSERT_EQ(press("nav[aria-label=Pages] button[aria-label=History]"), json(true));
  ASSERT_TRUE(wait_until([&] { return active_page() == "History"; }));
  ASSERT_EQ(press("button[aria-label=Close]"), json(true));
  EXPECT_TRUE(wait_visible("main", false));

  ASSERT_TRUE(click_tray(bus, "Open Settings"));
  EXPECT_TRUE(wait_visible("main", true));
  EXPECT_EQ(active_page(), "History");
  g_object_unref(bus);
}

// Quitting while work runs: by the tray's menu and by a polite signal, the program ends with code
// 0 although a stream is held silent or a consent is waiting for the user. The wait bound is
// generous (the consent alone would wait 30 s); it only keeps a hang from lasting.
class QuitWhileBusy : public HotkeyTrayProgram {
 protected:
  void SetUp() override {
    HotkeyTrayProgram::SetUp();
    if (IsSkipped()) return;
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus_ = start_watcher(watcher_);
  }
  void TearDown() override {
    HotkeyTrayProgram::TearDown();
    if (bus_) g_object_unref(bus_);
  }

  std::vector<std::string> ways() const {
    std::vector<std::string> out = {"SIGTERM"};
    if (bus_) out.push_back("tray");
    return out;
  }
  // Quits and waits for the end; the time it took is printed for docs/performance.md, never
  // asserted.
  Exit quit_and_wait(const std::string& way) {
    const auto asked = std::chrono::steady_clock::now();
    quit(way);
    Exit exit = program_->wait_exit(10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    std::printf("[ figures  ] %s: ended after %lld ms\n", way.c_str(),
                static_cast<long long>(took.count()));
    return exit;
  }
  void quit(const std::string& way) {
    if (way == "tray") {
      ASSERT_TRUE(click_tray(bus_, "Quit PimVorra")) << "the tray item is not on the bus";
    } else {
      kill(program_->pid(), SIGTERM);
    }
  }

  GDBusConnection* bus_ = nullptr;
};

TEST_F(QuitWhileBusy, DuringAStreamTheServerHoldsSilent) {
  for (const auto& way : ways()) {
    SCOPED_TRACE(way);
    test::LoopbackLlmServer server(test::Family::OpenAi);
    server.push(test::ScriptedResponse{
        .chunks = {test::sse_data(R"({"choices":[{"delta":{"content":"Hel"}}]})"),
                   test::sse_data(R"({"choices":[{"delta":{"content":"lo"}}]})")},
        .pause_after = 1});
    start(json::object(), json::array({{{"id", "held"},
                                        {"name", "Held"},
                                        {"base_url", server.base_url()},
                                        {"requires_key", false}}}));
    ASSERT_TRUE(program_->send_prompt("held", "hello", "conv-quit"));
    ASSERT_TRUE(server.wait_paused());
    ASSERT_TRUE(program_->wait_page_event("chat:chunk"));
    Exit exit = quit_and_wait(way);
    EXPECT_EQ(exit.status, 0) << exit.stderr_text;
    program_.reset();
  }
}

TEST_F(QuitWhileBusy, DuringAPendingConsent) {
  home_.install_vault_text();
  const auto applications = home_.root() / "data" / "applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "launchcheck.desktop")
      << "[Desktop Entry]\nType=Application\nName=Launch Check\nExec=true\n";
  for (const auto& way : ways()) {
    SCOPED_TRACE(way);
    start({{"auto_approve_tools", false}});
    ASSERT_EQ(invoke("save_api_key", {{"provider", "openai"}, {"key", "sk-desktop-test"}}),
              json({{"ok", nullptr}}));
    // The quick launch asks before it opens anything.
    ASSERT_TRUE(program_->send_prompt("openai", "open launchcheck", "conv-quit"));
    ASSERT_TRUE(program_->wait_page_event("agent:consent"));
    Exit exit = quit_and_wait(way);
    EXPECT_EQ(exit.status, 0) << exit.stderr_text;
    program_.reset();
  }
}

}  // namespace
}  // namespace pv::desktop
