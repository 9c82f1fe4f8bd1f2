// A start-up that fails: one line on standard error and exit status 1, and where there is a
// display, a message window with the reason that the program waits on until it is closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop_harness.hpp"

// Last: Xlib's macros (Success, None) would clash with the headers above.
#include <X11/Xlib.h>

namespace pv::desktop {
namespace {

using namespace std::chrono_literals;

std::size_t line_count(const std::string& text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// What the window manager's close button does: WM_DELETE_WINDOW to the window's client.
bool ask_to_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

class StartFailure : public ::testing::Test {
 protected:
  TempHome home_;
};

TEST_F(StartFailure, ShowsItsMessageInAWindowAndEndsWithStatusOneWhenItIsClosed) {
  if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  struct Case {
    const char* name;
    void (*damage)(const std::filesystem::path& data_dir);
    const char* message;
  };
  const Case cases[] = {
      {"a folder in place of the database",
       [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data / "pimvorra.db");
       },
       "Failed to open database: "},
      {"a database file that is no database",
       [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data);
         std::ofstream(data / "pimvorra.db") << std::string(8192, 'z');
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.damage(home.data_dir());
    auto program = Program::start(home, PIMVORRA_TEST_PROGRAM, /*controlled=*/false);
    ASSERT_TRUE(program);
    const std::string search =
        "xdotool search --all --pid " + std::to_string(program->pid()) + " --name '^PimVorra: '";
    std::string window;
    ASSERT_TRUE(wait_until(
        [&] {
          window = command_output(search + " 2>/dev/null");
          return !window.empty();
        },
        120s))
        << "no message window; stderr: " << program->stderr_text();
    const std::string title = command_output("xdotool getwindowname " + window);
    EXPECT_NE(title.find(c.message), std::string::npos) << title;
    // The line is on standard error already, and the program waits for the window.
    EXPECT_NE(program->stderr_text().find(c.message), std::string::npos);
    EXPECT_EQ(program->wait_exit(100ms).status, -1) << "ended with the message still up";

    ASSERT_TRUE(ask_to_close(std::strtoul(window.c_str(), nullptr, 10)));
    Exit exit = program->wait_exit(60s);
    EXPECT_EQ(exit.status, 1);
    EXPECT_NE(exit.stderr_text.find(c.message), std::string::npos) << exit.stderr_text;
    EXPECT_EQ(line_count(exit.stderr_text), 1u) << exit.stderr_text;
  }
}

TEST_F(StartFailure, WithoutADisplayOnlyTheLineIsWritten) {
  const char* display = std::getenv("DISPLAY");
  const std::string kept = display ? display : "";
  unsetenv("DISPLAY");
  auto program = Program::start(home_, PIMVORRA_TEST_PROGRAM, /*controlled=*/false);
  if (!kept.empty()) setenv("DISPLAY", kept.c_str(), 1);
  ASSERT_TRUE(program);
  Exit exit = program->wait_exit(60s);
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.stderr_text,
            "error while building the application: cannot open the display (is DISPLAY set?)\n");
}

}  // namespace
}  // namespace pv::desktop
