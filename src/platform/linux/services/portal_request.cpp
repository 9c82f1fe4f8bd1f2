#include "platform/linux/services/portal_request.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>

namespace pv::gtk {
namespace {

std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return "pimvorra" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// The Request object's path: our unique name without the ':' and with '.' as '_', then the token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  const char* unique = g_dbus_connection_get_unique_name(bus);
  std::string sender = unique != nullptr ? unique : "";
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (auto& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

using State = PortalRequest::State;

// Ends the request and hands over its outcome; `state` may be gone once this returns.
void finish(State& state, Result<PortalResponse> outcome) {
  auto done = std::move(state.done);
  state.done = nullptr;
  state.call.cancel();
  state.deadline.cancel();
  state.response.reset();
  if (done) done(std::move(outcome));
}

BusSignal subscribe(GDBusConnection* bus, const std::string& path, State& state) {
  return BusSignal(bus, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(),
                   [&state](const char* /*signal*/, GVariant* parameters) {
                     if (!state.done) return;
                     // A Response of another form is no answer; the deadline still stands.
                     if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
                     g_variant_get_child(parameters, 0, "u", &state.answer.code);
                     state.answer.results = child(parameters, 1);
                     finish(state, std::move(state.answer));
                   });
}

}  // namespace

PortalRequest portal_request(
    GDBusConnection* bus, const char* interface, const char* method,
    const std::function<GVariant*(const std::string& handle_token)>& make_parameters,
    std::chrono::milliseconds limit, std::function<void(Result<PortalResponse>)> done) {
  PortalRequest request;
  request.state_ = std::make_unique<State>();
  State& state = *request.state_;
  state.done = std::move(done);
  const std::string token = next_token();
  const std::string path = request_path(bus, token);
  state.response = subscribe(bus, path, state);
  const std::string name = method;
  state.deadline = after(limit, [&state, name, limit] {
    finish(state, fail(fmt::format("{} got no answer within {:g} s", name,
                                   static_cast<double>(limit.count()) / 1000.0)));
  });
  state.answer.sent = std::chrono::system_clock::now();
  state.call = bus_call(
      bus, {kPortalName, kPortalPath, interface}, method, make_parameters(token), "(o)", limit,
      [&state,
       bus = std::shared_ptr<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(bus)), g_object_unref),
       path](Reply reply) {
        if (!reply) {
          finish(state, fail(reply.error()));
          return;
        }
        // A portal older than the handle_token option answers with another path; the Response
        // then comes there. The reply's type is checked: it is an object path.
        const char* handle = nullptr;
        g_variant_get(reply->get(), "(&o)", &handle);
        if (path != handle) state.response = subscribe(bus.get(), handle, state);
      });
  return request;
}

BusCall portal_offers(GDBusConnection* bus, const char* interface, std::chrono::milliseconds limit,
                      std::function<void(bool)> done) {
  return bus_call(bus, {kPortalName, kPortalPath, "org.freedesktop.DBus.Properties"}, "Get",
                  g_variant_new("(ss)", interface, "version"), "(v)", limit,
                  [done = std::move(done)](Reply reply) { done(reply.has_value()); });
}

}  // namespace pv::gtk
