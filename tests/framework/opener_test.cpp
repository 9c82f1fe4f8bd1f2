/*
 * Tests which addresses may be opened and how they reach the desktop's handler program. A small
 * shell script takes the place of that program and records its arguments in a temporary folder, so
 * the tests see exactly what was passed and no browser starts. Since the handler is spawned
 * detached, results are picked up by polling for the script's output file.
 */
#include "framework/opener.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/posix/posix_process.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

// A stand-in for xdg-open that writes how many arguments it got and each one on its own line.
class RecordingHandler {
 public:
  RecordingHandler() {
    std::ofstream script(dir / "handler");
    // The argument count comes first, so an address split in two would show as 2. Writing to
    // seen.tmp and renaming it means that seen() cannot read a half-written file.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << (dir / "seen.tmp").string()
           << "'\nmv '" << (dir / "seen.tmp").string() << "' '" << (dir / "seen").string() << "'\n";
    // Closed before anything is spawned, as Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    ::chmod((dir / "handler").c_str(), 0755);
    config.spawn = posix::spawn_detached;
    config.program = (dir / "handler").string();
  }
  // What the handler received, once it has run.
  std::string seen() const {
    // Waits at most 250 times 20 ms, five seconds; after that the result is empty and the caller's
    // comparison fails.
    for (int i = 0; i < 250 && !fs::exists(dir / "seen"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(dir / "seen");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  test::TempDir dir;
  OpenerConfig config;
};

TEST(Opener, ScopeAdmitsOnlyWebMailAndPhoneAddresses) {
  for (const char* ok :
       {"https://example.org/usage", "http://localhost:1234/", "mailto:a@b.c", "tel:+123"}) {
    EXPECT_TRUE(opener_scope_allows(ok)) << ok;
  }
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", "ftp://x",
                         "/usr/bin/xterm", "", "https:", "-https://x"}) {
    EXPECT_FALSE(opener_scope_allows(no)) << no;
    RecordingHandler handler;
    EXPECT_FALSE(open_url(no, handler.config)) << no;
  }
}

TEST(Opener, TheAddressIsOneArgumentAndNothingInItRuns) {
  RecordingHandler handler;
  // A shell would split this at the spaces and run the parts in $(), backticks and after the
  // semicolon.
  const std::string url = "https://example.org/a b?q=$(touch pwned)&r=`id`;rm -rf x|y";
  ASSERT_TRUE(open_url(url, handler.config));
  EXPECT_EQ(handler.seen(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  // The scheme is allowed here, so the refusal comes from the line break alone.
  auto control = open_url("https://example.org/\nsecond", handler.config);
  EXPECT_FALSE(control);
}

TEST(Opener, RevealOpensTheFolderThatHoldsTheItem) {
  RecordingHandler handler;
  fs::create_directories(handler.dir / "logs dir");
  std::ofstream(handler.dir / "logs dir" / "pimvorra.log") << "x";
  ASSERT_TRUE(reveal_item_in_dir(handler.dir / "logs dir" / "pimvorra.log", handler.config));
  const std::string folder = (handler.dir / "logs dir").string();
  std::string uri = "file://";
  // Only spaces are encoded here, so the expectation holds as long as the temporary path has no
  // other character that needs escaping.
  for (char c : folder) uri += c == ' ' ? std::string("%20") : std::string(1, c);
  EXPECT_EQ(handler.seen(), "1\n" + uri + "\n");

  // The parent folder exists, yet a missing item is still an error.
  EXPECT_FALSE(reveal_item_in_dir(handler.dir / "missing", handler.config));
}

TEST(Opener, AMissingHandlerIsReported) {
  OpenerConfig config{posix::spawn_detached};
  config.program = "/nonexistent/xdg-open";
  auto opened = open_url("https://example.org", config);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("cannot start /nonexistent/xdg-open"), std::string::npos);
}

}  // namespace
}  // namespace pv
