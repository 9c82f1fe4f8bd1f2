#include "platform/linux/services/png_picture.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace pv::gtk {
namespace {

// The PNG signature and the header chunk, which PNG requires to come first: its width and
// height are what the decoder will allocate for.
constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t kHeaderEnd = 24;  // signature, chunk length, "IHDR", width, height
// The chunk that ends every PNG (empty, so always these bytes): a picture cut short lacks it,
// and the decoder would hand over what it had.
constexpr std::array<std::uint8_t, 12> kEnd{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};

// A regular file never makes the reader wait; this only bounds a file on a stuck file system.
constexpr std::chrono::seconds kFileReadLimit{10};

std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Whether the header's size is one the picture of a screen can have; the error says why not.
Result<void> check_header(const std::uint8_t* header) {
  if (!std::equal(kSignature.begin(), kSignature.end(), header) ||
      std::memcmp(header + 12, "IHDR", 4) != 0)
    return fail("the desktop's picture is not a PNG");
  const std::uint64_t width = big_endian(header + 16), height = big_endian(header + 20);
  if (width == 0 || height == 0) return fail("the desktop's picture is empty (no pixels)");
  if (width * height > kMaxPicturePixels) {
    return fail(fmt::format(
        "the desktop's picture is {}x{} pixels, more than a screen's picture may have ({})", width,
        height, kMaxPicturePixels));
  }
  return {};
}

class Loader {
 public:
  Loader() : loader_(gdk_pixbuf_loader_new_with_type("png", nullptr)) {}
  ~Loader() {
    if (loader_ == nullptr) return;
    if (!closed_) gdk_pixbuf_loader_close(loader_, nullptr);
    g_object_unref(loader_);
  }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  Result<void> write(const std::uint8_t* data, std::size_t size) {
    if (loader_ == nullptr) return fail("this system cannot read PNG pictures");
    GError* error = nullptr;
    if (gdk_pixbuf_loader_write(loader_, data, size, &error)) return {};
    return fail(take_message(error));
  }

  // The picture once the whole PNG was written.
  Result<GdkPixbuf*> finish() {
    GError* error = nullptr;
    closed_ = true;
    if (!gdk_pixbuf_loader_close(loader_, &error)) return fail(take_message(error));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader_);
    if (pixbuf == nullptr) return fail("the desktop's picture is incomplete");
    return pixbuf;  // owned by the loader
  }

 private:
  static std::string take_message(GError* error) {
    std::string text = fmt::format("the desktop's picture cannot be read: {}",
                                   error != nullptr ? error->message : "unreadable");
    if (error != nullptr) g_error_free(error);
    return text;
  }

  GdkPixbufLoader* loader_;
  bool closed_ = false;
};

RgbaImage to_rgba(GdkPixbuf* pixbuf) {
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guchar* rows = gdk_pixbuf_read_pixels(pixbuf);
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guchar* in = rows + y * stride;
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x, in += channels, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = channels == 4 ? in[3] : 255;
    }
  }
  return image;
}

// Waits until `fd` has data or its end (true), or `deadline` has passed or it failed (false).
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up: a remainder under a millisecond is still waited for, not taken as the end.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<RgbaImage> decode_png(int fd, std::chrono::steady_clock::time_point deadline) {
  Loader loader;
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  std::uint8_t header[kHeaderEnd];
  std::size_t header_size = 0;
  std::uint64_t total = 0;
  std::array<std::uint8_t, kEnd.size()> tail{};
  for (;;) {
    if (!wait_readable(fd, deadline)) return fail("the desktop's picture did not come in time");
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      return fail(fmt::format("the desktop's picture cannot be read: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    total += got;
    const std::size_t kept = std::min(got, tail.size());
    std::copy(tail.begin() + static_cast<std::ptrdiff_t>(kept), tail.end(), tail.begin());
    std::copy_n(buffer.data() + got - kept, kept, tail.end() - static_cast<std::ptrdiff_t>(kept));
    if (total > kMaxPictureBytes) {
      return fail(
          fmt::format("the desktop's picture is larger than {} MiB", kMaxPictureBytes >> 20));
    }
    // Nothing reaches the decoder before the header's size has been checked.
    std::size_t from = 0;
    if (header_size < kHeaderEnd) {
      const std::size_t take = std::min(kHeaderEnd - header_size, got);
      std::copy_n(buffer.data(), take, header + header_size);
      header_size += take;
      if (header_size < kHeaderEnd) continue;
      if (auto checked = check_header(header); !checked) return fail(checked.error());
      if (auto written = loader.write(header, kHeaderEnd); !written) return fail(written.error());
      from = take;
    }
    if (from < got) {
      if (auto written = loader.write(buffer.data() + from, got - from); !written)
        return fail(written.error());
    }
  }
  if (header_size < kHeaderEnd) return fail("the desktop's picture is not a PNG");
  if (total < kHeaderEnd + kEnd.size() || tail != kEnd)
    return fail("the desktop's picture is incomplete");
  auto pixbuf = loader.finish();
  if (!pixbuf) return fail(pixbuf.error());
  return to_rgba(*pixbuf);
}

namespace {

std::chrono::system_clock::time_point from_timespec(std::int64_t seconds,
                                                    std::uint32_t nanoseconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

// Whether the file open at `fd` is the service's new picture: a regular file of our own user
// with no other name, made since the request. The error says why not.
Result<void> check_new_picture(int fd, const std::string& path,
                               std::chrono::system_clock::time_point requested) {
  struct statx seen {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &seen) != 0) {
    return fail(
        fmt::format("the desktop's picture {} cannot be read: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(seen.stx_mode))
    return fail(fmt::format("the desktop's picture {} is not a regular file", path));
  if (seen.stx_uid != geteuid())
    return fail(fmt::format("the desktop's picture {} belongs to another user", path));
  if (seen.stx_nlink != 1)
    return fail(fmt::format("the desktop's picture {} has other names (links) too", path));
  // Moving or linking an old file changes its change time, not its birth.
  const bool old = from_timespec(seen.stx_ctime.tv_sec, seen.stx_ctime.tv_nsec) < requested ||
                   ((seen.stx_mask & STATX_BTIME) != 0 &&
                    from_timespec(seen.stx_btime.tv_sec, seen.stx_btime.tv_nsec) < requested);
  if (old) {
    return fail(fmt::format(
        "the desktop's picture {} was not made for this screenshot (it is older than the request)",
        path));
  }
  if (seen.stx_size > kMaxPictureBytes) {
    return fail(fmt::format("the desktop's picture {} is larger than {} MiB", path,
                            kMaxPictureBytes >> 20));
  }
  return {};
}

}  // namespace

std::chrono::system_clock::time_point file_clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return from_timespec(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

Result<RgbaImage> take_picture_file(const std::string& path,
                                    std::chrono::system_clock::time_point requested) {
  // A link is not followed and a FIFO does not make us wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(fmt::format("the desktop's picture {} is a link", path));
    return fail(
        fmt::format("the desktop's picture {} cannot be opened: {}", path, std::strerror(errno)));
  }
  struct stat opened {};
  auto image = [&]() -> Result<RgbaImage> {
    if (fstat(fd, &opened) != 0) {
      return fail(
          fmt::format("the desktop's picture {} cannot be read: {}", path, std::strerror(errno)));
    }
    if (auto checked = check_new_picture(fd, path, requested); !checked)
      return fail(checked.error());
    return decode_png(fd, std::chrono::steady_clock::now() + kFileReadLimit);
  }();
  if (image) {
    // The desktop keeps no copy of what the agent looked at; only the file read is removed.
    struct stat named {};
    if (lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) && same_file(named, opened))
      ::unlink(path.c_str());
  }
  ::close(fd);
  return image;
}

}  // namespace pv::gtk
