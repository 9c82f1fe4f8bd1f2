#include "framework/desktop.hpp"

#include <thread>

namespace pv {

namespace {

// Runs `attempt` until it succeeds or fails with something other than "busy", at most
// Desktop::kClipboardTries times, pausing between the tries but not after the last.
template <class Attempt>
auto with_clipboard_retries(Desktop& desktop, Attempt attempt) -> decltype(attempt()) {
  for (int tried = 1;; ++tried) {
    auto result = attempt();
    if (result || result.error().kind != ClipboardErrorKind::busy) return result;
    if (tried == Desktop::kClipboardTries) {
      ClipboardError error = std::move(result.error());
      error.kind = ClipboardErrorKind::failed;
      if (error.message.empty()) error.message = "the clipboard is held by another program";
      return tl::unexpected(std::move(error));
    }
    desktop.pause(Desktop::kClipboardRetryPause);
  }
}

}  // namespace

ClipboardResult<std::string> Desktop::read_clipboard_text() {
  return with_clipboard_retries(*this, [this] { return clipboard().try_read_text(); });
}

ClipboardResult<void> Desktop::write_clipboard_text(std::string_view text) {
  return with_clipboard_retries(*this, [this, text] { return clipboard().try_write_text(text); });
}

WindowHandle Desktop::window_before_ours() {
  return kNoWindow;
}

bool Desktop::is_work_window(WindowHandle) {
  return true;
}

bool Desktop::is_desktop_or_dock(WindowHandle) {
  return false;
}

ProcessId Desktop::window_server_process(WindowHandle window) {
  return window_process_id(window);
}

bool Desktop::sees_only_x11_windows() {
  return false;
}

std::optional<DesktopApp> Desktop::window_app(WindowHandle) {
  return std::nullopt;
}

std::vector<ProgramOutOfSight> Desktop::programs_out_of_sight() {
  return {};
}

std::optional<ScreenArea> Desktop::area_kept_in_layout(WindowHandle) {
  return std::nullopt;
}

bool asks_for_settings(std::string_view lower_name) {
  for (const std::string_view word : {"setting", "preference", "config"})
    if (lower_name.find(word) != std::string_view::npos) return true;
  return false;
}

bool Desktop::offers_shortcut(const std::filesystem::path&) {
  return true;
}

bool Desktop::is_settings_shortcut(const std::filesystem::path&) {
  return false;
}

std::string Desktop::shortcut_app_name(const std::filesystem::path&) {
  return {};
}

std::optional<FoundApp> Desktop::app_for_job(AppJob) {
  return std::nullopt;
}

std::optional<std::filesystem::path> Desktop::user_folder(UserFolder,
                                                          const std::filesystem::path&) {
  return std::nullopt;
}

void Desktop::pause(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace pv
