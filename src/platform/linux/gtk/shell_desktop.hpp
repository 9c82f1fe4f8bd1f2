#pragma once
// The tools' desktop in the GTK program: the X11 desktop, with the shell's own windows hidden and
// shown through GTK. The tools run on the runtime's threads while GTK belongs to the main thread,
// so each such call is posted to the main loop and waited for with a bound; once the loop has
// ended (the program is exiting) nothing is posted any more.
#include <memory>
#include <vector>

#include "framework/result.hpp"
#include "platform/linux/gtk/page_window.hpp"
#include "platform/linux/x11/x11_desktop.hpp"

namespace pv::gtk {

class ShellWindows final : public OwnWindows {
 public:
  // Main thread; the windows are realized already, so their X windows are known.
  explicit ShellWindows(const std::vector<std::shared_ptr<PageWindow>>& windows);
  ~ShellWindows() override;

  bool owns(WindowHandle window) const override;
  // The windows (main thread).
  std::vector<std::shared_ptr<PageWindow>> pages() const;
  // Showing never asks for the focus (the desktop gives it back to the window that had it).
  std::optional<bool> hide(WindowHandle window) override;
  std::optional<bool> show(WindowHandle window) override;
  std::optional<bool> focus(WindowHandle window) override;

  // Main thread, when the main loop has ended: later calls fail at once.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Opens the X11 desktop on GDK's display, its own windows handled by `windows`.
Result<std::shared_ptr<X11Desktop>> open_shell_desktop(
    const std::shared_ptr<ShellWindows>& windows);

}  // namespace pv::gtk
