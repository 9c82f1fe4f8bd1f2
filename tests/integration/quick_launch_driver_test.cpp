// "open notepad" through the bridge driver on a real X desktop: the quick launch asks for consent,
// starts the program found on PATH and answers without asking the model.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Puts a small script named notepad in front of PATH, asks the driver to open Notepad, approves
// the consent request and checks that the script ran. The script's trace is a marker file. The
// chat must show and store the fixed answer, and no model server is set up. Without an X display
// the test is skipped.
TEST(QuickLaunchThroughDriver, ApprovedLaunchStartsTheProgramOnPath) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs an X display";
  test::TempDir dir;
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  auto marker = dir / "launched";
  {
    // The block closes the stream before the launch: Linux refuses to execute a file that is still
    // open for writing.
    std::ofstream script(bin / "notepad");
    script << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
  }
  ::chmod((bin / "notepad").c_str(), 0755);
  // Has to be set before the driver starts, since a process gets its environment at its start; bin
  // comes first to win over an installed notepad.
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);

  test::DriverProcess driver(dir / "root", {"--consent-timeout-ms", "10000"});
  auto consent = driver.prompt_and_answer_consent(1, "ql-1", "Open Notepad");
  ASSERT_TRUE(consent) << "no consent request";
  EXPECT_EQ((*consent)["preview"], "Open notepad");
  auto answer = driver.wait_answer(1, 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("ok", json("missing")), nullptr);

  // The program runs on its own after the answer, so its marker is awaited for up to 100 x 50 ms,
  // or 5 s.
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the program on PATH was not started";

  std::vector<std::string> done;
  for (const auto& line : driver.seen()) {
    if (line.value("event", "") == "chat:done") done.push_back(line["payload"]["full_content"]);
  }
  EXPECT_EQ(done, std::vector<std::string>{"Opened notepad."});
  auto messages = driver.call("get_messages", {{"conversationId", "ql-1"}});
  ASSERT_TRUE(messages.contains("ok"));
  ASSERT_EQ(messages["ok"].size(), 2u);
  EXPECT_EQ(messages["ok"][1]["content"], "Opened notepad.");
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace pv
