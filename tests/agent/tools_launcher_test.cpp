/*
 * Checks how an application's name or a path turns into a started program, with FakeDesktop
 * standing in for the real one. Its lists decide what can be found, and its call log shows what
 * was started and in which order. The tests climb from parsing and ranking through is_known_app
 * and open_app_body to open_app_tool inside an App. Where a consent box is involved, box_then_run
 * binds the call first and launches from that binding. Lookups and starts share the log, so tests
 * clear it or filter it with starts before they judge a launch.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/executor.hpp"
#include "agent/tools/actions.hpp"
#include "framework/app.hpp"
#include "support/fake_desktop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;
using test::FakeDesktop;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The entry has no Name line, so a test that finds it has matched the file's name. Parent folders
// are created as needed.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "[Desktop Entry]\n";
}

// The calls that start something or wait, in order.
std::vector<std::string> starts(const FakeDesktop& desktop) {
  std::vector<std::string> out;
  // No prefix is the start of another, so a call is copied once at most. Lookups such as
  // find_start_app are left out.
  for (const auto& call : desktop.calls)
    for (const char* prefix : {"start_by_name", "open_shortcut", "open_start_app", "open_with",
                               "pause", "spawn_detached", "run_process"})
      if (call.rfind(prefix, 0) == 0) out.push_back(call);
  return out;
}

TEST(ToolsParseOpenCommand, VerbAndOneToThreeWords) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // The verb must be the whole first word, in lower case. One to three words may follow and come
  // back joined by single spaces; "open a b c d" has four and is no command.
  const Case cases[] = {
      {"open notepad", "notepad"},
      {"launch google chrome", "google chrome"},
      {"start  microsoft   word", "microsoft word"},
      {"  run a b c ", "a b c"},
      {"open\tvs\u00a0code", "vs code"},  // any Unicode white space separates words
      {"open", std::nullopt},
      {"open a b c d", std::nullopt},
      {"please open notepad", std::nullopt},
      {"Open notepad", std::nullopt},
      {"opening notepad", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_open_command(c.text), c.name) << c.text;
}

// The lower rank is the better one: 0 for equal names, 1 for an entry that begins with the wanted
// name, 2 where one contains the other, in either direction. "slack" gets 2 for "slack app"
// because there the wanted name contains the entry's.
TEST(ToolsLauncher, ShortcutRanks) {
  EXPECT_EQ(shortcut_match_rank("zoom", "zoom"), 0);
  EXPECT_EQ(shortcut_match_rank("zoom workplace", "zoom"), 1);
  EXPECT_EQ(shortcut_match_rank("org.gnome.calculator", "calculator"), 2);
  EXPECT_EQ(shortcut_match_rank("slack", "slack app"), 2);
  EXPECT_EQ(shortcut_match_rank("spotify", "zoom"), std::nullopt);
}

class ToolsShortcuts : public ::testing::Test {
 protected:
  // The user's root stands before the system's, so a better match placed in the system root shows
  // that rank counts for more than the order of the roots.
  void SetUp() override { desktop.roots = {user.path(), system.path()}; }
  test::TempDir user, system;
  FakeDesktop desktop;
};

TEST_F(ToolsShortcuts, BestRankWins) {
  touch(user / "Spotify.desktop");
  touch(system / "Spotify Premium.desktop");
  EXPECT_EQ(find_start_menu_shortcut(desktop, "spotify"), user / "Spotify.desktop");

  // Rank 1 in the first root against rank 0 in the second: the search cannot stop at the first
  // match it meets.
  touch(user / "zoom" / "Zoom Workplace.desktop");
  touch(system / "Zoom.desktop");
  EXPECT_EQ(find_start_menu_shortcut(desktop, "zoom"), system / "Zoom.desktop");

  touch(system / "Slack.desktop");
  EXPECT_EQ(find_start_menu_shortcut(desktop, "slack app"), system / "Slack.desktop");
}

TEST_F(ToolsShortcuts, OnlyLowerCaseExtensionAndAtMostThreeLevelsDown) {
  // The ending is compared with its case, so Notes.DESKTOP is no entry although its stem would
  // match.
  touch(user / "Notes.DESKTOP");
  touch(user / "notes.txt");
  EXPECT_EQ(find_start_menu_shortcut(desktop, "notes"), std::nullopt);

  touch(user / "a/b/c/Deep.desktop");
  EXPECT_EQ(find_start_menu_shortcut(desktop, "deep"), user / "a/b/c/Deep.desktop");
  // Four folders below the root, one more than Deep above, and so out of reach.
  touch(user / "a/b/c/d/Hidden.desktop");
  EXPECT_EQ(find_start_menu_shortcut(desktop, "hidden"), std::nullopt);
}

TEST_F(ToolsShortcuts, LinkedFoldersAreFollowedAndLoopsEnd) {
  touch(system / "apps/Gimp.desktop");
  fs::create_directory_symlink(system / "apps", user / "linked");
  fs::create_directory_symlink(user.path(), user / "loop");
  // Either way in (directly, or round the loop) reaches the one entry.
  const auto found = find_start_menu_shortcut(desktop, "gimp");
  ASSERT_TRUE(found);
  // canonical resolves the links in both paths, so the check holds whichever way the search came
  // in.
  EXPECT_EQ(fs::canonical(*found), fs::canonical(system / "apps/Gimp.desktop"));
}

TEST_F(ToolsShortcuts, UndecodableStemMatchesNothing) {
  // These bytes are not valid UTF-8, so the stem cannot become text to compare. The search has to
  // pass over it without failing.
  touch(user / "\xff\xfe.desktop");
  EXPECT_EQ(find_start_menu_shortcut(desktop, "gimp"), std::nullopt);
}

TEST_F(ToolsShortcuts, MissingAndUnreadableRootsAreSkipped) {
  // The missing root stands first, so an error there that ended the search would hide Krita in the
  // second.
  desktop.roots = {user / "missing", system.path()};
  touch(system / "Krita.desktop");
  EXPECT_EQ(find_start_menu_shortcut(desktop, "krita"), system / "Krita.desktop");
}

TEST_F(ToolsShortcuts, KnownAppFromTableShortcutOrApplicationList) {
  touch(user / "Spotify.desktop");
  desktop.start_apps = {{"org.gnome.Calculator.desktop", "Calculator"},
                        {"org.inkscape.Inkscape.desktop", "Inkscape"}};
  // The log shows how far each question went: a table name leaves it empty, a shortcut is found
  // without asking for the application list, and the list is asked in lower case. The log is not
  // cleared in between, so the order of these checks matters.
  EXPECT_TRUE(is_known_app(desktop, "Notepad"));
  EXPECT_THAT(desktop.calls, IsEmpty());  // the table needs no search

  EXPECT_TRUE(is_known_app(desktop, "spotify"));
  EXPECT_THAT(desktop.calls, Not(Contains(HasSubstr("find_start_app"))));

  EXPECT_TRUE(is_known_app(desktop, "InkScape"));
  EXPECT_THAT(desktop.calls, Contains("find_start_app inkscape"));
  EXPECT_FALSE(is_known_app(desktop, "nothing like it"));
}

TEST_F(ToolsShortcuts, OpenAppTriesTheFourWaysInOrder) {
  touch(user / "Spotify.desktop");
  desktop.start_apps = {{"org.inkscape.Inkscape.desktop", "Inkscape"}};
  struct Case {
    const char* name;
    std::vector<std::string> starts;
  };
  // In order: the name table, where "VS Code" stands for code, then a shortcut file, then the
  // application list, and last the name as typed. A start that worked is followed by the pause.
  // Blanks are not trimmed, so three spaces arrive as three spaces.
  const std::vector<Case> cases = {
      {"VS Code", {"start_by_name code", "pause 1500"}},
      {"Calculator", {"start_by_name calc", "pause 1500"}},
      {"Spotify", {"open_shortcut " + (user / "Spotify.desktop").string(), "pause 1500"}},
      {"Inkscape", {"open_start_app org.inkscape.Inkscape.desktop", "pause 1500"}},
      {"My Tool", {"start_by_name My Tool", "pause 1500"}},
      {"   ", {"start_by_name    ", "pause 1500"}},
      {"; rm -rf ~ #", {"start_by_name ; rm -rf ~ #", "pause 1500"}},
  };
  for (const auto& c : cases) {
    desktop.calls.clear();
    const ToolOutcome outcome = open_app_body(desktop, c.name);
    EXPECT_FALSE(outcome.is_error) << c.name;
    EXPECT_EQ(outcome.text, std::string("Opened ") + c.name + ".");
    EXPECT_EQ(starts(desktop), c.starts) << c.name;
  }
  // Every name reached the desktop as one argument of its own.
  EXPECT_THAT(desktop.spawned, Contains(ElementsAre("; rm -rf ~ #")));
}

TEST_F(ToolsShortcuts, FailedStartsEndTheLaunchWithTheirTexts) {
  touch(user / "Spotify.desktop");
  desktop.start_apps = {{"org.inkscape.Inkscape.desktop", "Inkscape"}};
  // One failure for each of the four ways, in the form which that way passes on: a program, a file
  // path, an entry's id and the plain name.
  desktop.unstartable = {"code", (user / "Spotify.desktop").string(),
                         "org.inkscape.Inkscape.desktop", "Nothing"};
  struct Case {
    const char* name;
    const char* text;
  };
  // A table failure names the program that was tried, code, while the shortcut and the list name
  // what was asked for. The last way says that the name could not be found, since by then no
  // source had matched it.
  const Case cases[] = {
      {"vs code", "Failed to launch 'code': No such file or directory"},
      {"Spotify", "Failed to launch 'Spotify': No such file or directory"},
      {"Inkscape", "Failed to launch 'Inkscape': No such file or directory"},
      {"Nothing", "Could not find 'Nothing'. It may not be installed, or try using its full name."},
  };
  for (const auto& c : cases) {
    desktop.calls.clear();
    const ToolOutcome outcome = open_app_body(desktop, c.name);
    EXPECT_TRUE(outcome.is_error) << c.name;
    EXPECT_EQ(outcome.text, c.text);
    // A failed way is not followed by the next, and nothing waits.
    EXPECT_EQ(starts(desktop).size(), 1u) << c.name;
  }
}

// The table names programs of another platform; one this desktop lacks gives way to the desktop
// entries and the application list, and then to the name itself, whose failure is reported.
TEST_F(ToolsShortcuts, AMissingTableProgramFallsThroughToTheDesktopEntries) {
  desktop.missing_programs = {"wt", "calc", "firefox"};
  // "firefox-esr" begins with "firefox", so it matches with rank 1 once the table's program is
  // ruled out.
  touch(user / "firefox-esr.desktop");
  desktop.start_apps = {{"org.gnome.Calculator.desktop", "Calculator"}};
  desktop.unstartable = {"terminal"};
  struct Case {
    const char* name;
    bool known;
    std::vector<std::string> starts;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"firefox",
       true,
       {"open_shortcut " + (user / "firefox-esr.desktop").string(), "pause 1500"},
       "Opened firefox."},
      {"calculator",
       true,
       {"open_start_app org.gnome.Calculator.desktop", "pause 1500"},
       "Opened calculator."},
      {"terminal",
       false,
       {"start_by_name terminal"},
       "Could not find 'terminal'. It may not be installed, or try using its full name."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked before the log is cleared, since is_known_app logs its own lookups. In these cases an
    // unknown name is also one that fails to start.
    EXPECT_EQ(is_known_app(desktop, c.name), c.known);
    desktop.calls.clear();
    const ToolOutcome outcome = open_app_body(desktop, c.name);
    EXPECT_EQ(outcome.is_error, !c.known);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(starts(desktop), c.starts);
  }
}

// A name of a job means the program the desktop uses for it: the box names that program, the
// result the name as asked for; where the desktop has none, the name goes on as any other.
TEST_F(ToolsShortcuts, AJobNameOpensTheDesktopsProgramForIt) {
  desktop.missing_programs = {"wt", "powershell", "explorer"};
  // An entry with an id is opened by that id, one with a program is started by name. The browser
  // has no display name, so its box can show just the word asked for.
  desktop.job_apps = {
      {AppJob::text_editor, {.id = "org.kde.kate.desktop", .program = {}, .name = "Kate"}},
      {AppJob::terminal, {.id = {}, .program = "x-terminal-emulator", .name = "Xfce Terminal"}},
      {AppJob::web_browser, {.id = {}, .program = "pv-browser", .name = {}}},
  };
  desktop.start_apps = {{"org.pv.Files.desktop", "File Manager Probe"},
                        {"org.kde.kate.desktop", "Kate"}};
  struct Case {
    const char* name;
    const char* preview;
    std::vector<std::string> starts;
    const char* text;
  };
  // The box puts the asked name in brackets after the program's, but not for KATE, which differs
  // from Kate in case alone. The result keeps the spelling of the request.
  const std::vector<Case> cases = {
      {"text editor",
       "Open Kate (text editor)",
       {"open_start_app org.kde.kate.desktop", "pause 1500"},
       "Opened text editor."},
      {"Terminal",
       "Open Xfce Terminal (Terminal)",
       {"start_by_name x-terminal-emulator", "pause 1500"},
       "Opened Terminal."},
      {"powershell",  // the table's program is missing here
       "Open Xfce Terminal (powershell)",
       {"start_by_name x-terminal-emulator", "pause 1500"},
       "Opened powershell."},
      {"browser", "Open browser", {"start_by_name pv-browser", "pause 1500"}, "Opened browser."},
      // No program for the job: the application list's entry of that Name.
      {"file manager",
       "Open File Manager Probe (file manager)",
       {"open_start_app org.pv.Files.desktop", "pause 1500"},
       "Opened file manager."},
      {"KATE", "Open Kate", {"open_start_app org.kde.kate.desktop", "pause 1500"}, "Opened KATE."},
      {"Nothing", "Open Nothing", {"start_by_name Nothing", "pause 1500"}, "Opened Nothing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_app_preview(&desktop, c.name), c.preview);
    // "Nothing" is the one name here that need not be known; it is started as typed all the same.
    EXPECT_TRUE(is_known_app(desktop, c.name) || std::string(c.name) == "Nothing");
    desktop.calls.clear();
    const ToolOutcome outcome = open_app_body(desktop, c.name);
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(starts(desktop), c.starts);
  }
  // Without a desktop there is nothing to look the job up in, so the box repeats the name.
  EXPECT_EQ(open_app_preview(nullptr, "text editor"), "Open text editor");

  // The two failures differ in the name they give: opened by id, it is the one asked for; started
  // as a program, it is the program, though the request said "terminal".
  desktop.unstartable = {"org.kde.kate.desktop", "x-terminal-emulator"};
  EXPECT_EQ(open_app_body(desktop, "text editor").text,
            "Failed to launch 'text editor': No such file or directory");
  EXPECT_EQ(open_app_body(desktop, "terminal").text,
            "Failed to launch 'x-terminal-emulator': No such file or directory");
}

// What the box of an open_app call shows and what the call then starts, both found once by
// bind_call, as the agent and the quick launch do.
struct BoxAndRun {
  std::string box;
  ToolOutcome outcome;
};
BoxAndRun box_then_run(FakeDesktop& desktop, const std::string& name,
                       const std::function<void()>& between = {}) {
  const ToolCall call{.id = "c1", .name = "open_app", .arguments = {{"app_name", name}}};
  // The binding is made once, before the box and before the change in between, so the launch can
  // be held to what the box showed. It is handed on by pointer, or as null when the binding has no
  // launch.
  const CallBinding binding = bind_call(call, &desktop);
  BoxAndRun seen{consent_preview(call, &desktop, &binding), {}};
  if (between) between();
  // Drops what the lookups for the box logged, so that the log holds the launch alone.
  desktop.calls.clear();
  seen.outcome = open_app_body(desktop, name, binding.launch ? &*binding.launch : nullptr);
  return seen;
}

// Names that are paths, with real files in a temporary home folder: the box says what becomes
// of the file, opened with the program this desktop shows for its type, run as a program, or
// nothing at all, and the launch does exactly that.
class ToolsOpenPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / "Documents");
    // The mode makes this file a program. The entries below are 0644, and x.desktop is still run,
    // through its Exec line.
    write(home / "Downloads/run.sh", "#!/bin/sh\necho ran\n", 0755);
    write(home / "Downloads/notes.txt", "notes\n", 0644);
    write(home / "Downloads/x.desktop", "[Desktop Entry]\nType=Application\nExec=pv-entry --go\n",
          0644);
    write(home / "Downloads/empty.desktop", "[Desktop Entry]\nType=Link\n", 0644);
    write(home / "Downloads/blob.xyz", "?", 0644);
    write(home / "Downloads/a\nb.txt", "a line break in the name", 0644);
    // The keys are an ending and "/" for folders. Nothing is listed for .xyz, so blob.xyz finds no
    // program.
    desktop.file_handlers = {{".txt", {"/apps/org.xfce.mousepad.desktop", "Mousepad"}},
                             {"/", {"/apps/thunar.desktop", "Thunar"}}};
  }
  static void write(const fs::path& file, const std::string& text, mode_t mode) {
    // The stream is closed before chmod runs. Setting the mode afterwards gives exactly these bits
    // whatever the umask, for a file that existed before as well.
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
  }
  test::TempDir tmp;
  // Resolved first, so that a link on the way to the temporary folder cannot make a shown path
  // differ from the expected one. It needs tmp above it, and home_env below needs it, so the order
  // must stay.
  const fs::path home = fs::canonical(tmp.path());
  test::ScopedEnv profile{"USERPROFILE", nullptr};
  test::ScopedEnv home_env{"HOME", home.c_str()};
  FakeDesktop desktop;
};

TEST_F(ToolsOpenPath, TheBoxSaysWhatBecomesOfTheFileAndTheLaunchDoesThat) {
  const std::string h = home.string();
  struct Case {
    std::string name;
    std::string box;
    std::vector<std::string> starts;
    std::string answer;  // an error where nothing starts
  };
  const std::vector<Case> cases = {
      {"~/Downloads/run.sh",
       "Run the program " + h + "/Downloads/run.sh",
       {"spawn_detached " + h + "/Downloads/run.sh", "pause 1500"},
       "Opened ~/Downloads/run.sh."},
      {h + "/Downloads/x.desktop",
       "Run the program " + h + "/Downloads/x.desktop, which runs the command pv-entry --go",
       {"open_shortcut " + h + "/Downloads/x.desktop", "pause 1500"},
       "Opened " + h + "/Downloads/x.desktop."},
      {"~/Downloads/notes.txt",
       "Open " + h + "/Downloads/notes.txt with Mousepad",
       {"open_with /apps/org.xfce.mousepad.desktop " + h + "/Downloads/notes.txt", "pause 1500"},
       "Opened ~/Downloads/notes.txt."},
      // A relative path with a folder in it is read under the home folder, as the file tools do.
      {"Downloads/./notes.txt",
       "Open " + h + "/Downloads/notes.txt with Mousepad",
       {"open_with /apps/org.xfce.mousepad.desktop " + h + "/Downloads/notes.txt", "pause 1500"},
       "Opened Downloads/./notes.txt."},
      {"~/Documents",
       "Open " + h + "/Documents with Thunar",
       {"open_with /apps/thunar.desktop " + h + "/Documents", "pause 1500"},
       "Opened ~/Documents."},
      {"~",
       "Open " + h + " with Thunar",
       {"open_with /apps/thunar.desktop " + h, "pause 1500"},
       "Opened ~."},
      {"~/Downloads/a\nb.txt",
       "Open " + h + "/Downloads/a\\u000Ab.txt with Mousepad",
       {"open_with /apps/org.xfce.mousepad.desktop " + h + "/Downloads/a\nb.txt", "pause 1500"},
       "Opened ~/Downloads/a\nb.txt."},
      {"~/Downloads/blob.xyz",
       "Open " + h +
           "/Downloads/blob.xyz: no program of this desktop opens it, so nothing will "
           "be opened",
       {},
       "Could not open " + h + "/Downloads/blob.xyz: no program of this desktop opens it."},
      {"~/Downloads/empty.desktop",
       "Open " + h +
           "/Downloads/empty.desktop: the entry names no program to run, so nothing "
           "will be opened",
       {},
       "Could not open " + h + "/Downloads/empty.desktop: the entry names no program to run."},
      {"~/Downloads/gone.txt",
       "Open " + h + "/Downloads/gone.txt: nothing is there, so nothing will be opened",
       {},
       "Could not open " + h + "/Downloads/gone.txt: nothing is there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_known_app(desktop, c.name));  // no quick launch for a path
    const BoxAndRun seen = box_then_run(desktop, c.name);
    EXPECT_EQ(seen.box, c.box);
    EXPECT_EQ(starts(desktop), c.starts);
    EXPECT_EQ(seen.outcome.text, c.answer);
    EXPECT_EQ(seen.outcome.is_error, c.starts.empty());
  }
  // The script was run as a program of its own, with no arguments and no shell.
  EXPECT_THAT(desktop.spawned, Contains(ElementsAre(h + "/Downloads/run.sh")));

  // Without a home folder "~" names none, and nothing starts.
  test::ScopedEnv no_home("HOME", nullptr);
  // The fixture has cleared USERPROFILE already, so no home folder is left, and the box shows the
  // path with its "~" unresolved.
  const BoxAndRun homeless = box_then_run(desktop, "~/Documents");
  EXPECT_EQ(homeless.box,
            "Open ~/Documents: the home folder is not known, so nothing will be opened");
  EXPECT_EQ(homeless.outcome.text, "Could not open ~/Documents: the home folder is not known.");
  EXPECT_THAT(starts(desktop), IsEmpty());
}

// The launch holds to what the box showed: a file made executable after a box that said "Open"
// is opened, not run; a file or a folder on the way changed after the box starts nothing; an
// application's name starts the program the box named.
TEST_F(ToolsOpenPath, TheLaunchStartsWhatTheBoxShowedOrNothing) {
  const std::string h = home.string();
  const std::string notes = h + "/Downloads/notes.txt";
  const std::string script = h + "/Downloads/run.sh";
  const BoxAndRun made_executable = box_then_run(desktop, "~/Downloads/notes.txt", [&] {
    // New bytes and a new mode leave it the same file, so the binding still holds. The launch
    // keeps to opening it with Mousepad, though a fresh look would find a program to run.
    write(notes, "#!/bin/sh\necho ran\n", 0755);  // the same file, now a script
  });
  EXPECT_EQ(made_executable.box, "Open " + notes + " with Mousepad");
  EXPECT_EQ(starts(desktop),
            (std::vector<std::string>{"open_with /apps/org.xfce.mousepad.desktop " + notes,
                                      "pause 1500"}));

  struct Change {
    const char* what;
    std::string name;
    std::function<void()> change;
    // The verb follows what the box promised: "started" for a program, "opened" for a file or a
    // folder.
    const char* nothing_was;
  };
  const std::vector<Change> changes = {
      {"another file put in its place", "~/Downloads/run.sh",
       [&] {
         // The other script would run just as well. The rename makes it a different file under the
         // name in the box, and that is enough to refuse.
         write(h + "/Downloads/other.sh", "#!/bin/sh\necho other\n", 0755);
         fs::rename(h + "/Downloads/other.sh", script);
       },
       "started"},
      {"a folder on the way swapped for a link", "~/Documents",
       [&] {
         // The link leads to the very folder that the box meant, now under another name, and the
         // launch still refuses: a link on the path counts as a change by itself.
         fs::rename(home / "Documents", home / "Elsewhere");
         fs::create_directory_symlink(home / "Elsewhere", home / "Documents");
       },
       "opened"},
      {"the file removed", "~/Downloads/a\nb.txt", [&] { fs::remove(home / "Downloads/a\nb.txt"); },
       "opened"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const BoxAndRun seen = box_then_run(desktop, c.name, c.change);
    EXPECT_TRUE(seen.outcome.is_error);
    EXPECT_THAT(seen.outcome.text, HasSubstr(std::string("Nothing was ") + c.nothing_was +
                                             ": the folder changed after the user allowed it."));
    // Not even the pause may be logged, since it follows a start.
    EXPECT_THAT(starts(desktop), IsEmpty());
  }

  // An application is held by its binding too: the desktop's editor becomes Mousepad after the
  // box, and Kate is what starts.
  desktop.job_apps = {{AppJob::text_editor, {.id = "org.kde.kate.desktop", .name = "Kate"}}};
  const BoxAndRun app = box_then_run(desktop, "text editor", [&] {
    desktop.job_apps = {{AppJob::text_editor, {.id = "mousepad.desktop", .name = "Mousepad"}}};
  });
  EXPECT_EQ(app.box, "Open Kate (text editor)");
  EXPECT_EQ(app.outcome.text, "Opened text editor.");
  EXPECT_EQ(starts(desktop),
            (std::vector<std::string>{"open_start_app org.kde.kate.desktop", "pause 1500"}));
}

class ToolsOpenAppTool : public ::testing::Test {
 protected:
  ToolsOpenAppTool()
      : app(AppConfig{.data_dir = data.path(), .workers = 1, .blocking_workers = 1}) {}
  // Declared before app, whose constructor takes this folder's path, and so destroyed after it.
  test::TempDir data;
  App app;
};

TEST_F(ToolsOpenAppTool, ArgumentChecks) {
  auto desktop = std::make_shared<FakeDesktop>();
  app.set_desktop(desktop);
  struct Case {
    nlohmann::json arguments;
    const char* text;
  };
  // A name of the wrong type counts as missing, and so do arguments that are not an object. An
  // empty string is present and gets its own text. None of these may reach the desktop.
  const Case cases[] = {
      {nlohmann::json::object(), "Missing required parameter: app_name"},
      {{{"app_name", 5}}, "Missing required parameter: app_name"},
      {{{"app_name", nullptr}}, "Missing required parameter: app_name"},
      {"notepad", "Missing required parameter: app_name"},
      {nlohmann::json::array({"notepad"}), "Missing required parameter: app_name"},
      {{{"app_name", ""}}, "App name cannot be empty."},
  };
  for (const auto& c : cases) {
    const ToolOutcome outcome = open_app_tool(app, c.arguments);
    EXPECT_TRUE(outcome.is_error) << c.arguments.dump();
    EXPECT_EQ(outcome.text, c.text);
  }
  EXPECT_THAT(desktop->calls, IsEmpty());
}

TEST_F(ToolsOpenAppTool, RunsTheLauncherOnTheBlockingPool) {
  auto desktop = std::make_shared<FakeDesktop>();
  app.set_desktop(desktop);
  // The extra argument is ignored. The answer keeps the capital of "Notepad" while the program
  // started is notepad.
  const ToolOutcome outcome = open_app_tool(app, {{"app_name", "Notepad"}, {"extra", 1}});
  EXPECT_FALSE(outcome.is_error);
  EXPECT_EQ(outcome.text, "Opened Notepad.");
  EXPECT_THAT(starts(*desktop), ElementsAre("start_by_name notepad", "pause 1500"));
}

TEST_F(ToolsOpenAppTool, WithoutADesktopItFailsClearly) {
  // No desktop was set on the App. The name is a valid one, so the error can come from nothing
  // else.
  const ToolOutcome outcome = open_app_tool(app, {{"app_name", "notepad"}});
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "The desktop is not available.");
}

// A desktop whose start throws, as a crashing body would.
class ThrowingDesktop : public FakeDesktop {
 public:
  // Just the start by name throws. "notepad" gets there through the name table, so the exception
  // rises from the middle of a launch.
  Result<void> start_by_name(const std::string&) override { throw std::runtime_error("boom"); }
};

TEST_F(ToolsOpenAppTool, BodyThatThrowsIsATaskFailure) {
  app.set_desktop(std::make_shared<ThrowingDesktop>());
  // The exception must not leave open_app_tool: its text is put after "Task failed: " and returned
  // as an error, so the caller sees an ordinary failed outcome.
  const ToolOutcome outcome = open_app_tool(app, {{"app_name", "notepad"}});
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "Task failed: boom");
}

}  // namespace
}  // namespace pv
