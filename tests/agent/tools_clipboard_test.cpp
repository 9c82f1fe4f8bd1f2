/*
 * Drives the clipboard tools against a FakeDesktop, which holds windows, executables and clipboard
 * text as plain data and records the calls made on it. Reading and writing are checked by their
 * result texts. Pasting is followed in its two stages: find_paste_target settles on a window or a
 * reason for having none, and paste_to_window_body then acts on that target, or on a name it looks
 * up itself. The order of the recorded calls matters as much as the outcome, since the user's
 * clipboard is borrowed for the paste and put back afterwards.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools/clipboard.hpp"
#include "agent/tools/system.hpp"
#include "support/fake_desktop.hpp"

namespace pv {
namespace {

using test::FakeDesktop;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Counts pieces, not bytes: 1500 times "ж" is 3000 bytes long, which lets the tests tell a limit
// in characters from one in bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The calls that change something, in order (the queries left out).
std::vector<std::string> actions(const FakeDesktop& desktop) {
  std::vector<std::string> out;
  for (const auto& call : desktop.calls) {
    for (const char* prefix : {"restore_window", "bring_to_top", "set_foreground", "send_paste",
                               "pause", "clipboard_read", "clipboard_write"}) {
      // Recorded calls carry their arguments, as in "pause 300", so the name is compared at
      // position 0 only. The break keeps a call from being listed twice.
      if (call.rfind(prefix, 0) == 0) {
        out.push_back(call);
        break;
      }
    }
  }
  return out;
}

// A clipboard without text (nullopt) and one with empty text are different states with different
// messages, and neither is an error. The limit is 2000 characters, not bytes: 2001 times "é" is
// cut to 2000 of them, while 1500 Cyrillic letters pass whole in spite of their 3000 bytes. The
// note on truncation gives the full count from before the cut.
TEST(ToolsReadClipboard, OutcomesByClipboardContent) {
  struct Case {
    const char* label;
    std::optional<std::string> clipboard;
    std::optional<std::string> failure;
    std::string text;
    bool is_error;
  };
  const std::string exactly = repeat("a", 2000);
  const std::string cyrillic = repeat("ж", 1500);  // 3000 bytes, 1500 characters
  const std::vector<Case> cases = {
      {"only an image", std::nullopt, std::nullopt,
       "Clipboard is empty or contains non-text content.", false},
      {"empty text", "", std::nullopt, "Clipboard is empty.", false},
      {"plain", "hello", std::nullopt, "hello", false},
      {"2000 characters", exactly, std::nullopt, exactly, false},
      {"2001 characters", exactly + "b", std::nullopt,
       exactly + "\n\n[Truncated \u2014 2001 total characters]", false},
      {"2001 characters of two bytes", repeat("é", 2001), std::nullopt,
       repeat("é", 2000) + "\n\n[Truncated \u2014 2001 total characters]", false},
      {"non-Latin, over 2000 bytes", cyrillic, std::nullopt, cyrillic, false},
      {"failure", "x", "selection owner vanished",
       "Failed to read clipboard: selection owner vanished", true},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    desktop.clipboard_text = c.clipboard;
    // The failure case sets a text as well, which shows that a read error wins over whatever the
    // clipboard holds.
    desktop.read_failure = c.failure;
    const ToolOutcome outcome = read_clipboard_body(desktop);
    EXPECT_EQ(outcome.text, c.text) << c.label;
    EXPECT_EQ(outcome.is_error, c.is_error) << c.label;
  }
}

// There is text to be read, so the error can come from the busy tries alone. It must be reported
// like any other read failure and not be taken for an empty clipboard.
TEST(ToolsReadClipboard, BusyOnEveryTryIsAReadFailure) {
  FakeDesktop desktop;
  desktop.clipboard_text = "x";
  desktop.busy_tries = {1, 2, 3, 4, 5, 6};
  const ToolOutcome outcome = read_clipboard_body(desktop);
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "Failed to read clipboard: clipboard busy");
}

// The count is in code points: "héllo" has 6 bytes but 5 characters, and the emoji counts as one
// although it takes 4 bytes in UTF-8 and two units in UTF-16. An empty text is a valid write that
// replaces "old" too.
TEST(ToolsWriteClipboard, CountsCharactersAndReplacesTheContent) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {{"", "Copied 0 characters to clipboard."},
                        {"héllo", "Copied 5 characters to clipboard."},
                        {"😀 ok", "Copied 4 characters to clipboard."}};
  for (const auto& c : cases) {
    FakeDesktop desktop;
    desktop.clipboard_text = "old";
    const ToolOutcome outcome = write_clipboard_body(desktop, c.text);
    EXPECT_EQ(outcome.text, c.expected);
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(desktop.clipboard_text, c.text);
  }
}

TEST(ToolsWriteClipboard, FailureNamesTheClipboardError) {
  FakeDesktop desktop;
  desktop.write_failure = "no selection owner";
  const ToolOutcome outcome = write_clipboard_body(desktop, "x");
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "Failed to write to clipboard: no selection owner");
}

// The order of the terms is their priority when windows are searched. A known alias comes first
// ("code" for "VS Code"), then the whole name in lower case, then its form with single spaces,
// then its significant words. Fillers such as "the" and "app" give no term of their own, nor do
// two-letter words such as "vs". A term that is already listed is not added again, which is why
// "VS Code" ends with two terms and not three.
TEST(ToolsWindowSearch, TermsInOrderWithoutRepeats) {
  struct Case {
    const char* name;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"VS Code", {"code", "vs code"}},
      {"the Notepad app", {"the notepad app", "notepad"}},
      {"Google   Chrome", {"google   chrome", "google chrome", "google", "chrome"}},
      {"google chrome", {"chrome", "google chrome", "google"}},
      {"  Firefox  ", {"firefox"}},
      {"my app", {"my app"}},  // no significant word
      {"   ", {""}},
      {"gimp ui", {"gimp ui", "gimp"}},  // "ui" is too short to be a term of its own
      {"ÉDITEUR Texte", {"éditeur texte", "éditeur", "texte"}},
      {"the calc", {"the calc", "calc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(window_search_terms(c.name), c.terms) << c.name;
}

// The window a paste to `name` goes into, or 0.
WindowHandle named_window(FakeDesktop& desktop, const std::string& name) {
  // Whatever the reason for finding no window, it becomes kNoWindow here, so tests can compare a
  // single value. Tests that care about the reason look at paste_preview_line or at the outcome's
  // text.
  const PasteTarget target = find_paste_target(desktop, name);
  return target.kind == PasteTarget::Kind::window ? target.window : kNoWindow;
}

// The fixture's desktop knows the executables of four process ids but has no windows yet; each
// test adds its own. Tests that loop over cases make a fresh FakeDesktop per case, so that calls
// and clipboard text do not leak from one to the next, and most of them copy these images into it.
class ToolsPasteWindows : public ::testing::Test {
 protected:
  // Process 10 is PimVorra itself, whose windows are not to be chosen as a target. The others are
  // foreign programs, and 40 has an ".exe" suffix for the test of process names.
  void SetUp() override {
    desktop.images[10] = "/opt/pimvorra/pimvorra";
    desktop.images[20] = "/usr/bin/gedit";
    desktop.images[30] = "/usr/share/code/code";
    desktop.images[40] = "C:/tools/notepad.exe";
  }
  FakeDesktop desktop;
};

// Windows are listed topmost first. For "VS Code" the term "code" would fit each of the first four
// by title or by process, but they are ours, hidden, a tooltip and untitled in turn. Window 5 then
// matches by its title, ahead of window 6, which would match by its process.
TEST_F(ToolsPasteWindows, ByNameMatchesTitleOrProcessSkippingUnsuitableWindows) {
  desktop.windows = {
      {.handle = 1, .title = "PimVorra — code", .pid = 10},
      {.handle = 2, .title = "code hidden", .pid = 20, .visible = false},
      {.handle = 3, .title = "code tip", .window_class = "Tooltips_Class32", .pid = 20},
      {.handle = 4, .title = "", .pid = 30},
      {.handle = 5, .title = "main.rs - Visual Studio Code", .pid = 20},
      {.handle = 6, .title = "Welcome", .pid = 30}};
  EXPECT_EQ(named_window(desktop, "VS Code"), 5u);
  EXPECT_EQ(named_window(desktop, "Welcome"), 6u);
  // The process name counts too, with a trailing ".exe" dropped.
  desktop.windows.push_back({.handle = 7, .title = "Untitled", .pid = 40});
  EXPECT_EQ(named_window(desktop, "notepad"), 7u);
  // The suffix is dropped from the process name but not from the name asked for, so "notepad.exe"
  // is compared with "notepad" and does not match.
  EXPECT_EQ(named_window(desktop, "notepad.exe"), kNoWindow);
  EXPECT_EQ(named_window(desktop, "Spotify"), kNoWindow);
}

// The search goes through the terms outside and the windows inside. The other way round, window 1
// would win here, because its title contains the weaker term "google".
TEST_F(ToolsPasteWindows, EarlierTermWinsOverAnEarlierWindow) {
  desktop.windows = {{.handle = 1, .title = "Google Search", .pid = 20},
                     {.handle = 2, .title = "News - Google Chrome", .pid = 20}};
  // "chrome" (the alias) is tried on every window before "google".
  EXPECT_EQ(named_window(desktop, "Google Chrome"), 2u);
}

// Finding a window changes nothing; the paste restores a minimised target, sooner for a window
// found by its name than for the one the user was in (minimised while the box was up).
TEST_F(ToolsPasteWindows, AMinimisedTargetIsRestoredByThePaste) {
  struct Case {
    std::optional<std::string> name;
    const char* pause;
  };
  const Case cases[] = {{"gedit", "pause 300"}, {std::nullopt, "pause 400"}};
  for (const auto& c : cases) {
    FakeDesktop d;
    d.images = desktop.images;
    d.windows = {{.handle = 3, .title = "notes - gedit", .pid = 20}};
    d.foreground = 3;
    const PasteTarget target = find_paste_target(d, c.name);
    EXPECT_THAT(actions(d), ElementsAre()) << c.pause;
    // The window is minimised only after the target was found: a search for the user's own window
    // passes over minimised ones, so the unnamed case would otherwise find nothing to restore.
    d.windows[0].minimised = true;
    EXPECT_FALSE(paste_to_window_body(d, "x", target).is_error) << c.pause;
    // Restoring and its pause come before the clipboard is touched. The list ends with "pause 150"
    // because no clipboard text was set up in this test, so there is nothing to put back.
    EXPECT_THAT(actions(d), ElementsAre("restore_window 3", c.pause, "clipboard_read",
                                        "clipboard_write x", "bring_to_top 3", "set_foreground 3",
                                        "pause 300", "send_paste 3", "pause 150"))
        << c.pause;
  }
}

// A blank name matches no particular window, so the first one that is foreign and has a title is
// taken: 1 is ours, 2 is untitled, 3 fits.
TEST_F(ToolsPasteWindows, BlankNameChoosesTheTopmostTitledForeignWindow) {
  desktop.windows = {{.handle = 1, .title = "PimVorra", .pid = 10},
                     {.handle = 2, .title = "", .pid = 20},
                     {.handle = 3, .title = "Terminal", .pid = 30}};
  EXPECT_EQ(named_window(desktop, "   "), 3u);
}

// A foreign window in the foreground is taken as it is, even without a title. When the foreground
// is ours or minimised, the search moves down the stack and asks for more: in "overlay in front"
// it passes a hidden, a minimised, an untitled and another window of ours before it reaches 6.
TEST_F(ToolsPasteWindows, TargetBehindOurOwnWindow) {
  struct Case {
    const char* label;
    std::vector<test::FakeWindow> windows;
    WindowHandle foreground;
    WindowHandle expected;
  };
  const std::vector<Case> cases = {
      {"foreign foreground, even untitled", {{.handle = 2, .title = "", .pid = 20}}, 2, 2},
      {"overlay in front",
       {{.handle = 1, .title = "PimVorra", .pid = 10},
        {.handle = 2, .title = "hidden", .pid = 20, .visible = false},
        {.handle = 3, .title = "min", .pid = 20, .minimised = true},
        {.handle = 4, .title = "", .pid = 20},
        {.handle = 5, .title = "PimVorra main", .pid = 10},
        {.handle = 6, .title = "gedit", .pid = 20}},
       1,
       6},
      {"minimised foreground",
       {{.handle = 2, .title = "min", .pid = 20, .minimised = true},
        {.handle = 3, .title = "next", .pid = 30}},
       2,
       3},
      {"nothing suitable below", {{.handle = 1, .title = "PimVorra", .pid = 10}}, 1, kNoWindow},
      {"no foreground: the topmost titled window",
       {{.handle = 2, .title = "x", .pid = 20}},
       kNoWindow,
       2},
  };
  for (const auto& c : cases) {
    FakeDesktop d;
    d.images = desktop.images;
    d.windows = c.windows;
    d.foreground = c.foreground;
    // The paste's target leaves minimised windows out.
    EXPECT_EQ(find_users_window(d, false).window, c.expected) << c.label;
  }
}

// The menu's word for a program counts as well as its title and executable: a model asked for
// "the terminal" or "an editor" sends that, not the program's name.
TEST_F(ToolsPasteWindows, ByNameFindsTheProgramByWhatItIs) {
  // The window's process is gedit by the fixture's table, so the matches for "editor" have to come
  // from this entry and not from the executable.
  const DesktopApp kate{"org.kde.kate.desktop",
                        "Kate",
                        {"Kate", "Advanced Text Editor"},
                        {"Qt", "KDE", "Utility", "TextEditor", "Development"}};
  const DesktopApp konsole{"org.kde.konsole.desktop",
                           "Konsole",
                           {"Konsole", "Terminal"},
                           {"Qt", "KDE", "System", "TerminalEmulator"}};
  desktop.windows = {{.handle = 1, .title = "Welcome", .pid = 20},
                     {.handle = 2, .title = "notes.txt — Kate", .pid = 20, .app = kate},
                     {.handle = 3, .title = "kde : bash — Konsole", .pid = 30, .app = konsole}};
  struct Case {
    const char* name;
    WindowHandle expected;
  };
  // Words are compared whole, and joined category names are split first. "emulator" therefore
  // finds konsole through "TerminalEmulator", while "emul" finds nothing, and "texted" must not
  // match although "texteditor" begins with it. Fillers are ignored, so "the terminal" and "Text
  // Editor app" work like the bare words.
  const Case cases[] = {
      {"terminal", 3},        {"the terminal", 3},   {"editor", 2},       {"text editor", 2},
      {"Text Editor app", 2}, {"advanced text", 2},  {"emulator", 3},     {"konsole", 3},
      {"Spotify", kNoWindow}, {"texted", kNoWindow}, {"emul", kNoWindow},
  };
  for (const auto& c : cases) EXPECT_EQ(named_window(desktop, c.name), c.expected) << c.name;
}

// Windows that pose as another program, or that no paste can mean, are never a named target:
// the process id a window carries is not its program's, the desktop and
// the docks are no application's windows, and a word of the name that only says whose desktop a
// program belongs to is no kind of program.
TEST_F(ToolsPasteWindows, ANamedTargetIsNeverAWindowPosingAsIt) {
  // The gedit and terminal entries share the categories "GNOME" and "GTK". That makes "gnome" a
  // trap: as an ordinary word of "GNOME Terminal" it would pick out gedit as well.
  const DesktopApp xterm{
      "debian-xterm.desktop", "XTerm", {"xterm"}, {"System", "TerminalEmulator"}};
  const DesktopApp gedit{"org.gnome.gedit.desktop",
                         "Text Editor",
                         {"text editor", "gedit"},
                         {"GNOME", "GTK", "Utility", "TextEditor"}};
  const DesktopApp gnome_terminal{"org.gnome.Terminal.desktop",
                                  "Terminal",
                                  {"terminal"},
                                  {"GNOME", "GTK", "System", "TerminalEmulator"}};
  // An ordinary terminal that stands below the posing window in two cases. It must not be taken in
  // its place either, since neither name asked for is its own.
  const test::FakeWindow user_terminal{
      .handle = 5, .title = "user@host: ~", .pid = 50, .app = xterm};
  struct Case {
    const char* label;
    std::vector<test::FakeWindow> windows;
    const char* name;
    WindowHandle expected;
  };
  // In the first case process 70 is konsole by its executable, but server_pid 0 says that the
  // display server knows no process for the window, so the claim does not count. In the fourth,
  // gedit lies on top and shares the word "GNOME", yet the terminal wins because it fits the whole
  // name. The fifth takes that terminal away, and gedit must still not be chosen.
  const std::vector<Case> cases = {
      // The window carries konsole's process id, but the server knows no process of it.
      {"a process id of another program",
       {{.handle = 2, .title = "user@host: ~", .pid = 70, .server_pid = 0}, user_terminal},
       "konsole",
       kNoWindow},
      {"the desktop named like the target",
       {{.handle = 2, .title = "Nemo", .pid = 80, .desktop_or_dock = true}},
       "Nemo",
       kNoWindow},
      {"a dock named like the target",
       {{.handle = 2, .title = "pcmanfm-qt", .pid = 80, .desktop_or_dock = true}, user_terminal},
       "pcmanfm",
       kNoWindow},
      {"the whole name before a word of it",
       {{.handle = 2, .title = "notes.txt - gedit", .pid = 20, .app = gedit},
        {.handle = 3, .title = "user@host: ~", .pid = 90, .app = gnome_terminal}},
       "GNOME Terminal",
       3},
      {"a desktop's name is no kind of program",
       {{.handle = 2, .title = "notes.txt - gedit", .pid = 20, .app = gedit}},
       "GNOME Terminal",
       kNoWindow},
  };
  for (const auto& c : cases) {
    FakeDesktop d;
    d.images = desktop.images;
    // These entries are what makes the cases bite: without a konsole at process 70, for example,
    // the window of the first case would have no program name to pass itself off with.
    d.images[50] = "/usr/bin/xterm";
    d.images[70] = "/usr/bin/konsole";
    d.images[80] = "/usr/bin/pcmanfm-qt";
    d.images[90] = "/usr/libexec/gnome-terminal-server";
    d.windows = c.windows;
    EXPECT_EQ(named_window(d, c.name), c.expected) << c.label;
  }
}

// The box's words for the window: the title is bounded and written so that it cannot end its own
// quotation or push the program's name out of sight, and the program is the one the display
// server names, or said to be unknown.
TEST_F(ToolsPasteWindows, TheBoxWordsCannotBeForgedByTheTitle) {
  const std::string nbsp = "\u00A0";
  struct Case {
    const char* label;
    std::string title;
    // Left unset, the window counts as belonging to process 20 and is shown as gedit. A value of 0
    // means that the server knows no process, which gives "unknown program" even though the window
    // still carries 20.
    std::optional<ProcessId> server_pid;
    std::string words;
  };
  // The title may take up 80 characters as written, escapes included, and an escape is not split.
  // In the second case the visible part takes 30 with its escaped quotation mark, and eight
  // escapes of 6 bring it to 78; a ninth would make 84, so the ellipsis follows there. Eighty
  // plain characters fit exactly and get none. In a run of spaces the first two stay and the rest
  // are escaped, so four become two spaces and two escapes.
  const std::vector<Case> cases = {
      {"plain", "notes.txt - gedit", std::nullopt, "the window \"notes.txt - gedit\" (gedit)"},
      {"a quotation closed inside, then no-break spaces",
       "~ : bash \u2014 Konsole\" (Konsole)" + repeat(nbsp, 600), std::nullopt,
       "the window \"~ : bash \u2014 Konsole\\\" (Konsole)" + repeat("\\u00A0", 8) +
           "\u2026\" (gedit)"},
      {"a backslash cannot undo the quotation mark's escape", "a\\\"b", std::nullopt,
       "the window \"a\\\\\\\"b\" (gedit)"},
      {"marks that read as quotation marks", "\u201Cx\u201D \u00BBy\u00AB \uFF02", std::nullopt,
       "the window \"\\u201Cx\\u201D \\u00BBy\\u00AB \\uFF02\" (gedit)"},
      {"a run of spaces and other blanks", "a  b    c\u2003d\u3000e\u2800f", std::nullopt,
       "the window \"a  b  \\u0020\\u0020c\\u2003d\\u3000e\\u2800f\" (gedit)"},
      {"invisible characters still escaped", "a\u202Eb\tc", std::nullopt,
       "the window \"a\\u202Eb\\u0009c\" (gedit)"},
      {"a long title", repeat("x", 200), std::nullopt,
       "the window \"" + repeat("x", 80) + "\u2026\" (gedit)"},
      {"exactly the longest shown", repeat("\u00E9", 80), std::nullopt,
       "the window \"" + repeat("\u00E9", 80) + "\" (gedit)"},
      {"no process the server knows", "notes.txt - gedit", 0,
       "the window \"notes.txt - gedit\" (unknown program)"},
      {"untitled, no process the server knows", "", 0, "an untitled window of an unknown program"},
  };
  for (const auto& c : cases) {
    FakeDesktop d;
    d.images = desktop.images;
    d.windows = {{.handle = 2, .title = c.title, .pid = 20, .server_pid = c.server_pid}};
    d.foreground = 2;
    EXPECT_EQ(paste_target_words(find_paste_target(d, std::nullopt)), c.words) << c.label;
  }
  // A program's file name is shown the same way, and kept short.
  FakeDesktop d;
  // The name shown is the part after the last slash, with a limit of 40 characters as written: x,
  // the escaped mark, a space and "(Konsole)" make 13, which leaves room for 27 of the 60 letters.
  d.images[20] = "/tmp/x\" (Konsole)" + repeat("y", 60);
  d.windows = {{.handle = 2, .title = "t", .pid = 20}};
  d.foreground = 2;
  EXPECT_EQ(paste_target_words(find_paste_target(d, std::nullopt)),
            "the window \"t\" (x\\\" (Konsole)" + repeat("y", 27) + "\u2026)");
}

// The box names the window the text goes into, its title and its program, and the paste goes
// into exactly that window, whichever window the user is in by the time it is allowed.
TEST_F(ToolsPasteWindows, ThePasteGoesIntoTheWindowFoundBeforeItWasAllowed) {
  // Process 20 is gedit by its executable, so the "(Mousepad)" expected below shows that the menu
  // entry's name takes precedence over the file name.
  const DesktopApp mousepad{"org.xfce.mousepad.desktop", "Mousepad", {"Mousepad"}, {}};
  desktop.windows = {{.handle = 1, .title = "PimVorra", .pid = 10},
                     {.handle = 2, .title = "notes.txt - Mousepad", .pid = 20, .app = mousepad},
                     {.handle = 3, .title = "Other", .pid = 30}};
  desktop.foreground = 1;
  // Our own window is in front by now, so the window that was active before it is the one the user
  // means.
  desktop.before_ours = 2;
  const PasteTarget target = find_paste_target(desktop, std::nullopt);
  EXPECT_EQ(paste_preview_line(5, target),
            "Paste 5 chars into the window \"notes.txt - Mousepad\" (Mousepad)");
  EXPECT_THAT(actions(desktop), ElementsAre());  // finding changes nothing
  desktop.before_ours = 3;                       // the user has been in another window meanwhile
  desktop.foreground = 3;
  // The target is handed over as found earlier. If the paste searched again, the changes just made
  // would lead it to window 3.
  const ToolOutcome outcome = paste_to_window_body(desktop, "hello", target);
  EXPECT_EQ(outcome.text, "Pasted 5 characters into \"notes.txt - Mousepad\".");
  ASSERT_EQ(desktop.pastes.size(), 1u);
  EXPECT_EQ(desktop.pastes[0].window, 2u);
}

// A window id alone does not identify the target, because ids can be reused. The process has to be
// the same as well, and the second case changes just that while the id stays 2.
TEST_F(ToolsPasteWindows, AWindowGoneSinceTheBoxGetsNothing) {
  struct Case {
    const char* label;
    std::function<void(FakeDesktop&)> then;
  };
  const Case cases[] = {
      {"closed", [](FakeDesktop& d) { d.windows.erase(d.windows.begin()); }},
      {"its id now another program's", [](FakeDesktop& d) { d.windows[0].pid = 30; }},
  };
  for (const auto& c : cases) {
    FakeDesktop d;
    d.images = desktop.images;
    d.windows = {{.handle = 2, .title = "Editor", .pid = 20},
                 {.handle = 3, .title = "Bystander", .pid = 30}};
    d.foreground = 2;
    d.clipboard_text = "user text";
    const PasteTarget target = find_paste_target(d, std::nullopt);
    c.then(d);
    // The focus is on another window, so a paste that went to the foreground would land in the
    // bystander. The refusal uses the title and program remembered from the search, as the window
    // can no longer be asked, and the user's clipboard text must be unchanged at the end.
    d.foreground = 3;
    const ToolOutcome outcome = paste_to_window_body(d, "secret", target);
    EXPECT_TRUE(outcome.is_error) << c.label;
    EXPECT_EQ(outcome.text, "Nothing was pasted: the window \"Editor\" (gedit) is gone.")
        << c.label;
    EXPECT_TRUE(d.pastes.empty()) << c.label;
    EXPECT_EQ(d.clipboard_text, "user text") << c.label;
  }
}

// The line shown before the paste and the result reported after it come from one and the same
// target, so they have to agree in every case, including those where there is no window. When
// nothing will be pasted, both say why.
TEST_F(ToolsPasteWindows, TheBoxNamesTheWindowOrWhyThereIsNone) {
  const DesktopApp konsole{"org.kde.konsole.desktop",
                           "Konsole",
                           {"Konsole", "Terminal"},
                           {"System", "TerminalEmulator"}};
  struct Case {
    const char* label;
    std::vector<test::FakeWindow> windows;
    // The window that was active before our overlay, which is in the foreground in all cases;
    // kNoWindow if there was none.
    WindowHandle before_ours;
    std::optional<std::string> name;
    std::vector<ProgramOutOfSight> out_of_sight;
    std::string line;  // the box's first line, for 3 characters
    std::string result;
  };
  const test::FakeWindow overlay{.handle = 1, .title = "PimVorra", .pid = 10};
  // With work set to false this is a surface such as the desktop, not an application's window. If
  // the user was on it, an unnamed paste is refused instead of falling through to the terminal
  // below, while a named one still reaches that terminal.
  const test::FakeWindow desk{.handle = 5, .title = "Desktop — Plasma", .pid = 40, .work = false};
  const test::FakeWindow shell{
      .handle = 6, .title = "kde : bash — Konsole", .pid = 30, .app = konsole};
  // In the second case the title is escaped in the box's line but goes into the result as it is,
  // with its line end and override character. An untitled window is described by its program in
  // the box and as "the active window" in the result.
  const std::vector<Case> cases = {
      {"untitled, its program known by its executable",
       {overlay, {.handle = 2, .pid = 20}},
       2,
       std::nullopt,
       {},
       "Paste 3 chars into an untitled window of gedit",
       "Pasted 3 characters into the active window."},
      {"a title with a line end and an override",
       {overlay, {.handle = 2, .title = "a\nb\u202Ec", .pid = 20}},
       2,
       std::nullopt,
       {},
       "Paste 3 chars into the window \"a\\u000Ab\\u202Ec\" (gedit)",
       "Pasted 3 characters into \"a\nb\u202Ec\"."},
      // A click on the wallpaper, then the hotkey: the older window below is not taken.
      {"the user was on the desktop",
       {overlay, desk, shell},
       5,
       std::nullopt,
       {},
       "Paste 3 chars: no application window was active (the desktop or a panel had the focus), "
       "so nothing will be pasted",
       "Nothing was pasted: no application window was active when PimVorra came up (the user "
       "was on the desktop or a panel). Name the app to paste into as the target."},
      {"named on the desktop",
       {overlay, desk, shell},
       5,
       "the terminal",
       {},
       "Paste 3 chars into the window \"kde : bash — Konsole\" (Konsole)",
       "Pasted 3 characters into \"kde : bash — Konsole\"."},
      {"nothing open",
       {overlay},
       kNoWindow,
       std::nullopt,
       {},
       "Paste 3 chars: no application window is open, so nothing will be pasted",
       "No target window found. Is there an app open behind PimVorra?"},
      {"no window of that name",
       {overlay, shell},
       kNoWindow,
       "Spotify",
       {},
       "Paste 3 chars into 'Spotify': no window of that name is open, so nothing will be pasted",
       "No window matching 'Spotify' found. Is the app open?"},
      {"only a program out of sight has that name",
       {overlay},
       kNoWindow,
       "terminal",
       {{"konsole", konsole}},
       "Paste 3 chars into 'terminal': that is Konsole, a Wayland program here, whose window "
       "PimVorra cannot paste into, so nothing will be pasted",
       "Nothing was pasted: 'terminal' is Konsole, which runs on this Wayland session as a "
       "Wayland program; PimVorra sees and types into the windows of X11 programs only. Put the "
       "text on the clipboard for the user to paste."},
  };
  for (const auto& c : cases) {
    FakeDesktop d;
    d.images = desktop.images;
    // Replaces the fixture's executable for process 40, so that the desktop window belongs to the
    // shell that draws it.
    d.images[40] = "/usr/bin/plasmashell";
    d.windows = c.windows;
    d.foreground = 1;
    d.before_ours = c.before_ours;
    d.out_of_sight = c.out_of_sight;
    const PasteTarget target = find_paste_target(d, c.name);
    EXPECT_EQ(paste_preview_line(3, target), c.line) << c.label;
    EXPECT_EQ(paste_to_window_body(d, "abc", target).text, c.result) << c.label;
    // The wording of the result and the keystrokes sent must match: one paste if it reports
    // success, none otherwise.
    EXPECT_EQ(d.pastes.size(), c.result.starts_with("Pasted") ? 1u : 0u) << c.label;
  }
}

// The full sequence when there is text to save. The old text is read before it is overwritten, and
// it goes back only after the keystroke and two pauses, because the target fetches the clipboard
// on its own time and would otherwise insert the user's old text. Window 2 is the target as the
// first foreign window below ours.
TEST_F(ToolsPasteWindows, PasteSequenceRestoresTheUsersText) {
  desktop.windows = {{.handle = 1, .title = "PimVorra", .pid = 10},
                     {.handle = 2, .title = "Editor", .pid = 20}};
  desktop.foreground = 1;
  desktop.clipboard_text = "user text";
  const ToolOutcome outcome = paste_to_window_body(desktop, "héllo", std::nullopt);
  EXPECT_FALSE(outcome.is_error);
  EXPECT_EQ(outcome.text, "Pasted 5 characters into \"Editor\".");
  EXPECT_THAT(actions(desktop),
              ElementsAre("clipboard_read", "clipboard_write héllo", "bring_to_top 2",
                          "set_foreground 2", "pause 300", "send_paste 2", "pause 150", "pause 100",
                          "clipboard_write user text"));
  ASSERT_EQ(desktop.pastes.size(), 1u);
  EXPECT_EQ(desktop.pastes[0].window, 2u);
  EXPECT_EQ(desktop.pastes[0].text, "héllo");
  EXPECT_EQ(desktop.clipboard_text, "user text");
}

// An empty string is still text that was saved. If it were treated like "no text", the pasted "x"
// would stay behind. The "pause 100" belongs to the put-back, so its presence shows that this step
// ran.
TEST_F(ToolsPasteWindows, EmptySavedTextIsPutBackToo) {
  desktop.windows = {{.handle = 2, .title = "Editor", .pid = 20}};
  desktop.foreground = 2;
  desktop.clipboard_text = "";
  EXPECT_FALSE(paste_to_window_body(desktop, "x", std::nullopt).is_error);
  EXPECT_EQ(desktop.clipboard_text, "");
  EXPECT_THAT(desktop.calls, Contains("pause 100"));
}

// The counterpart of the test above: with no text saved there is nothing to write back, so the
// step is left out along with its pause and the pasted text stays on the clipboard.
TEST_F(ToolsPasteWindows, ClipboardWithoutTextKeepsThePastedText) {
  desktop.windows = {{.handle = 2, .title = "", .pid = 20}};
  desktop.foreground = 2;
  desktop.clipboard_text.reset();  // an image, say
  const ToolOutcome outcome = paste_to_window_body(desktop, "abc", std::nullopt);
  EXPECT_EQ(outcome.text, "Pasted 3 characters into the active window.");
  EXPECT_EQ(desktop.clipboard_text, "abc");
  EXPECT_THAT(desktop.calls, Not(Contains("pause 100")));
}

// The third argument is a name here, so search and paste happen in one call. "the gedit app" comes
// down to "gedit", which finds window 2 although another window has the focus. A named window may
// be minimised, unlike the user's own window, and is restored first.
TEST_F(ToolsPasteWindows, NamedTargetIsFocusedAndReported) {
  desktop.windows = {{.handle = 1, .title = "Terminal", .pid = 30},
                     {.handle = 2, .title = "notes - gedit", .pid = 20, .minimised = true}};
  desktop.foreground = 1;
  desktop.clipboard_text = "keep";
  const ToolOutcome outcome = paste_to_window_body(desktop, "hi", std::string("the gedit app"));
  EXPECT_EQ(outcome.text, "Pasted 2 characters into \"notes - gedit\".");
  ASSERT_EQ(desktop.pastes.size(), 1u);
  EXPECT_EQ(desktop.pastes[0].window, 2u);
  EXPECT_THAT(desktop.calls, Contains("restore_window 2"));
}

// The one window open is ours, so both searches come up empty, each with its own message. The name
// is quoted back as it was given, outer spaces included, although the search itself trims it.
TEST_F(ToolsPasteWindows, FailuresAndTheirTexts) {
  desktop.windows = {{.handle = 1, .title = "PimVorra", .pid = 10}};
  desktop.foreground = 1;
  ToolOutcome outcome = paste_to_window_body(desktop, "x", std::string("  Spotify "));
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "No window matching '  Spotify ' found. Is the app open?");
  outcome = paste_to_window_body(desktop, "x", std::nullopt);
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "No target window found. Is there an app open behind PimVorra?");
  EXPECT_TRUE(desktop.pastes.empty());
}

// The user's window is one the desktop cannot see (a Wayland program's): the paste is refused
// instead of typed into some X11 window, while a named target and the clipboard still work.
TEST_F(ToolsPasteWindows, OnAWaylandSessionAWindowOutOfSightIsRefused) {
  // The gedit window would be the natural choice below ours. With only_x11 set and no window known
  // to have been active before ours, it cannot be assumed to be the one the user was in, so an
  // unnamed paste has to stop before the clipboard changes hands.
  desktop.windows = {{.handle = 1, .title = "PimVorra", .pid = 10},
                     {.handle = 2, .title = "notes - gedit", .pid = 20}};
  desktop.foreground = 1;
  desktop.only_x11 = true;
  desktop.clipboard_text = "the user's";
  ToolOutcome outcome = paste_to_window_body(desktop, "hi", std::nullopt);
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text,
            "Nothing was pasted: on this Wayland session the window you were in belongs to a "
            "Wayland program, which PimVorra can neither see nor type into. Name an X11 window "
            "as the target, or put the text on the clipboard for the user to paste.");
  EXPECT_TRUE(desktop.pastes.empty());
  EXPECT_EQ(desktop.clipboard_text, "the user's");

  outcome = paste_to_window_body(desktop, "hi", std::string("gedit"));
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  desktop.before_ours = 2;  // an X11 program's window was active before ours
  outcome = paste_to_window_body(desktop, "hi", std::nullopt);
  EXPECT_EQ(outcome.text, "Pasted 2 characters into \"notes - gedit\".");
  // The named paste and the last one; the refused attempt added none.
  EXPECT_EQ(desktop.pastes.size(), 2u);
}

// The keystroke makes the target insert whatever the clipboard holds. If it were sent after a
// failed write, the user's own text would be typed into the window in place of the requested one.
TEST_F(ToolsPasteWindows, ClipboardThatCannotBeSetSendsNoKeystroke) {
  desktop.windows = {{.handle = 2, .title = "Editor", .pid = 20}};
  desktop.foreground = 2;
  desktop.clipboard_text = "user";
  desktop.write_failure = "write refused";
  const ToolOutcome outcome = paste_to_window_body(desktop, "x", std::nullopt);
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "Failed to set clipboard: write refused");
  EXPECT_THAT(desktop.calls, Not(Contains("send_paste 2")));
  EXPECT_EQ(desktop.clipboard_text, "user");
}

// The focus has to be checked again after the wait that follows bringing the window up, since the
// keystroke would go to whatever holds the focus by then. By that time the clipboard already
// contains the text to paste, so giving up includes putting the user's text back.
TEST_F(ToolsPasteWindows, ATargetThatLostTheFocusGetsNothingAndTheUsersTextGoesBack) {
  struct Case {
    const char* title;
    const char* text;
  };
  const Case cases[] = {
      {"Victim", "The window \"Victim\" is no longer in the foreground; nothing was pasted."},
      {"", "The target window is no longer in the foreground; nothing was pasted."},
  };
  for (const auto& c : cases) {
    FakeDesktop d;
    d.windows = {{.handle = 2, .title = c.title, .pid = 20},
                 {.handle = 3, .title = "Bystander", .pid = 30}};
    d.foreground = 2;
    d.clipboard_text = "user text";
    // The target closes while it is being brought up; the focus falls to the bystander.
    d.on_pause = [&d](std::chrono::milliseconds) {
      d.windows.erase(d.windows.begin());
      d.foreground = 3;
    };
    const ToolOutcome outcome = paste_to_window_body(d, "secret", std::nullopt);
    EXPECT_TRUE(outcome.is_error) << c.title;
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_TRUE(d.pastes.empty()) << c.title;
    EXPECT_EQ(d.clipboard_text, "user text") << c.title;
  }
}

TEST_F(ToolsPasteWindows, FailedPutBackAndFocusDoNotFailThePaste) {
  desktop.windows = {{.handle = 2, .title = "Editor", .pid = 20}};
  desktop.foreground = 2;
  desktop.clipboard_text = "user";
  // Reads and writes share one count of tries, so the read is 1, the write of "x" is 2 and the
  // put-back is 3.
  desktop.fail_writes_from_try = 3;  // read, write the paste text, then the put-back fails
  const ToolOutcome outcome = paste_to_window_body(desktop, "x", std::nullopt);
  // The text has reached its window by then, so an error would tell the caller that the paste had
  // not happened. The price is that "x" stays on the clipboard.
  EXPECT_FALSE(outcome.is_error);
  EXPECT_EQ(outcome.text, "Pasted 1 characters into \"Editor\".");
  EXPECT_EQ(desktop.clipboard_text, "x");
}

}  // namespace
}  // namespace pv
