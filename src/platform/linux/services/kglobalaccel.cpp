#include "platform/linux/services/kglobalaccel.hpp"

#include <fmt/format.h>

#include "platform/linux/x11/shortcut_trigger.hpp"

namespace pv::gtk {
namespace {

constexpr const char* kService = "org.kde.kglobalaccel";
constexpr const char* kPath = "/kglobalaccel";
constexpr const char* kInterface = "org.kde.KGlobalAccel";
constexpr int kCallLimitMs = 3000;

GVariant* action_id(const KdeAction& action) {
  const char* names[] = {action.component.c_str(), action.action.c_str(),
                         action.component_name.c_str(), action.action_name.c_str()};
  return g_variant_new_strv(names, 4);
}

// A QKeySequence on the bus: up to four chords, unused ones 0. Only one-chord keys are ours.
GVariant* key_sequence(int code) {
  return g_variant_new("(@ai)", g_variant_new_parsed("[%i, 0, 0, 0]", code));
}

// The reply of `method`, or null (with `error` set when asked) when the call failed.
GVariant* call(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply,
               std::string* error = nullptr) {
  GError* failure = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, kService, kPath, kInterface, method, parameters, G_VARIANT_TYPE(reply),
      G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &failure);
  if (failure != nullptr) {
    if (error != nullptr) *error = failure->message;
    g_error_free(failure);
  }
  return answer;
}

}  // namespace

bool kglobalaccel_running(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs,
      nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has != FALSE;
}

std::optional<Hotkey> kglobalaccel_key(GDBusConnection* bus, const KdeAction& action) {
  GVariant* reply = call(bus, "shortcutKeys", g_variant_new("(@as)", action_id(action)), "(a(ai))");
  if (reply == nullptr) return std::nullopt;
  std::optional<Hotkey> kept;
  GVariant* keys = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, keys);
  GVariant* chords = nullptr;
  while (!kept && g_variant_iter_next(&iter, "(@ai)", &chords)) {
    gsize count = 0;
    const auto* codes =
        static_cast<const gint32*>(g_variant_get_fixed_array(chords, &count, sizeof(gint32)));
    bool one_chord = count > 0;
    for (gsize i = 1; i < count; ++i) one_chord = one_chord && codes[i] == 0;
    if (one_chord) kept = hotkey_of_qt_key_code(codes[0]);
    g_variant_unref(chords);
  }
  g_variant_unref(keys);
  g_variant_unref(reply);
  return kept;
}

std::string kglobalaccel_holder(GDBusConnection* bus, const Hotkey& hotkey,
                                const std::string& own_component) {
  const int code = qt_key_code(hotkey);
  if (code == 0) return {};
  // Match type 0: shortcuts whose key is this one.
  GVariant* reply = call(bus, "globalShortcutsByKey",
                         g_variant_new("(@(ai)(i))", key_sequence(code), 0), "(a(ssssssaiai))");
  if (reply == nullptr) return {};
  std::string holder;
  GVariant* infos = g_variant_get_child_value(reply, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, infos);
  const char* component = nullptr;
  const char* component_name = nullptr;
  while (holder.empty() &&
         g_variant_iter_next(&iter, "(&s&s&s&s&s&s@ai@ai)", nullptr, nullptr, &component,
                             &component_name, nullptr, nullptr, nullptr, nullptr)) {
    if (own_component != component) holder = *component_name ? component_name : component;
  }
  g_variant_unref(infos);
  g_variant_unref(reply);
  return holder;
}

Result<void> kglobalaccel_set_key(GDBusConnection* bus, const KdeAction& action,
                                  const Hotkey& hotkey) {
  const int code = qt_key_code(hotkey);
  if (code == 0) {
    return fail(fmt::format("the key '{}' has no code KDE knows", key_name(hotkey.key)));
  }
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("a(ai)"));
  g_variant_builder_add_value(&keys, key_sequence(code));
  std::string error;
  GVariant* reply = call(
      bus, "setForeignShortcutKeys",
      g_variant_new("(@as@a(ai))", action_id(action), g_variant_builder_end(&keys)), "()", &error);
  if (reply == nullptr)
    return fail(fmt::format("the desktop's shortcut service refused it ({})", error));
  g_variant_unref(reply);
  return {};
}

void kglobalaccel_name(GDBusConnection* bus, const KdeAction& action) {
  // Registering a known action again renames it and its component.
  if (GVariant* reply = call(bus, "doRegister", g_variant_new("(@as)", action_id(action)), "()")) {
    g_variant_unref(reply);
  }
}

}  // namespace pv::gtk
