#include "framework/desktop.hpp"

#include <algorithm>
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

namespace {

constexpr std::string_view kSettingsWords[] = {"setting", "preference", "config"};

// The text with each word that begins with a settings word turned into "settings", words
// joined by one blank: "Xfce Terminal Preferences" and "terminal settings" meet.
std::string settings_words_as_one(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    for (const std::string_view settings : kSettingsWords)
      if (word.starts_with(settings)) word = "settings";
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Whether one of `texts` is the name (`whole`) or holds it, as written or with the settings
// words as one.
bool any_text(const std::vector<std::string>& texts, std::string_view name,
              std::string_view name_as_one, bool whole) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
    if (whole && text == name) return true;
    if (!whole && text.find(name) != std::string::npos) return true;
    if (name_as_one.empty()) return false;  // blanks only: nothing to meet
    const std::string text_as_one = settings_words_as_one(text);
    return whole ? text_as_one == name_as_one : text_as_one.find(name_as_one) != std::string::npos;
  });
}

// Whether each word of the name begins one of the keywords.
bool keywords_begin_words(const std::vector<std::string>& keywords, std::string_view name) {
  if (keywords.empty() || name.empty()) return false;
  std::size_t start = 0;
  bool any_word = false;
  while (start < name.size()) {
    std::size_t end = name.find(' ', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view word = name.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    any_word = true;
    if (std::none_of(keywords.begin(), keywords.end(), [&](const std::string& keyword) {
          return keyword.starts_with(word) || settings_words_as_one(keyword).starts_with(word);
        }))
      return false;
  }
  return any_word;
}

}  // namespace

bool asks_for_settings(std::string_view lower_name) {
  for (const std::string_view word : kSettingsWords)
    if (lower_name.find(word) != std::string_view::npos) return true;
  return false;
}

std::optional<AppMatchRank> rank_app_entry(const AppEntryFacts& entry, std::string_view lower_name,
                                           std::optional<int> file_rank) {
  const std::string as_one = settings_words_as_one(lower_name);
  const bool program_named = any_text(entry.program_names, lower_name, as_one, true);
  // The menu does not show an entry of another desktop here: only the name its program goes by,
  // as a whole, opens it ("GNOME Terminal" on a desktop that lists another terminal), never
  // its Name ("Panel", Xfce's panel settings, is no panel of MATE's).
  if (!entry.shown_here && !program_named) return std::nullopt;
  AppMatchRank rank;
  rank.whole = program_named || any_text(entry.names, lower_name, as_one, true) ? 0 : 1;
  rank.shown = entry.shown_here ? 0 : 1;
  rank.own = entry.own_desktop ? 0 : 1;
  rank.settings = entry.settings && !asks_for_settings(lower_name) ? 1 : 0;
  rank.closeness = entry.closeness;
  // A program's name as a whole counts as a Name that holds the words.
  const bool names_hold =
      program_named || (!lower_name.empty() && any_text(entry.names, lower_name, as_one, false));
  if (file_rank && *file_rank < 2)
    rank.match = *file_rank;
  else if (names_hold)
    rank.match = 2;
  else if (file_rank)
    rank.match = 3;
  else if (!lower_name.empty() && any_text(entry.generic_names, lower_name, as_one, false))
    rank.match = 4;
  else if (keywords_begin_words(entry.keywords, lower_name))
    rank.match = 5;
  else
    return std::nullopt;
  return rank;
}

std::optional<AppEntryFacts> Desktop::shortcut_facts(const std::filesystem::path&) {
  return AppEntryFacts{};
}

std::string Desktop::shortcut_app_name(const std::filesystem::path&) {
  return {};
}

std::optional<FoundApp> Desktop::app_for_job(AppJob) {
  return std::nullopt;
}

std::optional<Desktop::FileHandler> Desktop::file_handler(const std::filesystem::path&) {
  return std::nullopt;
}

Result<void> Desktop::open_with(const std::filesystem::path&, const std::filesystem::path&) {
  return fail("this desktop opens no files");
}

std::optional<std::string> Desktop::shortcut_command(const std::filesystem::path&) {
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
