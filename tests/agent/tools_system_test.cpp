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
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimezone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = 0;
  std::time_t flat = timegm(&t);
  gmtime_r(&flat, &t);  // fills the weekday
  return t;
}

TEST(ToolsSystemInfo, DatetimeUsesTheTwelveHourClockAndEnglishNames) {
  struct Case {
    std::tm time;
    const char* expected;
  };
  const Case cases[] = {
      {at(2026, 12, 14, 17, 54, 8), "Monday, December 14, 2026 05:54:08 PM"},
      {at(2026, 1, 1, 0, 0, 0), "Thursday, January 01, 2026 12:00:00 AM"},
      {at(2026, 7, 4, 12, 0, 0), "Saturday, July 04, 2026 12:00:00 PM"},
      {at(2026, 3, 9, 9, 5, 7), "Monday, March 09, 2026 09:05:07 AM"},
      {at(2026, 11, 30, 23, 59, 59), "Monday, November 30, 2026 11:59:59 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_datetime(c.time), c.expected);
}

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
  EXPECT_THAT(info, MatchesRegex(R"re(\{"arch":"x86_64","datetime":"[A-Za-z]+, [A-Za-z]+ )re"
                                 R"re([0-9]{2}, [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} (AM|PM)",)re"
                                 R"re("os":"linux","timezone":"\+00:00"\})re"));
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
  desktop.images[10] = "/usr/bin/gedit";
  desktop.images[20] = "plain";
  EXPECT_EQ(window_process_name(desktop, 1), "gedit");
  EXPECT_EQ(window_process_name(desktop, 2), "plain");
  EXPECT_EQ(window_process_name(desktop, 3), "");  // no process
  EXPECT_EQ(window_process_name(desktop, 4), "");  // process without a readable image
  EXPECT_EQ(window_process_name(desktop, 99), "");
}

class ToolsActiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.images[10] = "/opt/pimvorra/pimvorra";
    desktop.images[20] = "/usr/bin/gedit";
    desktop.images[30] = "/usr/bin/xterm";
  }
  FakeDesktop desktop;
};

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

TEST_F(ToolsActiveWindow, OwnWindowAloneReportsItself) {
  desktop.windows = {{.handle = 1, .title = "PimVorra", .pid = 10},
                     {.handle = 2, .title = "", .pid = 20}};
  desktop.foreground = 1;
  EXPECT_EQ(get_active_window_body(desktop),
            R"({"pid":10,"process":"pimvorra","title":"PimVorra"})");
}

TEST_F(ToolsActiveWindow, UnreadableProcessLeavesPidAndTitle) {
  desktop.windows = {{.handle = 4, .title = "root shell", .pid = 44}};
  desktop.foreground = 4;
  EXPECT_EQ(get_active_window_body(desktop), R"({"pid":44,"process":"","title":"root shell"})");
}

TEST_F(ToolsActiveWindow, TitleWithQuotesAndNonAsciiIsEscapedJson) {
  desktop.windows = {{.handle = 2, .title = "\"Ünïcode\" \\ tab\t", .pid = 20}};
  desktop.foreground = 2;
  const auto parsed = nlohmann::json::parse(get_active_window_body(desktop));
  EXPECT_EQ(parsed["title"], "\"Ünïcode\" \\ tab\t");
}

TEST(ToolsHideOwnWindows, HidesVisibleWindowsNamingTheProductWithCase) {
  FakeDesktop desktop;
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
