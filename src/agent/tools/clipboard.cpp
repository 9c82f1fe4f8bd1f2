#include "agent/tools/clipboard.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "agent/tools/system.hpp"
#include "agent/tools/unicode_text.hpp"
#include "framework/utf8.hpp"

namespace pv {

namespace {

using std::chrono::milliseconds;

// Waits of the paste: a restored window needs time to come back, a raised one to take the
// focus, and the target to read the clipboard before we put the user's text back. A window
// found by its name is restored sooner than the window the user was in.
constexpr milliseconds kRestoreTargetPause{400};
constexpr milliseconds kRestoreNamedPause{300};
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

template <class List, class Value>
bool contains(const List& list, const Value& value) {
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

// The longest title and program name the box shows, in characters as shown.
constexpr std::size_t kShownTitleLimit = 80;
constexpr std::size_t kShownProgramLimit = 40;

// The double quotation marks and the marks that read as one.
bool quotation_mark(char32_t cp) {
  return cp == U'"' || cp == 0xAB || cp == 0xBB || cp == 0x2BA || cp == 0x2DD ||
         (cp >= 0x201C && cp <= 0x201F) || cp == 0x2033 || cp == 0x2036 || cp == 0x275D ||
         cp == 0x275E || (cp >= 0x301D && cp <= 0x301F) || cp == 0xFF02;
}

// Blank characters other than the space: no-break and typographic spaces, the blank Braille
// pattern.
bool other_space(char32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x2800 || cp == 0x3000;
}

// Spaces in a row shown as they are (Kate titles "notes.txt  — Kate"); the rest are escaped.
constexpr std::size_t kShownSpaceRun = 2;

// A window's title or program as the box shows it, inside quotation marks or brackets: the
// characters that show no glyph, the quotation marks, the backslash, the blanks other than the
// space and the spaces of a longer run are written as escapes, so that nothing in it can end the
// quotation it stands in, pose as what the box says after it, or push that out of sight; at
// most `limit` characters of that are shown, the rest cut with "…".
std::string shown_name(std::string_view name, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  std::size_t spaces = 0;  // the spaces just before this character
  for (std::size_t i = 0; i < name.size();) {
    const utf8::Decoded d = utf8::decode_at(name, i);
    const std::string_view character = name.substr(i, d.length);
    std::string piece;
    if (!d.valid) {
      piece = utf8::kReplacement;
    } else if (d.cp == U'"') {
      piece = "\\\"";
    } else if (d.cp == U'\\') {
      piece = "\\\\";
    } else if (quotation_mark(d.cp) || other_space(d.cp) ||
               (d.cp == U' ' && spaces >= kShownSpaceRun)) {
      piece = fmt::format("\\u{:04X}", static_cast<std::uint32_t>(d.cp));
    } else {
      piece = text::escape_invisible(character);
    }
    const std::size_t length = text::char_count(piece);
    if (shown + length > limit) {
      out += "\u2026";
      break;
    }
    out += piece;
    shown += length;
    spaces = d.valid && d.cp == U' ' ? spaces + 1 : 0;
    i += d.length;
  }
  return out;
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

namespace {

// The words of a desktop entry's category, lower-cased: "TerminalEmulator" is "terminal" and
// "emulator".
std::vector<std::string> category_words(std::string_view category) {
  std::vector<std::string> words;
  for (const char c : category) {
    if ((c >= 'A' && c <= 'Z') || words.empty()) words.emplace_back();
    words.back() += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return words;
}

// Categories that say whose desktop or toolkit a program belongs to, not what it is: "GNOME
// Terminal" is no request for any GNOME program.
constexpr std::array<std::string_view, 17> kMakerCategories{
    "gnome",    "kde", "xfce",          "mate", "lxde", "lxqt", "cinnamon", "unity", "budgie",
    "pantheon", "dde", "enlightenment", "tde",  "gtk",  "qt",   "motif",    "java"};

// A name for a kind of program ("terminal", "editor", "text editor") is one of the application's
// categories or a word of one.
bool names_category(const DesktopApp& app, const std::string& term) {
  std::string joined = term;
  std::erase(joined, ' ');
  for (const auto& category : app.categories) {
    const std::string lower = text::lower(category);
    if (contains(kMakerCategories, lower)) continue;
    if (lower == joined) return true;
    if (contains(category_words(category), term)) return true;
  }
  return false;
}

// What a window or program is known by: its title, its executable and its application.
struct Candidate {
  WindowHandle window = kNoWindow;
  std::string title;  // lower-cased
  std::string process;
  std::optional<DesktopApp> app;

  // By what it is called: its title, its executable, its application's names.
  bool is_called(const std::string& term) const {
    if (title.find(term) != std::string::npos) return true;
    if (comparable_process_name(process).find(term) != std::string::npos) return true;
    if (!app) return false;
    for (const auto& name : app->names)
      if (text::lower(name).find(term) != std::string::npos) return true;
    return false;
  }
  // By what kind of program it is.
  bool is_of_kind(const std::string& term) const { return app && names_category(*app, term); }
};

// The executable file name of the process the display server names for the window; empty when
// it cannot tell, whatever the window says of itself.
std::string server_process_name(Desktop& desktop, WindowHandle window) {
  return process_file_name(desktop, desktop.window_server_process(window));
}

// The windows a name may mean, topmost first: visible, not skipped, not ours, titled, and
// neither the desktop nor a dock, which a paste cannot mean whatever they are called.
std::vector<Candidate> named_candidates(Desktop& desktop) {
  std::vector<Candidate> out;
  for (WindowHandle w = desktop.top_window(); w != kNoWindow; w = desktop.window_below(w)) {
    if (!desktop.is_visible(w) || desktop.is_desktop_or_dock(w)) continue;
    if (contains(kSkippedClasses, text::lower(desktop.window_class(w)))) continue;
    if (is_own_executable(window_process_name(desktop, w))) continue;
    std::string title = desktop.window_title(w);
    if (title.empty()) continue;
    out.push_back({w, text::lower(title), server_process_name(desktop, w), desktop.window_app(w)});
  }
  return out;
}

// The first candidate a term of the name matches, the terms tried in order: every term against
// what the windows are called before any term against the kinds of program they are, so that
// the whole name wins over one of its words.
const Candidate* first_named(const std::vector<Candidate>& candidates, std::string_view name) {
  const auto terms = window_search_terms(name);
  for (const auto match : {&Candidate::is_called, &Candidate::is_of_kind})
    for (const auto& term : terms)
      for (const auto& c : candidates)
        if ((c.*match)(term)) return &c;
  return nullptr;
}

// The program a window belongs to, as the user knows it; empty when its process is unknown.
std::string program_of(Desktop& desktop, WindowHandle window) {
  if (auto app = desktop.window_app(window); app && !app->name.empty()) return app->name;
  return server_process_name(desktop, window);
}

PasteTarget no_window(PasteTarget::Kind kind, const std::optional<std::string>& name = {},
                      std::string program = {}) {
  PasteTarget target;
  target.kind = kind;
  target.name = name;
  target.program = std::move(program);
  return target;
}

PasteTarget window_target(Desktop& desktop, WindowHandle window,
                          const std::optional<std::string>& name) {
  return {PasteTarget::Kind::window,
          name,
          window,
          desktop.window_process_id(window),
          desktop.window_title(window),
          program_of(desktop, window)};
}

}  // namespace

PasteTarget find_paste_target(Desktop& desktop, const std::optional<std::string>& name) {
  using Kind = PasteTarget::Kind;
  if (name) {
    const auto candidates = named_candidates(desktop);
    if (const Candidate* found = first_named(candidates, *name))
      return window_target(desktop, found->window, name);
    // Not in sight, but perhaps running where the desktop cannot look: a Wayland program.
    std::vector<Candidate> unseen;
    for (auto& program : desktop.programs_out_of_sight())
      unseen.push_back({kNoWindow, "", std::move(program.process), std::move(program.app)});
    if (const Candidate* found = first_named(unseen, *name))
      return no_window(Kind::wayland_only, name, found->app->name);
    return no_window(Kind::no_match, name);
  }
  const UsersWindow users = find_users_window(desktop, false);
  if (users.out_of_sight) return no_window(Kind::out_of_sight);
  if (users.in_no_app) return no_window(Kind::no_app_window);
  if (users.window == kNoWindow) return no_window(Kind::none);
  return window_target(desktop, users.window, std::nullopt);
}

std::string paste_target_words(const PasteTarget& target) {
  if (target.kind != PasteTarget::Kind::window) return {};
  const std::string title = shown_name(target.title, kShownTitleLimit);
  const std::string program = shown_name(target.program, kShownProgramLimit);
  if (title.empty())
    return "an untitled window of " + (program.empty() ? "an unknown program" : program);
  return fmt::format("the window \"{}\" ({})", title,
                     program.empty() ? "unknown program" : program);
}

std::string paste_preview_line(std::size_t chars, const PasteTarget& target) {
  using Kind = PasteTarget::Kind;
  const std::string name = text::escape_invisible(target.name.value_or(""));
  switch (target.kind) {
    case Kind::window:
      return fmt::format("Paste {} chars into {}", chars, paste_target_words(target));
    case Kind::no_match:
      return fmt::format(
          "Paste {} chars into '{}': no window of that name is open, so nothing will be pasted",
          chars, name);
    case Kind::wayland_only:
      return fmt::format(
          "Paste {} chars into '{}': that is {}, a Wayland program here, whose window PimVorra "
          "cannot paste into, so nothing will be pasted",
          chars, name, text::escape_invisible(target.program));
    case Kind::no_app_window:
      return fmt::format(
          "Paste {} chars: no application window was active (the desktop or a panel had the "
          "focus), so nothing will be pasted",
          chars);
    case Kind::out_of_sight:
      return fmt::format(
          "Paste {} chars: the window you were in belongs to a Wayland program, which PimVorra "
          "cannot paste into, so nothing will be pasted",
          chars);
    case Kind::none:
      break;
  }
  return fmt::format("Paste {} chars: no application window is open, so nothing will be pasted",
                     chars);
}

ToolOutcome paste_to_window_body(Desktop& desktop, const std::string& content,
                                 const PasteTarget& target) {
  using Kind = PasteTarget::Kind;
  switch (target.kind) {
    case Kind::window:
      break;
    case Kind::no_match:
      return ToolOutcome::error(
          fmt::format("No window matching '{}' found. Is the app open?", target.name.value_or("")));
    case Kind::wayland_only:
      return ToolOutcome::error(fmt::format(
          "Nothing was pasted: '{}' is {}, which runs on this Wayland session as a Wayland "
          "program; PimVorra sees and types into the windows of X11 programs only. Put the text "
          "on the clipboard for the user to paste.",
          target.name.value_or(""), target.program));
    case Kind::no_app_window:
      return ToolOutcome::error(
          "Nothing was pasted: no application window was active when PimVorra came up (the user "
          "was on the desktop or a panel). Name the app to paste into as the target.");
    case Kind::out_of_sight:
      return ToolOutcome::error(
          "Nothing was pasted: on this Wayland session the window you were in belongs to a "
          "Wayland program, which PimVorra can neither see nor type into. Name an X11 window as "
          "the target, or put the text on the clipboard for the user to paste.");
    case Kind::none:
      return ToolOutcome::error("No target window found. Is there an app open behind PimVorra?");
  }
  const WindowHandle window = target.window;
  // The window the user allowed, or nothing: closed since (or its id now another program's).
  if (!desktop.is_visible(window) || desktop.window_process_id(window) != target.pid)
    return ToolOutcome::error(
        fmt::format("Nothing was pasted: {} is gone.", paste_target_words(target)));
  const std::string& title = target.title;
  if (desktop.is_minimised(window)) {
    desktop.restore_window(window);
    desktop.pause(target.name ? kRestoreNamedPause : kRestoreTargetPause);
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

ToolOutcome paste_to_window_body(Desktop& desktop, const std::string& content,
                                 const std::optional<std::string>& target) {
  return paste_to_window_body(desktop, content, find_paste_target(desktop, target));
}

}  // namespace pv
