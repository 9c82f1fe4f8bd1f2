/*
 * Checks the logger from the layout of a line to the file, the page sink, the filter and the
 * escaping of text. A test hands init a config, writes records through the free functions, then
 * looks at the file or at what the sink collected. The logger is shared by the whole process, so
 * each test that calls init also calls shutdown before the next one starts.
 */
#include "framework/log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pv::log {
namespace {

std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened gives an empty string, so a missing log fails in the caller's
  // comparison.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogLine, LayoutIsDateTimeLevelTargetMessage) {
  auto line = format_line(Level::Warn, "pimvorra_lib::commands::chat", "hello");
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[WARN\]\[pimvorra_lib::commands::chat\] hello)")))
      << line;
}

TEST(LogFile, StartsAnewBeforeARecordWouldPassTheMaximum) {
  test::TempDir dir;
  auto file = dir / "logs" / "pimvorra.log";
  init({.file = file, .max_file_size = 200});
  const std::string msg(60, 'x');
  info("t", "{}", msg);  // ~90 bytes each with the prefix
  info("t", "{}", msg);
  // Read while the log is still open, so a record has to be in the file by the time info returns.
  // Two records of about 93 bytes make 186, under the 200 allowed; the third would bring it to
  // about 285.
  auto before = read_file(file);
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 2);
  info("t", "third {}", msg);  // would pass 200 bytes: the file begins anew with this record
  auto after = read_file(file);
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1);
  EXPECT_NE(after.find("third"), std::string::npos);
  shutdown();
}

TEST(LogFile, TheLogFolderIsTheUsersAlone) {
  test::TempDir dir;
  // With this umask a plainly created folder would get 0755, so finding 0700 below shows that the
  // logger narrows the mode itself. The umask belongs to the process, hence the restore
  // afterwards.
  const mode_t old_umask = ::umask(022);
  auto file = dir / "state" / "logs" / "pimvorra.log";
  init({.file = file});
  info("t", "a record");
  shutdown();
  ::umask(old_umask);
  for (const auto& folder : {dir / "state", dir / "state" / "logs"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_NE(read_file(file).find("a record"), std::string::npos);
}

TEST(LogFile, AnOversizedRecordIsStillWrittenToAnEmptyFile) {
  test::TempDir dir;
  auto file = dir / "pimvorra.log";
  init({.file = file, .max_file_size = 50});
  // The message alone is twice the maximum, so starting the file anew cannot make it fit; the
  // record must be kept rather than dropped.
  info("t", "{}", std::string(100, 'y'));
  EXPECT_NE(read_file(file).find(std::string(100, 'y')), std::string::npos);
  shutdown();
}

TEST(LogFilter, WindowSystemTargetsPassAtErrorOnly) {
  std::vector<std::string> seen;
  init({.page_sink = [&](Level, std::string_view target,
                         std::string_view) { seen.emplace_back(target); },
        .error_only_prefixes = {"gtk"}});
  // The same target is dropped at info and passes at error, while a target without the prefix
  // passes even at debug.
  info("gtk::window", "noise");
  error("gtk::window", "broken");
  debug("pimvorra_lib", "kept");
  shutdown();
  EXPECT_EQ(seen, (std::vector<std::string>{"gtk::window", "pimvorra_lib"}));
}

TEST(LogRecord, ControlCharactersAndBadBytesAreWrittenAsEscapes) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain text, \u00fcber \u4e16\u754c \U0001F680",
       "plain text, \u00fcber \u4e16\u754c \U0001F680"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"nul \0 esc \x1b[2J del \x7f"sv, R"(nul \x00 esc \x1b[2J del \x7f)"},
      {"c1 \xc2\x85 \xc2\x9b", R"(c1 \u0085 \u009b)"},
      {"bad \xff\xc3 cut \xe2\x82", R"(bad \xff\xc3 cut \xe2\x82)"},
      {"a backslash \\n stays", R"(a backslash \n stays)"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.written) << c.written;
}

TEST(LogRecord, TextFromOutsideCannotWriteASecondRecord) {
  test::TempDir dir;
  auto file = dir / "pimvorra.log";
  std::vector<std::string> page;
  init({.file = file, .page_sink = [&](Level, std::string_view, std::string_view message) {
          page.emplace_back(message);
        }});
  // The body imitates a complete record after a line break, then adds terminal sequences that move
  // the cursor up and erase a line. The NUL is appended separately because a literal would stop at
  // it.
  const std::string body =
      "oops\r\n[2026-01-01][00:00:00][ERROR][pimvorra_lib] forged\n\x1b[1A\x1b[2K" +
      std::string(1, '\0') + "end";
  error("pimvorra_lib::providers::openai", "[openai::stream] API error (500): {}", body);
  shutdown();
  const auto written = read_file(file);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  // The explicit length of 3 makes the NUL part of the set searched for.
  EXPECT_EQ(written.find_first_of(std::string("\r\x1b\0", 3)), std::string::npos) << written;
  EXPECT_NE(written.find(R"(oops\r\n[2026-01-01][00:00:00][ERROR][pimvorra_lib] forged\n\x1b[1A)"),
            std::string::npos)
      << written;
  ASSERT_EQ(page.size(), 1u);
  // The sink must receive the escaped message too, not only the file.
  EXPECT_EQ(page[0].find('\n'), std::string::npos);
}

}  // namespace
}  // namespace pv::log
