#include "platform/linux/services/portal_shortcuts.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/hotkey_text.hpp"
#include "framework/log.hpp"
#include "platform/linux/posix/desktop_session.hpp"
#include "platform/linux/services/kglobalaccel.hpp"
#include "platform/linux/services/portal_request.hpp"
#include "platform/linux/x11/shortcut_trigger.hpp"

namespace pv::gtk {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "toggle-overlay";
// The owner's name on the desktop (KDE's shortcut settings list it under this).
constexpr const char* kSessionToken = "pimvorra";
constexpr const char* kDescription = "Show or hide the PimVorra overlay";
constexpr std::chrono::seconds kAnswerLimit{5};

GVariant* shortcut_list(const std::string& trigger) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "description", g_variant_new_string(kDescription));
  g_variant_builder_add(&options, "{sv}", "preferred_trigger",
                        g_variant_new_string(trigger.c_str()));
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&list, "(s@a{sv})", kShortcutId, g_variant_builder_end(&options));
  return g_variant_builder_end(&list);
}

GVariant* token_options(const std::string& handle_token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string(handle_token.c_str()));
  return g_variant_builder_end(&options);
}

// The trigger the desktop reports for our shortcut in a list of shortcuts (a(sa{sv})), or none
// when the list does not hold it.
std::optional<std::string> listed_trigger(GVariant* list) {
  std::optional<std::string> trigger;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    if (std::string_view(id) == kShortcutId) {
      const char* description = nullptr;
      trigger = g_variant_lookup(properties, "trigger_description", "&s", &description)
                    ? description
                    : "";
    }
    g_variant_unref(properties);
  }
  return trigger;
}

// The same in a response's "shortcuts".
std::optional<std::string> reported_trigger(GVariant* results) {
  GVariant* list =
      results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
  if (list == nullptr) return std::nullopt;
  auto trigger = listed_trigger(list);
  g_variant_unref(list);
  return trigger;
}

constexpr const char* kNoKeyText = "the desktop keeps no key for PimVorra's hotkey";

class PortalShortcuts final : public ShortcutManager {
 public:
  explicit PortalShortcuts(GDBusConnection* bus)
      : bus_(bus),
        kde_(kglobalaccel_running(bus)),
        action_{kSessionToken, kShortcutId, "PimVorra", kDescription} {
    activated_ = subscribe("Activated", &PortalShortcuts::on_activation);
    deactivated_ = subscribe("Deactivated", &PortalShortcuts::on_activation);
    changed_ = subscribe("ShortcutsChanged", &PortalShortcuts::on_shortcuts_changed);
  }
  ~PortalShortcuts() override {
    close_session();
    for (guint id : {activated_, deactivated_, changed_})
      g_dbus_connection_signal_unsubscribe(bus_, id);
    g_object_unref(bus_);
  }

  Result<void> register_shortcut(std::string_view text) override {
    auto hotkey = parse_hotkey(text);
    if (!hotkey) return fail(hotkey.error());
    const std::string trigger = shortcut_trigger(*hotkey);
    if (trigger.empty()) {
      return fail(fmt::format("the key '{}' has no name the desktop knows", key_name(hotkey->key)));
    }
    const bool changing = std::exchange(changing_, false);
    const std::optional<Hotkey> replacing = std::exchange(replacing_, std::nullopt);
    registered_.clear();
    // The portal alone binds a new key only in a session that asks for it; KDE's own service
    // rebinds in the one open.
    if (!kde_ && !session_.empty() && session_trigger_ != trigger) close_session();
    std::optional<std::string> listed;
    if (session_.empty()) {
      auto opened = open_session(trigger);
      if (!opened) return fail(opened.error());
      listed = *opened;
    }
    if (!kde_) {
      if (!listed) {
        auto again = list_session();
        if (!again) return fail(again.error());
        listed = again->value_or("");
      }
      if (listed->empty()) return fail(kNoKeyText);
      // The desktop names the key in its own words ("Ctrl+Shift+K", "Meta+F5").
      if (auto desktop_key = parse_hotkey(*listed)) {
        keep(*desktop_key, text, *hotkey);
      } else {
        registered_.push_back(Shortcut{*listed, *hotkey, std::string(text)});
      }
      return {};
    }
    // What KDE keeps, asked of its own service: the portal reports a key that another program
    // holds as bound in the session that asked for it, although nothing was stored.
    std::optional<Hotkey> kept = kglobalaccel_key(bus_, action_);
    const std::string holder =
        kept == *hotkey ? "" : kglobalaccel_holder(bus_, *hotkey, kSessionToken);
    // A change through the settings where the desktop keeps no key, or keeps the one replaced,
    // makes the new key the desktop's binding, as its own settings would. At start-up a binding
    // (or "none") the desktop stored stands: the user may have chosen it there.
    if (changing && holder.empty() && kept != *hotkey && (!kept || kept == replacing)) {
      if (auto set = kglobalaccel_set_key(bus_, action_, *hotkey); !set) return fail(set.error());
      kept = kglobalaccel_key(bus_, action_);
    }
    if (!holder.empty() && (!kept || changing)) {
      return fail(fmt::format("{} {} ({})", text, kShortcutTakenText, holder));
    }
    if (!kept) return fail(kNoKeyText);
    keep(*kept, text, *hotkey);
    return {};
  }

  // The session stays open: it is what makes the desktop deliver the key, and a change through
  // the settings registers again at once. Until then no press is reported.
  Result<void> unregister_all() override {
    changing_ = true;
    replacing_ = registered_.empty() ? std::nullopt : std::optional(registered_.front().hotkey);
    registered_.clear();
    return {};
  }

  std::vector<Shortcut> registered() const override { return registered_; }
  void set_handler(Handler handler) override { handler_ = std::move(handler); }
  void set_change_handler(const ChangeHandler& handler) override { change_handler_ = handler; }

  std::string settings_place() const override {
    if (posix::has_desktop(posix::current_desktops(), "KDE")) return "System Settings > Shortcuts";
    return "the desktop's keyboard shortcut settings";
  }

 private:
  // The desktop's key in force: the one asked for (in whatever words), or another it kept.
  void keep(const Hotkey& desktop_key, std::string_view text, const Hotkey& asked) {
    if (desktop_key == asked) {
      registered_.push_back(Shortcut{std::string(text), asked, {}});
      return;
    }
    const std::string name = format_hotkey(desktop_key);
    log::info("pimvorra_lib", "The desktop keeps {} as the hotkey (asked for {})", name, text);
    registered_.push_back(Shortcut{name, desktop_key, std::string(text)});
  }

  template <class Make>
  Result<PortalResponse> request(const char* method, Make make) {
    auto response = portal_request(bus_, kInterface, method, make, kAnswerLimit);
    if (!response) return fail(response.error());
    if (response->code != 0) {
      return fail(
          fmt::format("the desktop refused the shortcut ({} answered {})", method, response->code));
    }
    return response;
  }

  // CreateSession with the shortcut (Plasma 5.27 binds it there, keeping a key it stored before),
  // then what the session lists; BindShortcuts only for a shortcut the desktop does not list yet:
  // KDE answers every BindShortcuts by opening its shortcut settings, which take the focus. The
  // session stays open in `session_`. Gives the key the desktop reports bound ("" for none).
  Result<std::string> open_session(const std::string& trigger) {
    auto created = request("CreateSession", [&](const std::string& token) {
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&options, "{sv}", "session_handle_token",
                            g_variant_new_string(kSessionToken));
      g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(trigger));
      return g_variant_new("(@a{sv})", g_variant_builder_end(&options));
    });
    if (!created) return fail(created.error());
    const char* handle = nullptr;
    if (!g_variant_lookup(created->results, "session_handle", "&s", &handle) &&
        !g_variant_lookup(created->results, "session_handle", "&o", &handle)) {
      return fail("the desktop's shortcut portal gave no session");
    }
    session_ = handle;
    session_trigger_ = trigger;
    // The portal files the program under its token; KDE's settings show the name it is given.
    if (kde_) kglobalaccel_name(bus_, action_);
    auto listed = list_session();
    if (!listed) {
      close_session();
      return fail(listed.error());
    }
    if (*listed) return **listed;
    auto bound = request("BindShortcuts", [&](const std::string& token) {
      return g_variant_new("(o@a(sa{sv})s@a{sv})", session_.c_str(), shortcut_list(trigger), "",
                           token_options(token));
    });
    if (!bound) {
      close_session();
      return fail(bound.error());
    }
    return reported_trigger(bound->results).value_or("");
  }

  // The key the open session lists for the shortcut ("" for none), none when it lists no such
  // shortcut.
  Result<std::optional<std::string>> list_session() {
    auto listed = request("ListShortcuts", [this](const std::string& token) {
      return g_variant_new("(o@a{sv})", session_.c_str(), token_options(token));
    });
    if (!listed) return fail(listed.error());
    return reported_trigger(listed->results);
  }

  void close_session() {
    if (session_.empty()) return;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    session_.clear();
    session_trigger_.clear();
  }

  using SignalBody = void (PortalShortcuts::*)(const char* signal, GVariant* parameters);
  struct Subscription {
    PortalShortcuts* self;
    SignalBody body;
  };

  guint subscribe(const char* signal, SignalBody body) {
    auto* subscription = new Subscription{this, body};
    return g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kInterface, signal, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection* /*bus*/, const char* /*sender*/, const char* /*path*/,
           const char* /*interface*/, const char* name, GVariant* parameters, gpointer data) {
          auto* s = static_cast<Subscription*>(data);
          // The portal broadcasts every program's signals: only our own session's count.
          const char* session = nullptr;
          if (!g_variant_is_container(parameters) || g_variant_n_children(parameters) < 2) return;
          GVariant* first = g_variant_get_child_value(parameters, 0);
          if (g_variant_is_of_type(first, G_VARIANT_TYPE_OBJECT_PATH))
            session = g_variant_get_string(first, nullptr);
          const bool ours =
              session != nullptr && !s->self->session_.empty() && s->self->session_ == session;
          g_variant_unref(first);
          if (ours) (s->self->*(s->body))(name, parameters);
        },
        subscription, [](gpointer data) { delete static_cast<Subscription*>(data); });
  }

  void on_activation(const char* signal, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* id = nullptr;
    g_variant_get_child(parameters, 1, "&s", &id);
    if (std::string_view(id) != kShortcutId || registered_.empty() || !handler_) return;
    const Shortcut shortcut = registered_.front();
    const Handler handler = handler_;
    handler(shortcut, std::string_view(signal) == "Activated" ? ShortcutState::Pressed
                                                              : ShortcutState::Released);
  }

  // The key changed in the desktop's own settings (or by our own change, which is known already).
  void on_shortcuts_changed(const char* /*signal*/, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
    std::optional<Hotkey> now;
    if (kde_) {
      now = kglobalaccel_key(bus_, action_);
    } else {
      GVariant* list = g_variant_get_child_value(parameters, 1);
      const auto reported = listed_trigger(list);
      g_variant_unref(list);
      if (!reported) return;
      if (auto parsed = parse_hotkey(*reported)) now = *parsed;
    }
    const auto before =
        registered_.empty() ? std::nullopt : std::optional(registered_.front().hotkey);
    if (now == before) return;
    registered_.clear();
    if (now) {
      log::info("pimvorra_lib", "The desktop's settings made {} the hotkey", format_hotkey(*now));
      registered_.push_back(Shortcut{format_hotkey(*now), *now, {}});
    } else {
      log::info("pimvorra_lib", "The desktop's settings took the hotkey away");
    }
    if (change_handler_) change_handler_(now ? "" : kNoKeyText);
  }

  GDBusConnection* bus_;
  bool kde_;  // KDE's own shortcut service is there (the portal files the shortcut with it)
  KdeAction action_;
  guint activated_ = 0;
  guint deactivated_ = 0;
  guint changed_ = 0;
  std::string session_;
  std::string session_trigger_;
  // Set by unregister_all for the registration that follows: a change through the settings, and
  // the key it replaces.
  bool changing_ = false;
  std::optional<Hotkey> replacing_;
  std::vector<Shortcut> registered_;
  Handler handler_;
  ChangeHandler change_handler_;
};

}  // namespace

std::shared_ptr<ShortcutManager> make_portal_shortcuts() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error) g_error_free(error);
    return nullptr;
  }
  if (!portal_offers(bus, kInterface, std::chrono::seconds(3))) {
    g_object_unref(bus);
    return nullptr;
  }
  return std::make_shared<PortalShortcuts>(bus);
}

}  // namespace pv::gtk
