// The pages' console forwarding in the real program with the real interface (ui/dist): every
// native record is echoed into each page's console, and a record of the framework's own layers
// must not come back from the pages as a page record, so it stands once in pimvorra.log. Run
// inside scripts/desktop-session.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "desktop_harness.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class PageLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  }

  std::vector<std::string> log_lines_with(const std::string& needle) const {
    std::ifstream in(home_.log_file());
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(PageLog, AFrameworkRecordEchoedToThePagesStandsOnceInTheLog) {
  home_.write_settings(complete_settings());
  program_ = Program::start(home_, PIMVORRA_UI_TEST_PROGRAM);
  ASSERT_TRUE(program_);
  const std::vector<std::string> pages = {"main", "overlay"};
  for (const auto& page : pages) {
    ASSERT_TRUE(
        program_->wait_page(page, "document.getElementById('root')?.childElementCount > 0", 60s))
        << page << program_->stderr_text();
    // Count the probe's echoes as they reach the page's console, then hand them on to the
    // console the page set up (the one that forwards).
    ASSERT_EQ(program_->page(page,
                             "window.pvProbeEchoes = 0; const next = console.debug;"
                             "console.debug = (...args) => {"
                             "  if (String(args[0]).includes('pv-log-probe')) pvProbeEchoes++;"
                             "  next(...args); };"
                             "return true;"),
              true)
        << page;
  }

  // A request for an asset the page does not have: the page layer logs its fallbacks (three
  // debug records under its own target).
  ASSERT_EQ(program_->page("main", "await fetch('/pv-log-probe.txt'); return true;"), true);
  for (const auto& page : pages) {
    ASSERT_TRUE(program_->wait_page(page, "window.pvProbeEchoes >= 3"))
        << page << " received " << program_->page(page, "return window.pvProbeEchoes;");
    // A record the page sends after the echoes: the program writes a page's records in the order
    // it sends them, so once this one is in the log any copy of an echo would be there too.
    ASSERT_EQ(program_->page(page,
                             "await window.__PIMVORRA__.operation('plugin:log|log', "
                             "{level: 3, message: 'pv-log-barrier-" +
                                 page + "'}); return true;"),
              true);
    ASSERT_TRUE(wait_until([&] { return !log_lines_with("pv-log-barrier-" + page).empty(); }))
        << page;
  }

  const auto probes = log_lines_with("pv-log-probe");
  ASSERT_EQ(probes.size(), 3U) << ::testing::PrintToString(probes);
  for (const auto& line : probes) {
    EXPECT_NE(line.find("[DEBUG][pimvorra_lib::page] Asset `"), std::string::npos) << line;
    EXPECT_EQ(line.find("[webview:"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace pv::desktop
