#include "agent/tools/clipboard.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "agent/tools/system.hpp"
#include "agent/tools/unicode_text.hpp"

namespace pv {

namespace {

using std::chrono::milliseconds;

// Waits of the paste: a restored window needs time to come back, a raised one to take the
// focus, and the target to read the clipboard before we put the user's text back.
constexpr milliseconds kRestoreTargetPause{400};
constexpr milliseconds kRestoreFoundPause{300};
constexpr milliseconds kFocusPause{300};
constexpr milliseconds kKeystrokePause{150};
constexpr milliseconds kRestoreClipboardPause{100};

struct WindowAlias {
  std::string_view name;
  std::string_view term;
};
constexpr std::array<WindowAlias, 11> kWindowAliases{{
    {"cursor ide", "cursor"},
    {"cursor editor", "cursor"},
    {"vs code", "code"},
    {"vscode", "code"},
    {"visual studio code", "code"},
    {"visual studio", "devenv"},
    {"google chrome", "chrome"},
    {"microsoft edge", "msedge"},
    {"file explorer", "explorer"},
    {"windows terminal", "windowsterminal"},
    {"command prompt", "cmd"},
}};

constexpr std::array<std::string_view, 9> kStopWords{
    "my", "ide", "app", "the", "editor", "window", "browser", "program", "application"};

// Shell, input-method and tooltip windows that are never a paste target.
constexpr std::array<std::string_view, 9> kSkippedClasses{"ime",
                                                          "progman",
                                                          "workerw",
                                                          "msctfime ui",
                                                          "default ime",
                                                          "shell_traywnd",
                                                          "tooltips_class32",
                                                          "shell_secondarytraywnd",
                                                          "applicationframewindow"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<std::string> significant_words(std::string_view name) {
  std::vector<std::string> words;
  for (auto& word : text::split_whitespace(name))
    if (!contains(kStopWords, word)) words.push_back(std::move(word));
  return words;
}

// The executable name as the search compares it: without a trailing ".exe", lower-cased.
std::string comparable_process_name(std::string name) {
  constexpr std::string_view kExe = ".exe";
  if (name.size() >= kExe.size() && name.compare(name.size() - kExe.size(), kExe.size(), kExe) == 0)
    name.resize(name.size() - kExe.size());
  return text::lower(name);
}

}  // namespace

ToolOutcome read_clipboard_body(Desktop& desktop) {
  auto read = desktop.read_clipboard_text();
  if (!read) {
    if (read.error().kind == ClipboardErrorKind::no_text)
      return ToolOutcome::ok("Clipboard is empty or contains non-text content.");
    return ToolOutcome::error(fmt::format("Failed to read clipboard: {}", read.error().message));
  }
  const std::string& content = *read;
  if (content.empty()) return ToolOutcome::ok("Clipboard is empty.");
  const std::size_t count = text::char_count(content);
  if (count > kClipboardReadLimit)
    return ToolOutcome::ok(fmt::format("{}\n\n[Truncated \u2014 {} total characters]",
                                       text::first_chars(content, kClipboardReadLimit), count));
  return ToolOutcome::ok(content);
}

ToolOutcome write_clipboard_body(Desktop& desktop, const std::string& content) {
  auto written = desktop.write_clipboard_text(content);
  if (!written)
    return ToolOutcome::error(
        fmt::format("Failed to write to clipboard: {}", written.error().message));
  return ToolOutcome::ok(
      fmt::format("Copied {} characters to clipboard.", text::char_count(content)));
}

std::vector<std::string> window_search_terms(std::string_view name) {
  const std::string n(text::trim(text::lower(name)));
  std::vector<std::string> terms;
  for (const auto& alias : kWindowAliases)
    if (alias.name == n) terms.emplace_back(alias.term);
  terms.push_back(n);
  const auto words = significant_words(n);
  if (!words.empty()) {
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    if (joined != n) terms.push_back(joined);
    for (const auto& w : words)
      if (w.size() >= 3 && w != n) terms.push_back(w);
  }
  std::vector<std::string> unique;
  for (auto& term : terms)
    if (std::find(unique.begin(), unique.end(), term) == unique.end())
      unique.push_back(std::move(term));
  return unique;
}

WindowHandle find_window_by_name(Desktop& desktop, std::string_view name) {
  for (const auto& term : window_search_terms(name)) {
    for (WindowHandle w = desktop.top_window(); w != kNoWindow; w = desktop.window_below(w)) {
      if (!desktop.is_visible(w)) continue;
      if (contains(kSkippedClasses, text::lower(desktop.window_class(w)))) continue;
      const std::string process = window_process_name(desktop, w);
      if (is_own_executable(process)) continue;
      const std::string title = desktop.window_title(w);
      if (title.empty()) continue;
      if (text::lower(title).find(term) == std::string::npos &&
          comparable_process_name(process).find(term) == std::string::npos)
        continue;
      if (desktop.is_minimised(w)) {
        desktop.restore_window(w);
        desktop.pause(kRestoreFoundPause);
      }
      return w;
    }
  }
  return kNoWindow;
}

ToolOutcome paste_to_window_body(Desktop& desktop, const std::string& content,
                                 const std::optional<std::string>& target) {
  WindowHandle window = kNoWindow;
  if (target) {
    window = find_window_by_name(desktop, *target);
    if (window == kNoWindow)
      return ToolOutcome::error(
          fmt::format("No window matching '{}' found. Is the app open?", *target));
  } else {
    const UsersWindow users = find_users_window(desktop, false);
    if (users.out_of_sight)
      return ToolOutcome::error(
          "Nothing was pasted: on this Wayland session the window you were in belongs to a "
          "Wayland program, which PimVorra can neither see nor type into. Name an X11 window as "
          "the target, or put the text on the clipboard for the user to paste.");
    window = users.window;
    if (window == kNoWindow)
      return ToolOutcome::error("No target window found. Is there an app open behind PimVorra?");
  }
  const std::string title = desktop.window_title(window);
  if (desktop.is_minimised(window)) {
    desktop.restore_window(window);
    desktop.pause(kRestoreTargetPause);
  }

  std::optional<std::string> saved;
  if (auto previous = desktop.read_clipboard_text()) saved = std::move(*previous);
  if (auto written = desktop.write_clipboard_text(content); !written)
    return ToolOutcome::error(fmt::format("Failed to set clipboard: {}", written.error().message));

  desktop.bring_to_top(window);
  desktop.set_foreground(window);
  desktop.pause(kFocusPause);
  if (desktop.send_paste(window, content) == PasteKeys::not_foreground) {
    // The window closed or lost the focus while it was being brought up: the keys would paste
    // into whatever window has the focus now. Nothing was pasted, so the user's text goes back.
    if (saved) (void)desktop.write_clipboard_text(*saved);
    return ToolOutcome::error(fmt::format(
        "{} is no longer in the foreground; nothing was pasted.",
        title.empty() ? std::string("The target window") : "The window \"" + title + "\""));
  }
  desktop.pause(kKeystrokePause);
  if (saved) {
    desktop.pause(kRestoreClipboardPause);
    (void)desktop.write_clipboard_text(*saved);
  }
  const std::string where = title.empty() ? "the active window" : "\"" + title + "\"";
  return ToolOutcome::ok(
      fmt::format("Pasted {} characters into {}.", text::char_count(content), where));
}

}  // namespace pv
