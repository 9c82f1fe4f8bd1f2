/*
 * Covers the system information and active-window tools plus the hiding of the program's own
 * windows. The time tests use fixed tm values or a temporary TZ, so they don't depend on the
 * machine's clock settings. The window tests fill a fake desktop with windows and a table from
 * process id to executable path; whether a window is the program's own is decided through that
 * path when looking for the user's window, but through the title when hiding. The window list is
 * ordered from the top down.
 */
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/system.hpp"
#include "support/fake_desktop.hpp"

namespace pv {
namespace {

using test::FakeDesktop;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Sets TZ for one test and puts the old value back.
class ScopedTimezone {
 public:
  explicit ScopedTimezone(const char* tz) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its own parsed copy of the zone; tzset makes it read the new TZ.
    tzset();
  }
  ~ScopedTimezone() {
    // An unset TZ and an empty one mean different things, so an absent value is restored by
    // removing the variable. Nested objects unwind in reverse order, each restoring what it found.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Takes calendar numbers as written and converts them to what tm expects: years since 1900 and
// months from 0, so December 2026 is stored as 126 and 11.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = 0;
  // timegm reads the fields as UTC, so the round trip gives the same date and hour under any TZ.
  std::time_t flat = timegm(&t);
  gmtime_r(&flat, &t);  // fills the weekday
  return t;
}

TEST(ToolsSystemInfo, DatetimeUsesTheTwelveHourClockAndEnglishNames) {
  struct Case {
    std::tm time;
    const char* expected;
  };
  // Both ends of the twelve-hour clock are here: hour 0 is 12 AM and hour 12 is 12 PM, while 17
  // becomes 05. Day and hour keep their leading zero.
  const Case cases[] = {
      {at(2026, 12, 14, 17, 54, 8), "Monday, December 14, 2026 05:54:08 PM"},
      {at(2026, 1, 1, 0, 0, 0), "Thursday, January 01, 2026 12:00:00 AM"},
      {at(2026, 7, 4, 12, 0, 0), "Saturday, July 04, 2026 12:00:00 PM"},
      {at(2026, 3, 9, 9, 5, 7), "Monday, March 09, 2026 09:05:07 AM"},
      {at(2026, 11, 30, 23, 59, 59), "Monday, November 30, 2026 11:59:59 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_datetime(c.time), c.expected);
}

// The sign goes with the whole offset, not with each part: -34200 seconds is written as -09:30.
// 1172 seconds is 19 minutes and 32 seconds, which brings in the third field.
TEST(ToolsSystemInfo, UtcOffsetHasSecondsOnlyWhenPresent) {
  EXPECT_EQ(format_utc_offset(0), "+00:00");
  EXPECT_EQ(format_utc_offset(3600), "+01:00");
  EXPECT_EQ(format_utc_offset(-5 * 3600), "-05:00");
  EXPECT_EQ(format_utc_offset(5 * 3600 + 30 * 60), "+05:30");
  EXPECT_EQ(format_utc_offset(-(9 * 3600 + 30 * 60)), "-09:30");
  EXPECT_EQ(format_utc_offset(19 * 60 + 32), "+00:19:32");
}

TEST(ToolsSystemInfo, CompactObjectWithSortedKeysFromTheLocalClock) {
  ScopedTimezone utc("UTC");
  const std::string info = get_system_info();
  // The pattern must match the whole string, so it also fixes the key order and the absence of
  // spaces between members.
  EXPECT_THAT(info, MatchesRegex(R"re(\{"arch":"x86_64","datetime":"[A-Za-z]+, [A-Za-z]+ )re"
                                 R"re([0-9]{2}, [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} (AM|PM)",)re"
                                 R"re("os":"linux","timezone":"\+00:00"\})re"));
  // POSIX TZ strings count the other way round: "IST-5:30" lies east of UTC and is reported as
  // +05:30, and "XST+5" below as -05:00.
  ScopedTimezone india("IST-5:30");
  EXPECT_EQ(nlohmann::json::parse(get_system_info())["timezone"], "+05:30");
  ScopedTimezone west("XST+5");
  EXPECT_EQ(nlohmann::json::parse(get_system_info())["timezone"], "-05:00");
}

TEST(ToolsSystemInfo, OwnExecutableIsTheExactNameIgnoringAsciiCase) {
  struct Case {
    const char* name;
    bool own;
  };
  // The name is compared as a whole: a path, a suffix or one letter more or less makes it foreign,
  // so callers must pass a bare file name.
  const Case cases[] = {{"pimvorra", true},           {"PimVorra", true},
                        {"PIMVORRA", true},           {"pimvorra.exe", false},
                        {"/usr/bin/pimvorra", false}, {"pimvorr", false},
                        {"xpimvorra", false},         {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_own_executable(c.name), c.own) << c.name;
}

TEST(ToolsSystemInfo, WindowProcessNameIsTheFileNameOfTheImage) {
  FakeDesktop desktop;
  desktop.windows = {{.handle = 1, .pid = 10},
                     {.handle = 2, .pid = 20},
                     {.handle = 3, .pid = 0},
                     {.handle = 4, .pid = 40}};
  // Window 4 has a process id but no entry here, which stands for a process whose image can't be
  // read. An image without a slash is returned as it is.
  desktop.images[10] = "/usr/bin/gedit";
  desktop.images[20] = "plain";
  EXPECT_EQ(window_process_name(desktop, 1), "gedit");
  EXPECT_EQ(window_process_name(desktop, 2), "plain");
  EXPECT_EQ(window_process_name(desktop, 3), "");  // no process
  EXPECT_EQ(window_process_name(desktop, 4), "");  // process without a readable image
  // A handle that is not in the list gives an empty name too, not an error.
  EXPECT_EQ(window_process_name(desktop, 99), "");
}

class ToolsActiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process 10 is the program itself; windows with that id count as own whatever their title
    // says.
    desktop.images[10] = "/opt/pimvorra/pimvorra";
    desktop.images[20] = "/usr/bin/gedit";
    desktop.images[30] = "/usr/bin/xterm";
  }
  FakeDesktop desktop;
};

// The object carries no pid, but process and title are still there as empty strings.
TEST_F(ToolsActiveWindow, NoForegroundWindowGivesTheNoWindowObject) {
  EXPECT_EQ(get_active_window_body(desktop),
            R"({"error":"No foreground window","process":"","title":""})");
}

TEST_F(ToolsActiveWindow, ForeignForegroundWindowIsReported) {
  desktop.windows = {{.handle = 2, .title = "notes.txt - gedit", .pid = 20}};
  desktop.foreground = 2;
  EXPECT_EQ(get_active_window_body(desktop),
            R"({"pid":20,"process":"gedit","title":"notes.txt - gedit"})");
}

TEST_F(ToolsActiveWindow, OwnWindowInFrontReportsTheFirstSuitableWindowBelow) {
  // The walk goes down from window 1: 5 is invisible, 6 belongs to the same program and 7 has no
  // title, so 8 is taken and 9 is never reached.
  desktop.windows = {{.handle = 1, .title = "PimVorra", .pid = 10},
                     {.handle = 5, .title = "hidden", .pid = 20, .visible = false},
                     {.handle = 6, .title = "PimVorra settings", .pid = 10},
                     {.handle = 7, .title = "", .pid = 30},
                     {.handle = 8, .title = "xterm", .pid = 30, .minimised = true},
                     {.handle = 9, .title = "gedit", .pid = 20}};
  desktop.foreground = 1;
  // Minimised windows are not skipped here.
  EXPECT_EQ(get_active_window_body(desktop), R"({"pid":30,"process":"xterm","title":"xterm"})");
}

// Which window is the user's: the stacking list alone misleads (a panel's dock window stands
// above every window; i3 lists windows in mapping order), so the window that was active when ours
// took the focus comes first, and a walk skips what nobody works in.
TEST_F(ToolsActiveWindow, TheUsersWindowIsTheOneActiveBeforeOursElseTheTopmostWorkWindow) {
  struct Case {
    const char* label;
    std::vector<test::FakeWindow> windows;
    // before_ours is the window that was active before the program took the focus; 0 means that
    // none is known.
    WindowHandle foreground, before_ours;
    bool only_x11;
    // kNoWindow is expected when no window qualifies; out_of_sight then tells whether there is one
    // that can't be seen.
    WindowHandle users;  // find_users_window, minimised windows too
    bool out_of_sight;
  };
  const test::FakeWindow overlay{.handle = 1, .title = "PimVorra", .pid = 10};
  // work = false marks a window nobody works in, such as a dock; it must be passed over even when
  // it is visible, titled and foreign.
  const test::FakeWindow panel{.handle = 2, .title = "xfce4-panel", .pid = 40, .work = false};
  const test::FakeWindow editor{.handle = 3, .title = "notes.txt - Mousepad", .pid = 20};
  const test::FakeWindow terminal{.handle = 4, .title = "xterm", .pid = 30};
  // A foreign work window in front wins outright and before_ours is ignored. Otherwise before_ours
  // is used if it is still listed and is a work window. Failing that, the list is walked: when 9
  // is gone, panel 2 and tray 5 are skipped and editor 3 is found. With only_x11 set and no window
  // known before ours, the walk is not used: terminal 4 is listed, yet the answer is no window and
  // out_of_sight.
  const std::vector<Case> cases = {
      {"a dock above the window the user was in", {overlay, panel, editor}, 1, 3, false, 3, false},
      {"the window before ours, not the last mapped",
       {overlay, editor, terminal},
       1,
       4,
       false,
       4,
       false},
      {"the window before ours is gone: docks and skip-taskbar windows are passed over",
       {overlay, panel, {.handle = 5, .title = "tray", .pid = 40, .work = false}, editor},
       1,
       9,
       false,
       3,
       false},
      {"the window before ours is a panel", {overlay, panel, terminal}, 1, 2, false, 4, false},
      {"a panel in front", {panel, terminal, editor}, 2, 3, false, 3, false},
      {"another program's window in front", {terminal, editor}, 4, 3, false, 4, false},
      {"a minimised window before ours",
       {overlay, {.handle = 3, .title = "e", .pid = 20, .minimised = true}},
       1,
       3,
       false,
       3,
       false},
      {"nothing but ours", {overlay, panel}, 1, 0, false, kNoWindow, false},
      {"Wayland: an X11 window was active before ours",
       {overlay, terminal, editor},
       1,
       3,
       true,
       3,
       false},
      {"Wayland: a Wayland window was active before ours",
       {overlay, terminal},
       1,
       0,
       true,
       kNoWindow,
       true},
      {"Wayland: an X11 window in front", {terminal, editor}, 4, 0, true, 4, false},
  };
  for (const auto& c : cases) {
    // A new desktop for each case keeps foreground and focus settings from leaking into the next
    // one.
    FakeDesktop d;
    d.images = desktop.images;
    d.images[40] = "/usr/bin/xfce4-panel";
    d.windows = c.windows;
    d.foreground = c.foreground;
    d.before_ours = c.before_ours;
    d.only_x11 = c.only_x11;
    const UsersWindow users = find_users_window(d, true);
    EXPECT_EQ(users.window, c.users) << c.label;
    EXPECT_EQ(users.out_of_sight, c.out_of_sight) << c.label;
  }
}

TEST_F(ToolsActiveWindow, TheWindowBeforeOursIsReportedAndOnWaylandOneOutOfSightIsNamedSo) {
  desktop.windows = {{.handle = 1, .title = "PimVorra", .pid = 10},
                     {.handle = 2, .title = "xfce4-panel", .pid = 40, .work = false},
                     {.handle = 3, .title = "notes.txt - gedit", .pid = 20}};
  desktop.foreground = 1;
  desktop.before_ours = 3;
  EXPECT_EQ(get_active_window_body(desktop),
            R"({"pid":20,"process":"gedit","title":"notes.txt - gedit"})");
  // gedit is still in the list, but with only X11 windows visible and none known before ours,
  // naming it would be a guess. The reply is an error that explains why, distinct from "No
  // foreground window".
  desktop.only_x11 = true;
  desktop.before_ours = kNoWindow;
  EXPECT_EQ(get_active_window_body(desktop),
            R"({"error":"The active window of this Wayland session cannot be read: it belongs to )"
            R"(a Wayland program, and PimVorra sees only the windows of X11 programs there.",)"
            R"("process":"","title":""})");
}

TEST_F(ToolsActiveWindow, OwnWindowAloneReportsItself) {
  // Window 2 has no title and is unsuitable, so nothing is left below. The search for the user's
  // window would give none here; the report falls back to the foreground window itself.
  desktop.windows = {{.handle = 1, .title = "PimVorra", .pid = 10},
                     {.handle = 2, .title = "", .pid = 20}};
  desktop.foreground = 1;
  EXPECT_EQ(get_active_window_body(desktop),
            R"({"pid":10,"process":"pimvorra","title":"PimVorra"})");
}

// Process 44 has no image entry. Only the name becomes empty; the pid stays, which sets this apart
// from the no-window object.
TEST_F(ToolsActiveWindow, UnreadableProcessLeavesPidAndTitle) {
  desktop.windows = {{.handle = 4, .title = "root shell", .pid = 44}};
  desktop.foreground = 4;
  EXPECT_EQ(get_active_window_body(desktop), R"({"pid":44,"process":"","title":"root shell"})");
}

TEST_F(ToolsActiveWindow, TitleWithQuotesAndNonAsciiIsEscapedJson) {
  desktop.windows = {{.handle = 2, .title = "\"Ünïcode\" \\ tab\t", .pid = 20}};
  desktop.foreground = 2;
  // Comparing the parsed value checks that the title survives the round trip without fixing which
  // escape form is used.
  const auto parsed = nlohmann::json::parse(get_active_window_body(desktop));
  EXPECT_EQ(parsed["title"], "\"Ünïcode\" \\ tab\t");
}

TEST(ToolsHideOwnWindows, HidesVisibleWindowsNamingTheProductWithCase) {
  FakeDesktop desktop;
  // The name may stand anywhere in the title but must match in case, so 3 counts and 2 does not.
  // Window 4 is already hidden and is left out of the result, so showing the returned handles
  // again would not bring up a window that was hidden before.
  desktop.windows = {{.handle = 1, .title = "PimVorra"},
                     {.handle = 2, .title = "pimvorra notes"},
                     {.handle = 3, .title = "About PimVorra"},
                     {.handle = 4, .title = "PimVorra hidden", .visible = false},
                     {.handle = 5, .title = "Editor"}};
  EXPECT_THAT(hide_own_windows(desktop), ElementsAre(1, 3));
  EXPECT_FALSE(desktop.find(1)->visible);
  EXPECT_TRUE(desktop.find(2)->visible);
  EXPECT_FALSE(desktop.find(3)->visible);
  EXPECT_TRUE(desktop.find(5)->visible);
}

}  // namespace
}  // namespace pv
