/*
 * Asks the desktop portal for a picture over D-Bus and turns the PNG it wrote into the RGBA pixels
 * of one monitor. portal_screenshot sends the request, waits for the answer, turns the returned
 * URI into a path, has read_png decode that file, removes it and lets cut_out trim the pixels. A
 * failed request, answer or decode ends the call with a readable text. No state is kept between
 * calls.
 */
#include "platform/linux/gtk/portal_screenshot.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "platform/linux/gtk/portal_request.hpp"

namespace pv::gtk {
namespace {

constexpr const char* kInterface = "org.freedesktop.portal.Screenshot";

Result<RgbaImage> read_png(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (pixbuf == nullptr) {
    std::string text = error ? error->message : "unreadable";
    if (error) g_error_free(error);
    return fail(fmt::format("the picture the desktop wrote cannot be read: {}", text));
  }
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* rows = gdk_pixbuf_read_pixels(pixbuf);
  // Multiplied as size_t: 32768 by 32768 pixels at 4 bytes each is 2^32, which would wrap to 0 in
  // 32 bits.
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Rows are found by the stride because they may end in padding: three RGB pixels take 9 bytes
    // but can sit in a stride of 12.
    const guchar* in = rows + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x, in += channels, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = channels == 4 ? in[3] : 255;
    }
  }
  // The rows belong to the pixbuf, so it is released only after the copy.
  g_object_unref(pixbuf);
  return image;
}

// The monitor's part when the desktop's picture holds more than that monitor at its size.
RgbaImage cut_out(RgbaImage image, const MonitorInfo& monitor) {
  // The signs are checked first, as a negative position would turn huge in the cast; the 64-bit
  // sums cannot wrap. A monitor that does not fit leaves the picture uncut.
  const bool inside = monitor.x >= 0 && monitor.y >= 0 && monitor.width > 0 && monitor.height > 0 &&
                      static_cast<std::uint64_t>(monitor.x) + monitor.width <= image.width &&
                      static_cast<std::uint64_t>(monitor.y) + monitor.height <= image.height;
  if (!inside || (monitor.width == image.width && monitor.height == image.height)) return image;
  RgbaImage part;
  part.width = monitor.width;
  part.height = monitor.height;
  part.pixels.resize(static_cast<std::size_t>(part.width) * part.height * 4);
  for (std::uint32_t y = 0; y < part.height; ++y) {
    // For a monitor at x 1920, y 0 in a picture 3840 wide, row 1 starts at pixel 1 * 3840 + 1920 =
    // 5760, which is byte 23040.
    const auto* from = image.pixels.data() +
                       (static_cast<std::size_t>(monitor.y + y) * image.width + monitor.x) * 4;
    std::copy(from, from + static_cast<std::size_t>(part.width) * 4,
              part.pixels.data() + static_cast<std::size_t>(y) * part.width * 4);
  }
  return part;
}

}  // namespace

Result<RgbaImage> portal_screenshot(const MonitorInfo& monitor, std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return fail(fmt::format("this Wayland session has no screenshot portal ({})", text));
  }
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
  if (response->code == 1) {
    return fail("the desktop refused the screenshot (not allowed, or cancelled)");
  }
  const char* uri = nullptr;
  // The URI is looked up only after a zero code. It points into the response's results, so the
  // response must outlive its use.
  if (response->code != 0 || !g_variant_lookup(response->results, "uri", "&s", &uri)) {
    return fail(fmt::format("the desktop's screenshot portal failed (answer {})", response->code));
  }
  // Undoes percent escapes, so a%20b.png in the URI becomes "a b.png" on disk.
  gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
  if (path == nullptr) return fail(fmt::format("the desktop's screenshot is not a file: {}", uri));
  const std::string file = path;
  g_free(path);
  auto image = read_png(file);
  // The desktop keeps no copy of what the agent looked at (sway's file is readable by anyone).
  ::unlink(file.c_str());
  // Checked only after the removal, so that an unreadable picture is removed too.
  if (!image) return fail(image.error());
  return cut_out(std::move(*image), monitor);
}

}  // namespace pv::gtk
