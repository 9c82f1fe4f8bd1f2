#pragma once
// The CLIPBOARD selection over a private X connection served by a thread of its own: writing
// makes us the selection owner (the text is kept in memory and handed to every program that asks
// for it), reading asks the current owner for UTF-8 text, falling back to STRING. Ownership ends
// when another program takes the clipboard, or with this object.
#include <memory>

#include "framework/desktop.hpp"

namespace pv::x11 {

class X11Clipboard : public ClipboardBackend {
 public:
  // Opens its own connection to `display_name` (null: $DISPLAY) and starts its thread.
  static Result<std::shared_ptr<X11Clipboard>> open(const char* display_name = nullptr);
  ~X11Clipboard() override;

  ClipboardResult<std::string> try_read_text() override;
  ClipboardResult<void> try_write_text(std::string_view text) override;

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pv::x11
