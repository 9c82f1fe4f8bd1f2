#include "platform/linux/services/portal_screenshot.hpp"

#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/linux/services/png_picture.hpp"
#include "platform/linux/services/portal_request.hpp"
#include "platform/linux/x11/x11_capture.hpp"

namespace pv::gtk {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.Screenshot";

}  // namespace

Result<RgbaImage> portal_screenshot(const MonitorInfo& monitor,
                                    const std::vector<MonitorInfo>& monitors,
                                    std::chrono::milliseconds limit) {
  GError* error = nullptr;
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (bus == nullptr) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fail(fmt::format("this Wayland session has no screenshot portal ({})", text));
  }
  // The picture taken must be one made for this request: none of the user's files is older.
  const auto requested = file_clock_now();
  // A tool's thread: the request's answers come to a context of its own, which this thread runs
  // until the answer or the deadline; the main loop is not involved.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<Result<PortalResponse>> answered;
  {
    auto request = portal_request(
        bus.get(), kInterface, "Screenshot",
        [](const std::string& token) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
          g_variant_builder_add(&options, "{sv}", "handle_token",
                                g_variant_new_string(token.c_str()));
          g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
          return g_variant_new("(s@a{sv})", "", g_variant_builder_end(&options));
        },
        limit, [&answered](Result<PortalResponse> outcome) { answered = std::move(outcome); });
    wait_on_this_thread([&answered] { return answered.has_value(); });
  }
  settle_this_thread();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  auto& response = *answered;
  if (!response) {
    return fail(
        fmt::format("the desktop's screenshot portal gave no picture: {}", response.error()));
  }
  // 1: the user said no or cancelled; 2: anything else, GNOME's stored "no" among it.
  if (response->code == 1) {
    return fail("the desktop refused the screenshot (not allowed, or cancelled)");
  }
  if (response->code != 0) {
    return fail("the desktop refused the screenshot (not allowed, or it failed)");
  }
  const VariantPtr uri_value = lookup(response->results.get(), "uri", G_VARIANT_TYPE_STRING);
  if (uri_value == nullptr) {
    return fail("the desktop's screenshot portal answered without a picture");
  }
  const char* uri = g_variant_get_string(uri_value.get(), nullptr);
  gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
  // No file of ours has a name longer than the system takes.
  if (path != nullptr && std::strlen(path) >= PATH_MAX) {
    g_free(path);
    path = nullptr;
  }
  if (path == nullptr) {
    return fail(fmt::format("the desktop's screenshot is not a file: {}", quoted_part(uri)));
  }
  const std::string file = path;
  g_free(path);
  auto image = take_picture_file(file, requested);
  if (!image) return fail(image.error());
  return x11::monitor_part(std::move(*image), monitor, monitors);
}

}  // namespace pv::gtk
