// The pages' console forwarding in the real program with the real interface (ui/dist): every
// native record is echoed into each page's console, and no record may come back from the pages as
// a page record: each stands once in pimvorra.log, and each line a page writes too. Run inside
// scripts/desktop-session.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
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

  // Starts the program and waits until both pages have mounted their root view.
  void start() {
    home_.write_settings(complete_settings());
    program_ = Program::start(home_, PIMVORRA_UI_TEST_PROGRAM);
    ASSERT_TRUE(program_);
    for (const auto& page : pages_) {
      ASSERT_TRUE(
          program_->wait_page(page, "document.getElementById('root')?.childElementCount > 0", 60s))
          << page << program_->stderr_text();
    }
  }

  // A record each page sends, after waiting `settle_ms`, once the lines under test are out: the
  // program writes a page's records in the order it sends them, so once these are in the log any
  // copy of an earlier line would be there too.
  void send_barriers(int settle_ms = 0) {
    for (const auto& page : pages_) {
      ASSERT_EQ(program_->page(page, "await new Promise((r) => setTimeout(r, " +
                                         std::to_string(settle_ms) +
                                         "));"
                                         "await window.__PIMVORRA__.operation('plugin:log|log', "
                                         "{level: 3, message: 'pv-log-barrier-" +
                                         page + "'}); return true;"),
                true);
      ASSERT_TRUE(wait_until([&] { return !log_lines_with("pv-log-barrier-" + page).empty(); }))
          << page;
    }
  }

  const std::vector<std::string> pages_ = {"main", "overlay"};
  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_F(PageLog, AFrameworkRecordEchoedToThePagesStandsOnceInTheLog) {
  start();
  if (HasFatalFailure()) return;
  for (const auto& page : pages_) {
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
  for (const auto& page : pages_) {
    ASSERT_TRUE(program_->wait_page(page, "window.pvProbeEchoes >= 3"))
        << page << " received " << program_->page(page, "return window.pvProbeEchoes;");
  }
  send_barriers();

  const auto probes = log_lines_with("pv-log-probe");
  ASSERT_EQ(probes.size(), 3U) << ::testing::PrintToString(probes);
  for (const auto& line : probes) {
    EXPECT_NE(line.find("[DEBUG][pimvorra_lib::page] Asset `"), std::string::npos) << line;
    EXPECT_EQ(line.find("[webview:"), std::string::npos) << line;
  }
}

// Each line a page writes to its console, and each native record of the program's own modules
// that the pages echo into theirs, stands in the log once: one record with one level and one
// source, never a page's copy of a record nested in a record of its own.
TEST_F(PageLog, EachRecordStandsOnceInTheLog) {
  start();
  if (HasFatalFailure()) return;
  struct Case {
    std::string page;    // where the line is written
    std::string script;  // writes one line holding `mark`
    std::string mark;
    std::string record;  // what the one record of it holds
  };
  const std::vector<Case> cases = {
      {"overlay", "console.info('pv-page-info-line'); return true;", "pv-page-info-line",
       "[INFO][webview:page] pv-page-info-line"},
      {"main", "console.warn('pv-page-warn-line', {n: 1}); return true;", "pv-page-warn-line",
       "[WARN][webview:page] pv-page-warn-line {\"n\":1}"},
      // A record of the program's own (the start on login set up as the settings are saved),
      // echoed into both pages.
      {"main",
       "const s = await window.__PIMVORRA__.invoke('get_settings'); s.auto_start = true;"
       "await window.__PIMVORRA__.invoke('save_settings', {settings: s}); return true;",
       "Start on login set up", "[INFO][pimvorra_lib] Start on login set up"},
      // A page record sent without a location, echoed into both pages.
      {"overlay",
       "await window.__PIMVORRA__.operation('plugin:log|log', {level: 4, message: "
       "'pv-bare-record'}); return true;",
       "pv-bare-record", "[WARN][webview] pv-bare-record"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(program_->page(c.page, c.script), true) << c.mark;
  }
  // The echoes reach the pages a moment after the records are written.
  send_barriers(300);
  const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])");
  for (const auto& c : cases) {
    const auto lines = log_lines_with(c.mark);
    EXPECT_EQ(lines.size(), 1U) << c.mark << ::testing::PrintToString(lines);
    for (const auto& line : lines) {
      EXPECT_NE(line.find(c.record), std::string::npos) << line;
      // One date and time, so no record nested in another.
      EXPECT_EQ(std::distance(std::sregex_iterator(line.begin(), line.end(), stamp),
                              std::sregex_iterator()),
                1)
          << line;
    }
  }
}

}  // namespace
}  // namespace pv::desktop
