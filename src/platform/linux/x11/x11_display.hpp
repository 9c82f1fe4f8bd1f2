#pragma once
// An Xlib connection of our own with X errors turned into values: while an ErrorTrap is alive on
// a connection, errors of that connection are recorded instead of ending the program. Errors of
// connections we do not own (GDK's, for instance) go to the handler that was installed before.
#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "framework/result.hpp"

namespace pv::x11 {

class XDisplay {
 public:
  // Opens `name` (null: $DISPLAY).
  static Result<std::unique_ptr<XDisplay>> open(const char* name = nullptr);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name);

 private:
  explicit XDisplay(Display* d) : display_(d) {}
  Display* display_;
};

// Records the first X error on the connection from its construction until ok() or its end.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to process every request so far; true when none failed.
  bool ok();
  // The error text of the first failure (empty when none).
  std::string error_text();

 private:
  Display* display_;
  unsigned char code_ = 0;
  unsigned char request_ = 0;
  ErrorTrap* previous_;
  friend int handle_x_error(Display*, XErrorEvent*);
};

}  // namespace pv::x11
