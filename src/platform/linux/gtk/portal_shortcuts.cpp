/*
 * Binds one hotkey through requests to the desktop portal and passes the portal's key signals on
 * to a handler. register_shortcut checks the text, closes the old session, opens new ones and
 * stores the key the desktop reports in registered_. session_ ties the two halves together:
 * open_session fills it, on_signal drops signals that name another session, and close_session
 * empties it. The signals arrive through the main context of the thread that built the manager, so
 * that context has to run for the hotkey to work.
 */
#include "platform/linux/gtk/portal_shortcuts.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "framework/hotkey_text.hpp"
#include "framework/log.hpp"
#include "platform/linux/gtk/portal_request.hpp"
#include "platform/linux/posix/desktop_session.hpp"
#include "platform/linux/x11/shortcut_trigger.hpp"

namespace pv::gtk {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// Sent when binding and compared in reported_trigger and on_signal, so all three must use this
// same id.
constexpr const char* kShortcutId = "toggle-overlay";
// The owner's name on the desktop (KDE's shortcut settings list it under this).
constexpr const char* kSessionToken = "pimvorra";
// Applies to each request on its own: a registration makes five, so a slow desktop can hold the
// caller for nearly 25 s, the closing of sessions aside.
constexpr std::chrono::seconds kAnswerLimit{5};

// Gives a floating variant that the call it is put into takes over, so each use needs a list of
// its own; open_session builds two.
GVariant* shortcut_list(const std::string& trigger) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "description",
                        g_variant_new_string("Show or hide the PimVorra overlay"));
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

// The trigger the desktop reports for our shortcut in a response's "shortcuts", or none when the
// list does not hold it.
std::optional<std::string> reported_trigger(GVariant* results) {
  GVariant* list =
      results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
  if (list == nullptr) return std::nullopt;
  std::optional<std::string> trigger;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* id = nullptr;
  GVariant* properties = nullptr;
  // The id points into the list, while the properties come with a reference of their own that each
  // round must release.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    if (std::string_view(id) == kShortcutId) {
      const char* description = nullptr;
      // Listed without a description gives "", not none: open_session falls back to another
      // response only for none.
      trigger = g_variant_lookup(properties, "trigger_description", "&s", &description)
                    ? description
                    : "";
    }
    g_variant_unref(properties);
  }
  g_variant_unref(list);
  return trigger;
}

// Owns the bus reference, two signal subscriptions and at most one open portal session. The
// subscriptions hold this object's address, so it must stay where it was made.
class PortalShortcuts final : public ShortcutManager {
 public:
  // Takes over the caller's bus reference. The subscriptions last as long as the object and serve
  // whichever session is open.
  explicit PortalShortcuts(GDBusConnection* bus) : bus_(bus) {
    activated_ = subscribe("Activated", ShortcutState::Pressed);
    deactivated_ = subscribe("Deactivated", ShortcutState::Released);
  }
  ~PortalShortcuts() override {
    // Closing the session and unsubscribing both need the bus, so its reference goes last.
    close_session();
    g_dbus_connection_signal_unsubscribe(bus_, activated_);
    g_dbus_connection_signal_unsubscribe(bus_, deactivated_);
    g_object_unref(bus_);
  }

  Result<void> register_shortcut(std::string_view text) override {
    // Text that does not parse, or a key without a desktop name, fails before the old session is
    // touched, so the previous hotkey keeps working.
    auto hotkey = parse_hotkey(text);
    if (!hotkey) return fail(hotkey.error());
    const std::string trigger = shortcut_trigger(*hotkey);
    if (trigger.empty()) {
      return fail(fmt::format("the key '{}' has no name the desktop knows", key_name(hotkey->key)));
    }
    // One hotkey at a time: a new one replaces the session of the old.
    close_session();
    // From here on the old hotkey is gone, and a failure further down leaves no session and
    // nothing registered.
    registered_.clear();
    // Bind, then read back in a fresh session: the first one reports a key that another program
    // holds as bound.
    auto first = open_session(trigger);
    if (!first) return fail(first.error());
    close_session();
    // Only the success counts here: the key this second bind reports is dropped in favour of the
    // list read next. session_ now names the session that stays.
    if (auto kept = open_session(trigger); !kept) return fail(kept.error());
    auto listed = request("ListShortcuts", [this](const std::string& token) {
      return g_variant_new("(o@a{sv})", session_.c_str(), token_options(token));
    });
    if (!listed) {
      close_session();
      return fail(listed.error());
    }
    // A list without our shortcut and one that shows it without a key are treated alike.
    const std::string binding = reported_trigger(listed->results).value_or("");
    if (binding.empty()) {
      close_session();
      // Bound at first and gone on reading back: another program holds it. Bound to nothing
      // from the start: the desktop keeps no key for the shortcut (it remembers that too), which
      // only its own settings change.
      if (!first->empty()) {
        return fail(
            fmt::format("{} {} (the desktop bound no key for it)", text, kShortcutTakenText));
      }
      return fail(fmt::format("the desktop keeps no key for PimVorra's hotkey; set one in {}",
                              settings_place()));
    }
    // The desktop names the key in its own words ("Ctrl+Shift+K", "Meta+F5"): the same key asked
    // for in other words is the one asked for.
    auto desktop_key = parse_hotkey(binding);
    if (desktop_key && *desktop_key == *hotkey) {
      registered_.push_back(Shortcut{std::string(text), *hotkey, {}});
    } else {
      log::info("pimvorra_lib", "The desktop keeps {} as the hotkey (asked for {})", binding, text);
      // Asked for Ctrl+K while the desktop keeps Meta+F5, this stores "Meta+F5", its parsed key
      // and "Ctrl+K" as the text asked for. If the desktop's wording cannot be parsed, the parsed
      // key stays the one asked for.
      registered_.push_back(
          Shortcut{binding, desktop_key ? *desktop_key : *hotkey, std::string(text)});
    }
    // Success means that some key is bound, not that it is the one asked for; registered() tells
    // which.
    return {};
  }

  Result<void> unregister_all() override {
    close_session();
    registered_.clear();
    return {};
  }

  std::vector<Shortcut> registered() const override { return registered_; }
  void set_handler(Handler handler) override { handler_ = std::move(handler); }

  std::string settings_place() const override {
    if (posix::has_desktop(posix::current_desktops(), "KDE")) return "System Settings > Shortcuts";
    return "the desktop's keyboard shortcut settings";
  }

 private:
  // Turns a missing answer and a non-zero code into the same kind of failure, so callers can read
  // the results without checking the code.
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

  // CreateSession with the shortcut, then BindShortcuts; the session stays open in `session_`.
  // Gives the key the desktop reports bound ("" for none).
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
    // A lookup fails when the type differs, so the handle is tried as a string and then as an
    // object path.
    if (!g_variant_lookup(created->results, "session_handle", "&s", &handle) &&
        !g_variant_lookup(created->results, "session_handle", "&o", &handle)) {
      return fail("the desktop's shortcut portal gave no session");
    }
    // Copied because the handle points into the response, and set before the bind, which names the
    // session and on failure closes it again.
    session_ = handle;
    auto bound = request("BindShortcuts", [&](const std::string& token) {
      return g_variant_new("(o@a(sa{sv})s@a{sv})", session_.c_str(), shortcut_list(trigger), "",
                           token_options(token));
    });
    if (!bound) {
      close_session();
      return fail(bound.error());
    }
    // The bind's answer wins even when it is ""; the one from CreateSession counts only if the
    // bind's does not list our shortcut. With neither, the result is "".
    return reported_trigger(bound->results)
        .value_or(reported_trigger(created->results).value_or(""));
  }

  void close_session() {
    if (session_.empty()) return;
    // Waits up to 2 s. The outcome is ignored and session_ is emptied either way, so late signals
    // of the old session no longer match.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kPortalName, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    session_.clear();
  }

  // Lets one callback serve both signals: each subscription carries the state it reports and is
  // deleted by GLib when the subscription ends.
  struct Subscription {
    PortalShortcuts* self;
    ShortcutState state;
  };

  guint subscribe(const char* signal, ShortcutState state) {
    auto* subscription = new Subscription{this, state};
    return g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kInterface, signal, kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &PortalShortcuts::on_signal, subscription,
        [](gpointer data) { delete static_cast<Subscription*>(data); });
  }

  // The portal broadcasts every program's activations: only our own session's count.
  static void on_signal(GDBusConnection* /*bus*/, const char* /*sender*/, const char* /*path*/,
                        const char* /*interface*/, const char* /*signal*/, GVariant* parameters,
                        gpointer data) {
    auto* subscription = static_cast<Subscription*>(data);
    PortalShortcuts* self = subscription->self;
    // The children are read with fixed formats below, so a signal of another shape has to be
    // dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get_child(parameters, 0, "&o", &session);
    g_variant_get_child(parameters, 1, "&s", &id);
    if (self->session_.empty() || self->session_ != session || std::string_view(id) != kShortcutId)
      return;
    // While a registration is under way the session is open but registered_ is still empty; a key
    // pressed then is ignored.
    if (self->registered_.empty() || !self->handler_) return;
    // Both are copied because the handler may register another hotkey or replace the handler,
    // which would destroy them in the middle of the call.
    const Shortcut shortcut = self->registered_.front();
    const Handler handler = self->handler_;
    handler(shortcut, subscription->state);
  }

  GDBusConnection* bus_;
  guint activated_ = 0;
  guint deactivated_ = 0;
  std::string session_;
  // Empty or one entry: the key the desktop really keeps.
  std::vector<Shortcut> registered_;
  Handler handler_;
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
  // The bus reference passes to the manager, which releases it in its destructor.
  return std::make_shared<PortalShortcuts>(bus);
}

}  // namespace pv::gtk
