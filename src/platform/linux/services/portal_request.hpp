#pragma once
// One request to an xdg-desktop-portal interface and its answer. A portal method answers at once
// with a Request object; the result comes later as that object's Response signal. The signal is
// subscribed before the call (its path is known from our bus name and a token we choose), and
// waited for on a private main context, so the caller's thread (the main loop included) stays
// where it is and a late answer cannot be mistaken for a newer one.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>

#include "framework/result.hpp"

namespace pv::gtk {

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The Response: its code (0 success, 1 cancelled by the user, 2 other failure) and results (a
// floating-free a{sv} that the caller owns).
struct PortalResponse {
  guint32 code = 2;
  GVariant* results = nullptr;
  PortalResponse() = default;
  PortalResponse(const PortalResponse&) = delete;
  PortalResponse& operator=(const PortalResponse&) = delete;
  PortalResponse(PortalResponse&& other) noexcept : code(other.code), results(other.results) {
    other.results = nullptr;
  }
  ~PortalResponse() {
    if (results != nullptr) g_variant_unref(results);
  }
};

// Calls `method` of `interface` on the portal with the parameters `make_parameters` builds from
// the request's handle token (to be put under "handle_token" in the options), and waits for the
// Response at most `limit` (call and answer together). Fails with a readable text when the call
// fails or no answer comes in time.
Result<PortalResponse> portal_request(
    GDBusConnection* bus, const char* interface, const char* method,
    const std::function<GVariant*(const std::string& handle_token)>& make_parameters,
    std::chrono::milliseconds limit);

// Whether the portal offers `interface` (reads its "version" property, at most `limit`).
bool portal_offers(GDBusConnection* bus, const char* interface, std::chrono::milliseconds limit);

}  // namespace pv::gtk
