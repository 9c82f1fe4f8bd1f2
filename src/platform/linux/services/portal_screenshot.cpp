#include "platform/linux/services/portal_screenshot.hpp"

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
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fail(fmt::format("this Wayland session has no screenshot portal ({})", text));
  }
  // The picture taken must be one made for this request: none of the user's files is older.
  const auto requested = file_clock_now();
  auto response = portal_request(
      bus, kInterface, "Screenshot",
      [](const std::string& token) {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
        return g_variant_new("(s@a{sv})", "", g_variant_builder_end(&options));
      },
      limit);
  g_object_unref(bus);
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
  const char* uri = nullptr;
  if (!g_variant_lookup(response->results, "uri", "&s", &uri)) {
    return fail("the desktop's screenshot portal answered without a picture");
  }
  gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
  if (path == nullptr) return fail(fmt::format("the desktop's screenshot is not a file: {}", uri));
  const std::string file = path;
  g_free(path);
  auto image = take_picture_file(file, requested);
  if (!image) return fail(image.error());
  return x11::monitor_part(std::move(*image), monitor, monitors);
}

}  // namespace pv::gtk
