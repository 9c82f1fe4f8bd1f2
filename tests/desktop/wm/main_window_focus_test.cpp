// What the user types right after the program has shown the main window goes into its message
// box: after "Expand" under an answer (a second and a third time too, with the main window still
// up behind the overlay), after the overlay's "Open in main window" and after the tray's click,
// with the real interface (ui/dist), real pointer clicks and real key presses. Run inside
// PIMVORRA_WM=openbox|xfce|mate|kde scripts/desktop-session.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "model_turns.hpp"
#include "wm/wm_desktop.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class MainWindowFocus : public WmDesktop {
 protected:
  using WmDesktop::WmDesktop;

  // The program with the real interface, its default a provider answering from the loopback
  // model server; returns once the overlay, shown at start, has its prompt focused.
  void start_interface() {
    home_.write_settings(
        complete_settings({{"default_provider", "loopback"}, {"default_model", "loop-model"}}),
        json::array({{{"id", "loopback"},
                      {"name", "Loopback Server"},
                      {"base_url", model_.base_url()},
                      {"requires_key", false}}}));
    program_ = Program::start(home_, PIMVORRA_UI_TEST_PROGRAM);
    ASSERT_TRUE(program_);
    ASSERT_TRUE(overlay_prompt_focused(60s)) << program_->windows();
    ASSERT_TRUE(
        program_->wait_page("main", "document.querySelector('nav[aria-label=Pages]')", 60s));
  }
  bool overlay_prompt_focused(std::chrono::milliseconds limit = 15s) {
    return program_->wait_windows(
               [](const json& w) {
                 return w["overlay"].value("visible", false) &&
                        w["overlay"].value("focused", false);
               },
               limit) &&
           program_->wait_page("overlay",
                               "document.activeElement?.getAttribute('aria-label') === 'Prompt'");
  }
  // The hotkey where the program holds Alt+Space; MATE's marco and Plasma's KRunner keep it, and
  // there a second start brings the overlay up.
  bool bring_up_overlay() {
    if (wm_ == "openbox" || wm_ == "xfce") return bring_up_overlay_by_hotkey();
    auto second = Program::spawn(home_, PIMVORRA_UI_TEST_PROGRAM);
    return !second->connected_or_ended() && second->wait_exit(10s).status == 0;
  }
  // Asks `question` in the overlay with real keys; the model answers "Answer to " and it.
  void ask(const std::string& question) {
    model_.push(turn({"Answer to " + question}));
    ASSERT_EQ(std::system(("xdotool type --delay 5 -- '" + question + "'").c_str()), 0);
    ASSERT_EQ(std::system("xdotool key Return"), 0);
    ASSERT_TRUE(program_->wait_page(
        "overlay", "document.querySelector('[data-role=answer]')?.textContent === " +
                       json("Answer to " + question).dump()));
  }
  // Whether the keys of `text`, typed with nothing else done, arrive in the main window's message
  // box (which then ends with them).
  bool typed_into_message_box(const std::string& text) {
    if (std::system(("xdotool type --delay 5 -- '" + text + "'").c_str()) != 0) return false;
    return program_->wait_page(
        "main", "document.querySelector('textarea[aria-label=Message]')?.value.endsWith(" +
                    json(text).dump() + ")");
  }
  std::string where_the_keys_went() {
    return program_
               ->page("main",
                      "return [document.activeElement?.outerHTML.slice(0, 80), document.hasFocus(),"
                      " document.querySelector('textarea[aria-label=Message]')?.value];")
               .dump() +
           ", windows " + program_->windows().dump() + ", " + keyboard_report();
  }
  // The tray host's left click on the program's StatusNotifier item; false without a host.
  static bool activate_tray_item() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    bool done = false;
    GVariant* items = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (items != nullptr) {
      GVariant* list = nullptr;
      g_variant_get(items, "(v)", &list);
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const char* entry = nullptr;
      while (!done && g_variant_iter_next(&iter, "&s", &entry)) {
        const std::string item = entry;
        const auto slash = item.find('/');
        if (slash == std::string::npos) continue;
        GVariant* r = g_dbus_connection_call_sync(
            bus, item.substr(0, slash).c_str(), item.substr(slash).c_str(),
            "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
        done = r != nullptr;
      }
      g_variant_unref(list);
      g_variant_unref(items);
    }
    g_object_unref(bus);
    return done;
  }

  // Each way the program shows the main window, in turn, each followed by typed keys.
  void keys_land_in_the_message_box() {
    start_interface();
    const auto expand = [&](const std::string& question) {
      return [this, question] {
        if (!program_->windows()["overlay"].value("visible", false) && !bring_up_overlay())
          return false;
        if (!overlay_prompt_focused()) return false;
        ask(question);
        return program_->press("overlay", "button[title=Expand]");
      };
    };
    struct Way {
      const char* name;
      std::function<bool()> show;
    };
    const std::vector<Way> ways = {
        {"first Expand", expand("first question")},
        {"second Expand", expand("second question")},
        {"third Expand", expand("third question")},
        {"Open in main window",
         [&] {
           return bring_up_overlay() && overlay_prompt_focused() &&
                  program_->press("overlay", "button[title='Open in main window']");
         }},
        {"tray click after Close",
         [&] {
           if (!program_->press("main", "button[aria-label=Close]")) return false;
           if (!program_->wait_windows(
                   [](const json& w) { return !w["main"].value("visible", true); }))
             return false;
           return activate_tray_item();
         }},
    };
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      if (std::string(way.name).starts_with("tray") && !activate_tray_item_possible()) {
        std::printf("[ SKIPPED  ] %s: no StatusNotifier host on this desktop\n", way.name);
        continue;
      }
      ASSERT_TRUE(way.show()) << program_->windows();
      ASSERT_TRUE(program_->wait_windows([](const json& w) {
        return w["main"].value("visible", false) && w["main"].value("focused", false);
      })) << where_the_keys_went();
      const std::string text = std::string(" typed after ") + way.name;
      EXPECT_TRUE(typed_into_message_box(text)) << where_the_keys_went();
    }
  }
  static bool activate_tray_item_possible() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r != nullptr) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    g_object_unref(bus);
    return owned;
  }
};

class OpenboxMainWindowFocus : public MainWindowFocus {
 protected:
  OpenboxMainWindowFocus() : MainWindowFocus("openbox") {}
};
class XfceMainWindowFocus : public MainWindowFocus {
 protected:
  XfceMainWindowFocus() : MainWindowFocus("xfce") {}
};

class MateMainWindowFocus : public MainWindowFocus {
 protected:
  MateMainWindowFocus() : MainWindowFocus("mate") {}
};
class KdeX11MainWindowFocus : public MainWindowFocus {
 protected:
  KdeX11MainWindowFocus() : MainWindowFocus("kde") {}
};

TEST_F(OpenboxMainWindowFocus, KeysTypedAfterEachShowingLandInTheMessageBox) {
  keys_land_in_the_message_box();
}
TEST_F(XfceMainWindowFocus, KeysTypedAfterEachShowingLandInTheMessageBox) {
  keys_land_in_the_message_box();
}
TEST_F(MateMainWindowFocus, KeysTypedAfterEachShowingLandInTheMessageBox) {
  keys_land_in_the_message_box();
}
TEST_F(KdeX11MainWindowFocus, KeysTypedAfterEachShowingLandInTheMessageBox) {
  keys_land_in_the_message_box();
}

}  // namespace
}  // namespace pv::desktop
