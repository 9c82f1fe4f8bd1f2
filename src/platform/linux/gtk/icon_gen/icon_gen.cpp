// Makes the program's icon for the desktop's menus and docks: the page's logo (white, as the page
// shows it on its dark looks) on a rounded tile of the program's indigo, so that it reads on light
// and dark menus alike, at each size asked for.
//   pimvorra_icon_gen LOGO.png OUT_DIR SIZE...   writes OUT_DIR/SIZExSIZE/apps/com.pimvorra.app.png
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The tile's colour: the accent of the page and the tray's ring (#6366F1).
constexpr double kRed = 0x63 / 255.0;
constexpr double kGreen = 0x66 / 255.0;
constexpr double kBlue = 0xF1 / 255.0;

void rounded_square(cairo_t* cr, double size, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, size - radius, size - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, size - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

bool write_icon(cairo_surface_t* logo, int size, const std::filesystem::path& file) {
  cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(icon);
  rounded_square(cr, size, size / 5.0);
  cairo_set_source_rgb(cr, kRed, kGreen, kBlue);
  cairo_fill(cr);
  // The logo fills 80 % of the tile, centred.
  const double inner = size * 0.8;
  const double scale = inner / cairo_image_surface_get_width(logo);
  cairo_translate(cr, (size - inner) / 2, (size - inner) / 2);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, logo, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
  cairo_paint(cr);
  cairo_destroy(cr);
  const bool written = cairo_surface_write_to_png(icon, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(icon);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: pimvorra_icon_gen LOGO.png OUT_DIR SIZE...\n", stderr);
    return 2;
  }
  cairo_surface_t* logo = cairo_image_surface_create_from_png(argv[1]);
  if (cairo_surface_status(logo) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "pimvorra_icon_gen: cannot read %s\n", argv[1]);
    return 1;
  }
  int status = 0;
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    const std::string name = std::to_string(size) + "x" + std::to_string(size);
    const std::filesystem::path folder = std::filesystem::path(argv[2]) / name / "apps";
    std::filesystem::create_directories(folder);
    if (size <= 0 || !write_icon(logo, size, folder / "com.pimvorra.app.png")) {
      std::fprintf(stderr, "pimvorra_icon_gen: cannot write the %s icon\n", argv[i]);
      status = 1;
    }
  }
  cairo_surface_destroy(logo);
  return status;
}
