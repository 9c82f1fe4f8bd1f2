/*
 * Finds the monitors of an X screen, reads an area of its root window as RGBA and cuts one monitor
 * out of a picture of the whole screen. A capture tries a shared memory segment first and asks for
 * the pixels over the connection when that gives no image. Both ways end in the same conversion,
 * which fills a buffer the capture has already sized. Cutting out a monitor works on pixels and
 * coordinates alone, without the X server.
 */
#include "platform/linux/x11/x11_capture.hpp"

#include <algorithm>
#include <cmath>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>

#include "platform/linux/x11/x11_display.hpp"

namespace pv::x11 {

Result<std::vector<MonitorInfo>> list_monitors(Display* d) {
  const Window root = DefaultRootWindow(d);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  std::vector<MonitorInfo> out;
  // XRRGetMonitors needs RandR 1.5, so an older server goes to the fallback below instead of
  // failing.
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    ErrorTrap trap(d);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    if (!trap.ok()) {
      if (monitors) XRRFreeMonitors(monitors);
      return fail("XRandR: " + trap.error_text());
    }
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      MonitorInfo info;
      // A monitor without a name atom keeps an empty name. The string belongs to the caller, hence
      // the copy and XFree.
      if (char* name = m.name ? XGetAtomName(d, m.name) : nullptr) {
        info.name = name;
        XFree(name);
      }
      info.primary = m.primary != 0;
      info.x = m.x;
      info.y = m.y;
      // The sizes are signed in Xlib: a negative one would become huge in the cast, so it is
      // raised to 0 and the monitor is then left out.
      info.width = static_cast<std::uint32_t>(std::max(m.width, 0));
      info.height = static_cast<std::uint32_t>(std::max(m.height, 0));
      if (info.width > 0 && info.height > 0) out.push_back(std::move(info));
    }
    if (monitors) XRRFreeMonitors(monitors);
    if (!out.empty()) return out;
  }
  // No XRandR (or no monitor in it): the screen itself.
  const int screen = DefaultScreen(d);
  out.push_back(MonitorInfo{"screen " + std::to_string(screen), true, 0, 0,
                            static_cast<std::uint32_t>(DisplayWidth(d, screen)),
                            static_cast<std::uint32_t>(DisplayHeight(d, screen))});
  return out;
}

namespace {

// The screen area through shared memory (MIT-SHM): the server writes the pixels straight into
// our memory instead of sending them over the socket. None when the extension is missing or
// refuses (a remote display), so the caller falls back to XGetImage.
class ShmCapture {
 public:
  // Each step that fails returns early with ok_ still false; the destructor releases whatever was
  // set up until then.
  ShmCapture(Display* d, const MonitorInfo& area) : d_(d) {
    if (!XShmQueryExtension(d)) return;
    const int screen = DefaultScreen(d);
    image_ =
        XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                        ZPixmap, nullptr, &info_, area.width, area.height);
    if (!image_) return;
    // The size comes from bytes_per_line, which includes any padding at the end of a row: 1920
    // pixels of 32 bits give 7680 bytes, times 1080 rows 8294400.
    info_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
               IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    // Removed now, so it goes away with the last detach even if we crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    // shmat reports failure as -1, not null. Both pointers are cleared so that the destructor does
    // not detach an address that was never mapped.
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      info_.shmaddr = image_->data = nullptr;
      return;
    }
    info_.readOnly = False;
    ErrorTrap trap(d);
    // The segment is already marked for removal, but Linux still lets the server attach by id
    // while our own mapping keeps it alive.
    attached_ = XShmAttach(d, &info_) && trap.ok();
    if (!attached_) return;
    ok_ = XShmGetImage(d, DefaultRootWindow(d), image_, area.x, area.y, AllPlanes) && trap.ok();
  }
  ~ShmCapture() {
    if (attached_) {
      ErrorTrap trap(d_);
      XShmDetach(d_, &info_);
      trap.ok();
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (image_) {
      image_->data = nullptr;  // not Xlib's to free
      XDestroyImage(image_);
    }
  }
  ShmCapture(const ShmCapture&) = delete;
  ShmCapture& operator=(const ShmCapture&) = delete;
  // The image and its pixels last only as long as this object, so they must be copied out before
  // it ends.
  XImage* image() const { return ok_ ? image_ : nullptr; }

 private:
  Display* d_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  // Kept apart from ok_: when the attach worked but the read failed, the server still has to be
  // told to detach.
  bool attached_ = false;
  bool ok_ = false;
};

void to_rgba(const XImage* image, RgbaImage& out);

}  // namespace

Result<RgbaImage> capture_area(Display* d, const MonitorInfo& area, bool shared_memory) {
  if (area.width == 0 || area.height == 0) return fail("the monitor has no area");
  RgbaImage out;
  out.width = area.width;
  out.height = area.height;
  // Widened before multiplying: 32768 x 32768 x 4 would wrap to 0 in 32 bits.
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  if (shared_memory) {
    ShmCapture shm(d, area);
    if (const XImage* image = shm.image()) {
      to_rgba(image, out);
      return out;
    }
  }
  ErrorTrap trap(d);
  XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, area.width, area.height,
                            AllPlanes, ZPixmap);
  if (!trap.ok() || !image) {
    if (image) XDestroyImage(image);
    const std::string why = trap.error_text();
    return fail("cannot read the screen" + (why.empty() ? std::string() : ": " + why));
  }
  to_rgba(image, out);
  XDestroyImage(image);
  return out;
}

namespace {

void to_rgba(const XImage* image, RgbaImage& out) {
  // `out` is sized already; the image has the same width and height.
  const unsigned long rm = image->red_mask, gm = image->green_mask, bm = image->blue_mask;
  std::uint8_t* dst = out.pixels.data();
  // With these masks and the low byte first, a pixel lies in memory as blue, green, red and an
  // unused byte, so the loop swaps red and blue. Pure red, 0xFF0000, is stored as 00 00 FF 00.
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && rm == 0xFF0000 &&
      gm == 0xFF00 && bm == 0xFF) {
    for (std::uint32_t y = 0; y < out.height; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint8_t*>(image->data) +
          static_cast<std::size_t>(y) * static_cast<std::size_t>(image->bytes_per_line);
      for (std::uint32_t x = 0; x < out.width; ++x, row += 4, dst += 4) {
        // The analyzer cannot see that a captured image always has its data (ShmCapture hands
        // out its image only once the data is attached and read).
        // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
        dst[0] = row[2];
        dst[1] = row[1];
        dst[2] = row[0];
        dst[3] = 255;
      }
    }
  } else {
    // Any other TrueColor layout, one pixel at a time.
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
      // A zero mask has no lowest set bit: the shift would be as wide as the type and the division
      // below would be by zero.
      if (mask == 0) return 0;
      const int shift = std::countr_zero(mask);
      const unsigned long max = mask >> shift;
      // Stretches the channel's own range to 0..255. For mask 0xF800 the shift is 11 and max is
      // 31, so a value of 31 gives 255 and 16 gives 131.
      return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    for (std::uint32_t y = 0; y < out.height; ++y)
      for (std::uint32_t x = 0; x < out.width; ++x, dst += 4) {
        // XGetPixel deals with the image's byte order and pixel size, which the masks alone do not
        // tell.
        const unsigned long p =
            XGetPixel(const_cast<XImage*>(image), static_cast<int>(x), static_cast<int>(y));
        dst[0] = channel(p, rm);
        dst[1] = channel(p, gm);
        dst[2] = channel(p, bm);
        dst[3] = 255;
      }
  }
}

}  // namespace

RgbaImage monitor_part(RgbaImage screen, const MonitorInfo& monitor,
                       const std::vector<MonitorInfo>& monitors) {
  if (monitors.size() <= 1 || screen.width == 0 || screen.height == 0) return screen;
  // The box starts from `monitor` itself, so it is covered even if the list lacks it. The 64-bit
  // type keeps the sums from wrapping.
  std::int64_t left = monitor.x, top = monitor.y;
  std::int64_t right = monitor.x + static_cast<std::int64_t>(monitor.width);
  std::int64_t bottom = monitor.y + static_cast<std::int64_t>(monitor.height);
  for (const auto& m : monitors) {
    left = std::min<std::int64_t>(left, m.x);
    top = std::min<std::int64_t>(top, m.y);
    right = std::max<std::int64_t>(right, m.x + static_cast<std::int64_t>(m.width));
    bottom = std::max<std::int64_t>(bottom, m.y + static_cast<std::int64_t>(m.height));
  }
  if (right <= left || bottom <= top) return screen;
  // Picture pixels per X unit. Two 1920x1080 monitors side by side in a 5760x1620 picture give 1.5
  // both ways; the right one then spans columns 2880 to 5760.
  const double sx = static_cast<double>(screen.width) / static_cast<double>(right - left);
  const double sy = static_cast<double>(screen.height) / static_cast<double>(bottom - top);
  // The clamp keeps each edge inside the picture, which the row copy below relies on.
  const auto scaled = [](std::int64_t v, double s, std::uint32_t limit) {
    return static_cast<std::uint32_t>(
        std::clamp<double>(std::round(static_cast<double>(v) * s), 0.0, limit));
  };
  // Edges are scaled and rounded, not widths, so monitors that touch get the same edge with no gap
  // or overlap.
  const std::uint32_t x0 = scaled(monitor.x - left, sx, screen.width);
  const std::uint32_t y0 = scaled(monitor.y - top, sy, screen.height);
  const std::uint32_t x1 = scaled(monitor.x - left + monitor.width, sx, screen.width);
  const std::uint32_t y1 = scaled(monitor.y - top + monitor.height, sy, screen.height);
  // A part that rounds to nothing gives the whole picture rather than an empty one.
  if (x1 <= x0 || y1 <= y0) return screen;
  RgbaImage part;
  part.width = x1 - x0;
  part.height = y1 - y0;
  part.pixels.resize(static_cast<std::size_t>(part.width) * part.height * 4);
  for (std::uint32_t y = 0; y < part.height; ++y) {
    const auto* from =
        screen.pixels.data() + ((static_cast<std::size_t>(y0) + y) * screen.width + x0) * 4;
    std::copy(from, from + static_cast<std::size_t>(part.width) * 4,
              part.pixels.data() + static_cast<std::size_t>(y) * part.width * 4);
  }
  return part;
}

}  // namespace pv::x11
