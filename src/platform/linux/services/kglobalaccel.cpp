/*
 * Asks KDE's shortcut service over D-Bus which key an action has and who holds a key, and sets an
 * action's key and names. Each function packs its arguments into a GVariant, sends them through
 * `bus_call` with a time limit, and unpacks the reply in a callback that passes a plain result to
 * `done`. Keys travel as Qt key codes, converted on the way out and back.
 */
#include "platform/linux/services/kglobalaccel.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/linux/x11/shortcut_trigger.hpp"

namespace pv::gtk {
namespace {

constexpr BusTarget kService{"org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel"};

// The service reads the four names by position, so their order matters: both unique names first,
// then both shown names. The result is floating and is taken over by the `g_variant_new` it is
// passed to.
GVariant* action_id(const KdeAction& action) {
  const char* names[] = {action.component.c_str(), action.action.c_str(),
                         action.component_name.c_str(), action.action_name.c_str()};
  return g_variant_new_strv(names, 4);
}

// A QKeySequence on the bus: up to four chords, unused ones 0. Only one-chord keys are ours.
GVariant* key_sequence(int code) {
  return g_variant_new("(@ai)", g_variant_new_parsed("[%i, 0, 0, 0]", code));
}

// Sends one method to the service; `reply` is the type expected back, such as "(a(ai))".
BusCall call(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply,
             ReplyHandler done) {
  return bus_call(bus, kService, method, parameters, reply,
                  std::chrono::duration_cast<std::chrono::milliseconds>(kKglobalaccelLimit),
                  std::move(done));
}

// The first one-chord key of a list of key sequences (a(ai)).
std::optional<Hotkey> first_key(GVariant* keys) {
  // Sequences that are no single chord, or whose code gives no `Hotkey`, are passed over, so the
  // result may come from a later item.
  GVariantIter iter;
  g_variant_iter_init(&iter, keys);
  for (GVariant* item = nullptr; (item = g_variant_iter_next_value(&iter)) != nullptr;) {
    const VariantPtr sequence(item);
    const VariantPtr chords = child(sequence.get(), 0);
    gsize count = 0;
    const auto* codes =
        static_cast<const gint32*>(g_variant_get_fixed_array(chords.get(), &count, sizeof(gint32)));
    // [k, 0, 0, 0] is one chord, [k, m, 0, 0] is two, and an empty array is none; the count is
    // tested first, so `codes[0]` is read only when it exists.
    bool one_chord = count > 0;
    for (gsize i = 1; i < count; ++i) one_chord = one_chord && codes[i] == 0;
    if (one_chord) {
      if (auto key = hotkey_of_qt_key_code(codes[0])) return key;
    }
  }
  return std::nullopt;
}

}  // namespace

BusCall kglobalaccel_running(GDBusConnection* bus, std::function<void(bool)> done) {
  // The bus itself is asked, not the service, so the question doesn't start a service that isn't
  // running. A failed call counts as not running.
  return bus_call(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"},
                  "NameHasOwner", g_variant_new("(s)", kService.name), "(b)",
                  std::chrono::duration_cast<std::chrono::milliseconds>(kKglobalaccelLimit),
                  [done = std::move(done)](Reply reply) {
                    gboolean has = FALSE;
                    if (reply) g_variant_get(reply->get(), "(b)", &has);
                    done(has != FALSE);
                  });
}

BusCall kglobalaccel_key(GDBusConnection* bus, const KdeAction& action,
                         std::function<void(Result<std::optional<Hotkey>>)> done) {
  return call(bus, "shortcutKeys", g_variant_new("(@as)", action_id(action)), "(a(ai))",
              [done = std::move(done)](Reply reply) {
                // A failed call stays distinct from an action without a key, which succeeds with
                // an empty optional.
                if (!reply) {
                  done(fail(fmt::format("the desktop's shortcut service: {}", reply.error())));
                  return;
                }
                const VariantPtr keys = child(reply->get(), 0);
                done(first_key(keys.get()));
              });
}

BusCall kglobalaccel_holder(GDBusConnection* bus, const Hotkey& hotkey,
                            const std::string& own_component,
                            std::function<void(std::string)> done) {
  const int code = qt_key_code(hotkey);
  // Code 0 means the key has no Qt code, so there is nothing to ask. The empty answer still comes
  // through a zero timer, as a callback like the other answers.
  if (code == 0) {
    return after(std::chrono::milliseconds(0), [done = std::move(done)] { done({}); });
  }
  // Match type 0: shortcuts whose key is this one.
  return call(
      bus, "globalShortcutsByKey", g_variant_new("(@(ai)(i))", key_sequence(code), 0),
      "(a(ssssssaiai))", [done = std::move(done), own_component](Reply reply) {
        std::string holder;
        if (reply) {
          const VariantPtr infos = child(reply->get(), 0);
          GVariantIter iter;
          g_variant_iter_init(&iter, infos.get());
          // These point into `infos` and aren't freed; `holder` gets its text before `infos` goes.
          const char* component = nullptr;
          const char* component_name = nullptr;
          // Of the eight fields only the third and fourth, the component's unique and shown names,
          // are read. The loop ends at the first holder found.
          while (holder.empty() &&
                 g_variant_iter_next(&iter, "(&s&s&s&s&s&s@ai@ai)", nullptr, nullptr, &component,
                                     &component_name, nullptr, nullptr, nullptr, nullptr)) {
            // Our own component's shortcuts are no conflict. The comparison uses the unique name,
            // and the shown name is preferred for the text unless it is empty.
            if (own_component != component) {
              holder = quoted_part(*component_name ? component_name : component);
            }
          }
        }
        done(std::move(holder));
      });
}

BusCall kglobalaccel_set_key(GDBusConnection* bus, const KdeAction& action, const Hotkey& hotkey,
                             std::function<void(Result<void>)> done) {
  const int code = qt_key_code(hotkey);
  if (code == 0) {
    // `hotkey` is copied into the callback because the message is built only when the timer fires.
    return after(std::chrono::milliseconds(0), [done = std::move(done), hotkey] {
      done(fail(fmt::format("the key '{}' has no code KDE knows", key_name(hotkey.key))));
    });
  }
  // The list sent holds exactly one sequence, with the key as its only chord.
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("a(ai)"));
  g_variant_builder_add_value(&keys, key_sequence(code));
  return call(
      bus, "setForeignShortcutKeys",
      g_variant_new("(@as@a(ai))", action_id(action), g_variant_builder_end(&keys)), "()",
      [done = std::move(done)](Reply reply) {
        if (!reply) {
          done(fail(fmt::format("the desktop's shortcut service refused it ({})", reply.error())));
          return;
        }
        done({});
      });
}

BusCall kglobalaccel_name(GDBusConnection* bus, const KdeAction& action) {
  // Registering a known action again renames it and its component.
  return call(bus, "doRegister", g_variant_new("(@as)", action_id(action)), "()",
              [](Reply /*reply*/) {});
}

}  // namespace pv::gtk
