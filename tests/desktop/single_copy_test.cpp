// One copy of the program per user, display and data folder: a second start shows the running
// copy's overlay with the focus and ends with status 0 having written nothing (no output, no log
// line, no file in the data, state or config folders); starts at the same moment leave exactly
// one running; a copy with another data folder (as the tests run them) is a copy of its own. Run
// inside scripts/desktop-session. A start with --toggle shows the running copy's overlay when it is
// hidden and hides it when it is shown, writing nothing either way; with no copy running it is
// the program's start.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "platform/linux/posix/single_instance.hpp"
#include "support/scoped_env.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every file under the home's data, state and config folders with its size and time of change.
std::map<std::string, std::string> files_of(const TempHome& home) {
  std::map<std::string, std::string> out;
  for (const char* sub : {"data", "state", "config"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.root() / sub, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      const auto time = fs::last_write_time(it->path(), ec).time_since_epoch().count();
      out[it->path().string()] =
          std::to_string(it->file_size(ec)) + " bytes, changed " + std::to_string(time);
    }
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SingleCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  }

  static bool overlay_up(Program& program) {
    return program.wait_windows([](const json& w) {
      return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
    });
  }
  static void hide_overlay(Program& program) {
    ASSERT_EQ(program.eval("overlay", "await pvTest.operation('plugin:window|hide'); return true;"),
              json(true));
    ASSERT_TRUE(
        program.wait_windows([](const json& w) { return !w["overlay"].value("visible", true); }));
  }
  static bool overlay_hidden(Program& program) {
    return !program.windows()["overlay"].value("visible", true);
  }

  // Starts `count` programs of `home` at the same moment; those that hand over end with status
  // 0, the one that runs is returned (null, with a failure, when not exactly one runs).
  static std::unique_ptr<Program> start_together(const TempHome& home, int count,
                                                 std::vector<std::unique_ptr<Program>>& ended) {
    std::vector<std::unique_ptr<Program>> started;
    for (int i = 0; i < count; ++i) started.push_back(Program::spawn(home, PIMVORRA_TEST_PROGRAM));
    std::unique_ptr<Program> running;
    for (auto& program : started) {
      if (!program->connected_or_ended()) {
        const Exit exit = program->wait_exit(1s);
        EXPECT_EQ(exit.status, 0) << exit.stderr_text;
        ended.push_back(std::move(program));
      } else if (running) {
        ADD_FAILURE() << "a second copy runs";
      } else {
        running = std::move(program);
      }
    }
    EXPECT_TRUE(running) << "no copy runs";
    return running;
  }

  // A later start that handed over: it ended at once with status 0, having said nothing.
  static void expect_handed_over(Program& later) {
    EXPECT_FALSE(later.connected_or_ended()) << "a second copy runs";
    const Exit exit = later.wait_exit(1s);
    EXPECT_EQ(exit.status, 0) << exit.stderr_text;
    EXPECT_EQ(exit.stderr_text, "");
    EXPECT_EQ(later.stdout_text(), "");
  }

  // What the home held before the later starts (`before`, `log_before`) is unchanged but for the
  // running copy's log lines: no later start has logged its start or written a file.
  void expect_nothing_written(const std::map<std::string, std::string>& before,
                              const std::string& log_before) const {
    EXPECT_EQ(count_of(read_text(home_.log_file()), "starting"), count_of(log_before, "starting"));
    auto after = files_of(home_);
    after.erase(home_.log_file().string());
    auto expected = before;
    expected.erase(home_.log_file().string());
    EXPECT_EQ(after, expected);
  }

  TempHome home_;
  TempHome other_home_;
};

TEST_F(SingleCopy, ALaterStartShowsTheRunningCopyAndEndsWritingNothing) {
  home_.write_settings(complete_settings());
  other_home_.write_settings(complete_settings());

  // Two starts of one home at the same moment: one runs, and the other's hand-over has shown its
  // overlay (the test page never shows it by itself).
  std::vector<std::unique_ptr<Program>> ended;
  auto first = start_together(home_, 2, ended);
  ASSERT_TRUE(first);
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_TRUE(first->wait_pages_loaded());
  EXPECT_TRUE(overlay_up(*first)) << first->windows();

  // A copy of another data folder is a copy of its own, and hands nothing to the first.
  hide_overlay(*first);
  auto other = Program::start(other_home_, PIMVORRA_TEST_PROGRAM);
  ASSERT_TRUE(other->wait_pages_loaded());
  EXPECT_TRUE(overlay_hidden(*first));
  EXPECT_TRUE(overlay_hidden(*other));

  // Later starts, one and then two at once: each shows the running copy's overlay with the focus
  // and ends with status 0, with nothing written by it anywhere.
  for (int together : {1, 2}) {
    SCOPED_TRACE(std::to_string(together) + " at once");
    hide_overlay(*first);
    const auto before = files_of(home_);
    const std::string log_before = read_text(home_.log_file());
    std::vector<std::unique_ptr<Program>> later;
    for (int i = 0; i < together; ++i)
      later.push_back(Program::spawn(home_, PIMVORRA_TEST_PROGRAM));
    for (auto& program : later) expect_handed_over(*program);
    EXPECT_TRUE(overlay_up(*first)) << first->windows();
    EXPECT_TRUE(overlay_hidden(*other));
    expect_nothing_written(before, log_before);
  }
  EXPECT_EQ(count_of(read_text(home_.log_file()), "PimVorra v1.1.0 starting"), 1u);
}

// The descriptors a process holds.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

// A connection to the socket that never says anything; -1 when the connect did not go through
// within a second (the listener's queue is full and nothing takes from it).
int silent_connection(const fs::path& socket_path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval second{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connections to the one-copy socket that never send their request, many more than the program
// has descriptors to spare: it keeps answering, and a later start is still handed over.
TEST_F(SingleCopy, SilentConnectionsCannotStarveTheProgramOrALaterStart) {
  home_.write_settings(complete_settings());
  auto first = Program::start(home_, PIMVORRA_TEST_PROGRAM);
  ASSERT_TRUE(first->wait_pages_loaded());
  hide_overlay(*first);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const auto key = posix::instance_key(std::getenv("DISPLAY"), home_.data_dir(),
                                       runtime != nullptr ? runtime : "");
  ASSERT_TRUE(key) << key.error();

  // Descriptors to spare for a few dozen, far fewer than the silent connections.
  rlimit limit{};
  ASSERT_EQ(prlimit(first->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = open_descriptors(first->pid()) + 32;
  ASSERT_EQ(prlimit(first->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    const int fd = silent_connection(key->socket);
    if (fd < 0) break;
    silent.push_back(fd);
  }
  SCOPED_TRACE(std::to_string(silent.size()) + " silent connections made");

  EXPECT_EQ(first->eval("overlay", "return 6 * 7;"), json(42)) << first->stderr_text();
  auto later = Program::spawn(home_, PIMVORRA_TEST_PROGRAM);
  EXPECT_FALSE(later->connected_or_ended()) << "a second copy runs";
  const Exit exit = later->wait_exit(1s);
  EXPECT_EQ(exit.status, 0) << exit.stderr_text;
  EXPECT_TRUE(overlay_up(*first)) << first->windows();
  EXPECT_EQ(first->eval("overlay", "return 6 * 7;"), json(42));
  for (int fd : silent) close(fd);
}

// Without the session's runtime folder and with a data folder so deep that the socket's path does
// not fit in a socket's address: starts at the same moment still leave one copy running, and a
// later start still shows it and ends.
TEST_F(SingleCopy, WithoutARuntimeFolderADeepDataFolderStillHasOneCopy) {
  const fs::path deep = home_.root() / std::string(110, 'd');
  const test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const test::ScopedEnv data("XDG_DATA_HOME", (deep / "data").c_str());
  const test::ScopedEnv state("XDG_STATE_HOME", (deep / "state").c_str());
  const test::ScopedEnv config("XDG_CONFIG_HOME", (deep / "config").c_str());
  const test::ScopedEnv cache("XDG_CACHE_HOME", (deep / "cache").c_str());
  TempHome home(TempHome::OfSession{});
  home.write_settings(complete_settings());
  ASSERT_GE((home.data_dir() / "instance" / "pimvorra-0123456789abcdef.sock").native().size(),
            sizeof(sockaddr_un{}.sun_path));

  std::vector<std::unique_ptr<Program>> ended;
  auto first = start_together(home, 2, ended);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->wait_pages_loaded());
  EXPECT_TRUE(overlay_up(*first)) << first->windows();
  hide_overlay(*first);
  auto later = Program::spawn(home, PIMVORRA_TEST_PROGRAM);
  expect_handed_over(*later);
  EXPECT_TRUE(overlay_up(*first)) << first->windows();
}

TEST_F(SingleCopy, AToggleStartShowsOrHidesTheRunningCopysOverlayAndEndsWritingNothing) {
  home_.write_settings(complete_settings());
  auto first = Program::start(home_, PIMVORRA_TEST_PROGRAM);
  ASSERT_TRUE(first->wait_pages_loaded());
  ASSERT_TRUE(overlay_hidden(*first)) << "the test page shows nothing by itself";
  const auto before = files_of(home_);
  const std::string log_before = read_text(home_.log_file());

  // Hidden, shown, hidden...: each toggle start ends with status 0 at once, having said nothing.
  for (int round = 0; round < 3; ++round) {
    for (const bool shows : {true, false}) {
      SCOPED_TRACE("round " + std::to_string(round) + (shows ? ", showing" : ", hiding"));
      auto toggle = Program::spawn(home_, PIMVORRA_TEST_PROGRAM, {"--toggle"});
      expect_handed_over(*toggle);
      if (shows) {
        EXPECT_TRUE(overlay_up(*first)) << first->windows();
      } else {
        EXPECT_TRUE(first->wait_windows([](const json& w) {
          return !w["overlay"].value("visible", true);
        })) << first->windows();
      }
    }
  }
  expect_nothing_written(before, log_before);
}

#ifdef PIMVORRA_UI_TEST_PROGRAM
TEST_F(SingleCopy, AToggleStartWithNoCopyRunningStartsTheProgramWithItsOverlayUp) {
  home_.write_settings(complete_settings());
  auto program = Program::spawn(home_, PIMVORRA_UI_TEST_PROGRAM, {"--toggle"});
  ASSERT_TRUE(program->connected_or_ended()) << program->stderr_text();
  EXPECT_TRUE(program->wait_windows(
      [](const json& w) {
        return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
      },
      30s))
      << program->windows();
}
#endif

}  // namespace
}  // namespace pv::desktop
