#pragma once
// The PNG picture of the screen that a desktop service hands over: through a pipe (grim on a
// wlroots compositor) or as a file it wrote for us (the screenshot portal on KDE and GNOME).
// Neither is trusted further than it has to be: the file is opened without following a link or
// waiting on a FIFO and taken only when it is a new regular file of our own user made for the
// request (the name the service gives may be any of the user's files), both are read
// within a byte bound and a time bound, and the picture's width x height is checked from the
// PNG header before any pixel memory is made (a small PNG can claim gigabytes of pixels).
#include <chrono>
#include <cstdint>
#include <string>

#include "framework/desktop.hpp"
#include "framework/result.hpp"

namespace pv::gtk {

// Room for several 8K monitors side by side; a 30000 x 30000 picture is refused.
inline constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{1} << 26;
// A PNG of that many pixels, stored without compression, stays below this.
inline constexpr std::uint64_t kMaxPictureBytes = std::uint64_t{300} << 20;

// Decodes the PNG read from `fd` (a file or a pipe, read to its end) as RGBA. Fails with a
// readable text when it is no PNG, is larger than the bounds above, or has not come whole by
// `deadline`.
Result<RgbaImage> decode_png(int fd, std::chrono::steady_clock::time_point deadline);

// The time as the file system stamps the files it makes (its coarse clock): a file made after
// this was taken has a change time not older than it.
std::chrono::system_clock::time_point file_clock_now();

// Reads the PNG file a desktop service wrote for us at `path`, on a request sent at `requested`
// (file_clock_now() just before it), and removes it, so no copy of the screen stays behind. The
// service names the file, so the name may be any of the user's: only the service's new picture
// is taken, a regular file of our own user with one link, made (changed and, where the file
// system says, born) no earlier than the request; anything else is refused and left as it is.
// The file is removed only once it was read whole as the picture, and only while the name still
// names it.
Result<RgbaImage> take_picture_file(const std::string& path,
                                    std::chrono::system_clock::time_point requested);

}  // namespace pv::gtk
