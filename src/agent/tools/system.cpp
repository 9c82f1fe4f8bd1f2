#include "agent/tools/system.hpp"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/platform_info.hpp"

namespace pv {

namespace {

constexpr std::string_view kProductName = "PimVorra";

// The weekday and month names of the datetime pattern are English whatever the user's locale.
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_own_window(Desktop& desktop, WindowHandle window) {
  return is_own_executable(window_process_name(desktop, window));
}

}  // namespace

std::string format_datetime(const std::tm& t) {
  const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  return fmt::format("{}, {} {:02}, {:04} {:02}:{:02}:{:02} {}", kWeekdays[t.tm_wday % 7],
                     kMonths[t.tm_mon % 12], t.tm_mday, t.tm_year + 1900, hour12, t.tm_min,
                     t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
}

std::string format_utc_offset(long offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long total = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  std::string out = fmt::format("{}{:02}:{:02}", sign, total / 3600, (total / 60) % 60);
  if (total % 60 != 0) out += fmt::format(":{:02}", total % 60);
  return out;
}

std::string get_system_info() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  nlohmann::json info = {
      {"os", std::string(platform_info::kOs)},
      {"arch", std::string(platform_info::kArch)},
      {"datetime", format_datetime(local)},
      {"timezone", format_utc_offset(local.tm_gmtoff)},
  };
  return compact(info);
}

UsersWindow find_users_window(Desktop& desktop, bool minimised_too) {
  const auto usable = [&](WindowHandle w) {
    return w != kNoWindow && !is_own_window(desktop, w) && desktop.is_work_window(w) &&
           (minimised_too || !desktop.is_minimised(w));
  };
  // Another program's window in front: the user is in it now, whatever its title.
  if (const WindowHandle foreground = desktop.foreground_window(); usable(foreground))
    return {foreground};
  // Our window in front (or a panel): the one the user left for it. The stacking order does not
  // tell: docks stand above every window, and some managers list windows in mapping order.
  const WindowHandle before = desktop.window_before_ours();
  if (usable(before) && desktop.is_visible(before)) return {before};
  // The windows in sight are not all the session's: another would be a window the user was not
  // in.
  if (desktop.sees_only_x11_windows()) return {kNoWindow, true};
  const bool in_no_app =
      before != kNoWindow && !is_own_window(desktop, before) && !desktop.is_work_window(before);
  for (WindowHandle w = desktop.top_window(); w != kNoWindow; w = desktop.window_below(w)) {
    if (desktop.is_visible(w) && usable(w) && !desktop.window_title(w).empty())
      return {w, false, in_no_app};
  }
  return {kNoWindow, false, in_no_app};
}

std::string get_active_window_body(Desktop& desktop) {
  const UsersWindow users = find_users_window(desktop, true);
  if (users.out_of_sight)
    return compact({{"error",
                     "The active window of this Wayland session cannot be read: it belongs to a "
                     "Wayland program, and PimVorra sees only the windows of X11 programs there."},
                    {"process", ""},
                    {"title", ""}});
  // None of the user's: the window in front itself (our own when nothing else is there).
  const WindowHandle chosen =
      users.window != kNoWindow ? users.window : desktop.foreground_window();
  if (chosen == kNoWindow)
    return compact({{"error", "No foreground window"}, {"process", ""}, {"title", ""}});
  const std::string title = desktop.window_title(chosen);
  const std::string process = window_process_name(desktop, chosen);
  const ProcessId pid = desktop.window_process_id(chosen);
  return compact({{"pid", pid}, {"process", process}, {"title", title}});
}

std::vector<WindowHandle> hide_own_windows(Desktop& desktop, std::vector<ScreenArea>* kept) {
  std::vector<WindowHandle> hidden;
  for (WindowHandle w = desktop.top_window(); w != kNoWindow;) {
    // A hidden window leaves the X11 stacking order, so take its successor first.
    const WindowHandle next = desktop.window_below(w);
    if (desktop.is_visible(w) && desktop.window_title(w).find(kProductName) != std::string::npos) {
      if (auto area = kept ? desktop.area_kept_in_layout(w) : std::nullopt) {
        kept->push_back(*area);
      } else {
        desktop.hide_window(w);
        hidden.push_back(w);
      }
    }
    w = next;
  }
  return hidden;
}

std::string window_process_name(Desktop& desktop, WindowHandle window) {
  return process_file_name(desktop, desktop.window_process_id(window));
}

std::string process_file_name(Desktop& desktop, ProcessId pid) {
  if (pid == 0) return {};
  const auto image = desktop.process_image_path(pid);
  if (!image) return {};
  const auto slash = image->rfind(platform_info::kImagePathSeparator);
  return slash == std::string::npos ? *image : image->substr(slash + 1);
}

bool is_own_executable(std::string_view file_name) {
  const std::string_view own = platform_info::kOwnExecutable;
  if (file_name.size() != own.size()) return false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(file_name[i]) != fold(own[i])) return false;
  }
  return true;
}

}  // namespace pv
