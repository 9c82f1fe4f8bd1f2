#include "platform/linux/services/portal_request.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

namespace pv::gtk {
namespace {

std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return "pimvorra" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The Request object's path: our unique name without the ':' and with '.' as '_', then the token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (auto& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

struct Waiting {
  bool answered = false;
  PortalResponse response;
};

void on_response(GDBusConnection* /*bus*/, const char* /*sender*/, const char* /*path*/,
                 const char* /*interface*/, const char* /*signal*/, GVariant* parameters,
                 gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  if (waiting->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(parameters, "(u@a{sv})", &waiting->response.code, &waiting->response.results);
  waiting->answered = true;
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<PortalResponse> portal_request(
    GDBusConnection* bus, const char* interface, const char* method,
    const std::function<GVariant*(const std::string& handle_token)>& make_parameters,
    std::chrono::milliseconds limit) {
  const std::string token = next_token();
  const std::string path = request_path(bus, token);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Waiting waiting;
  const auto subscribe = [&](const char* at) {
    return g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request",
                                              "Response", at, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_response, &waiting, nullptr);
  };
  guint subscription = subscribe(path.c_str());
  bool past_deadline = false;
  GSource* deadline = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(deadline, on_deadline, &past_deadline, nullptr);
  g_source_attach(deadline, context);

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortalName, kPortalPath, interface, method,
                                                make_parameters(token), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(limit.count()), nullptr, &error);
  std::string failure;
  if (reply == nullptr) {
    failure = std::string(method) + " failed: " + (error ? error->message : "no answer");
    if (error) g_error_free(error);
  } else {
    // A portal older than the handle_token option answers with another path; the Response then
    // comes there.
    const char* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    if (path != handle) {
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      subscription = subscribe(handle);
    }
    g_variant_unref(reply);
    while (!waiting.answered && !past_deadline) g_main_context_iteration(context, TRUE);
    if (!waiting.answered) {
      failure = fmt::format("{} got no answer within {:g} s", method,
                            static_cast<double>(limit.count()) / 1000.0);
    }
  }
  // The callback holds &waiting: no answer may arrive after this.
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_source_destroy(deadline);
  g_source_unref(deadline);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!failure.empty()) return fail(failure);
  return std::move(waiting.response);
}

bool portal_offers(GDBusConnection* bus, const char* interface, std::chrono::milliseconds limit) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(limit.count()), nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace pv::gtk
