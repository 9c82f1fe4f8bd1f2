#pragma once
// One request to an xdg-desktop-portal interface and its answer. A portal method answers at once
// with a Request object; the result comes later as that object's Response signal. The signal is
// subscribed before the call (its path is known from our bus name and a token we choose), so a
// late answer cannot be mistaken for a newer one. Nothing waits: the answer, or the failure once
// the deadline has passed, comes to a callback on the main context the request was made on
// (platform/linux/services/bus_call.hpp).
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/result.hpp"
#include "platform/linux/services/bus_call.hpp"

namespace pv::gtk {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The Response: its code (0 success, 1 cancelled by the user, 2 other failure) and results (an
// a{sv}). `sent` is the wall-clock time just before the request went out: what the portal makes
// for this request is not older than that.
struct PortalResponse {
  guint32 code = 2;
  VariantPtr results;
  std::chrono::system_clock::time_point sent;
};

// The handle of a pending request; dropping it ends the request (the callback never runs).
class PortalRequest {
 public:
  PortalRequest() = default;
  PortalRequest(PortalRequest&&) noexcept = default;
  PortalRequest& operator=(PortalRequest&&) noexcept = default;
  ~PortalRequest() = default;
  bool pending() const { return state_ && state_->done; }  // the answer is still to come

  struct State {
    BusCall call;
    BusCall deadline;
    BusSignal response;
    std::function<void(Result<PortalResponse>)> done;
    PortalResponse answer;
  };

 private:
  friend PortalRequest portal_request(GDBusConnection*, const char*, const char*,
                                      const std::function<GVariant*(const std::string&)>&,
                                      std::chrono::milliseconds,
                                      std::function<void(Result<PortalResponse>)>);
  std::unique_ptr<State> state_;
};

// Calls `method` of `interface` on the portal with the parameters `make_parameters` builds from
// the request's handle token (to be put under "handle_token" in the options), and hands `done`
// the Response, or a readable failure when the call fails or no answer comes within `limit` (call
// and answer together).
[[nodiscard]] PortalRequest portal_request(
    GDBusConnection* bus, const char* interface, const char* method,
    const std::function<GVariant*(const std::string& handle_token)>& make_parameters,
    std::chrono::milliseconds limit, std::function<void(Result<PortalResponse>)> done);

// Whether the portal offers `interface` (by its "version" property, at most `limit`).
[[nodiscard]] BusCall portal_offers(GDBusConnection* bus, const char* interface,
                                    std::chrono::milliseconds limit,
                                    std::function<void(bool)> done);

}  // namespace pv::gtk
