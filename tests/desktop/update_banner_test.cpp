// The update banner in the real program with the real interface (ui/dist): a loopback update
// server offers a newer version, the banner shows the offer, "Update Now" downloads the package
// with its progress shown, and then either the signed package replaces the program file and the
// program restarts from it, or a package that fails its signature check leaves the file as it was,
// the program running, and the offer back. The program runs from a link in a folder of the test's
// own, so the install replaces that link and never the build's file. Run inside
// scripts/desktop-session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "desktop_harness.hpp"
#include "support/minisign_keys.hpp"
#include "support/recording_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds the package's second half back until the test has seen the first half's progress.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

struct UpdateCase {
  const char* name;
  bool signature_matches;  // false: the package served is not the one that was signed
};
void PrintTo(const UpdateCase& c, std::ostream* out) {
  *out << c.name;
}

class UpdateBanner : public ::testing::TestWithParam<UpdateCase> {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  }

  json page(const std::string& script) { return program_->page("main", script); }
  bool wait_page(const std::string& condition, std::chrono::milliseconds limit = 30s) {
    return program_->wait_page("main", condition, limit);
  }
  // The banner's message (its buttons aside).
  std::string banner_text() {
    auto text = page(
        "const b = document.querySelector('[data-testid=update-banner] p');"
        "return b ? b.textContent : '';");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }
  bool wait_banner(const std::string& text) {
    return wait_page(
        "(document.querySelector('[data-testid=update-banner] p') || {}).textContent "
        "=== " +
        json(text).dump());
  }

  TempHome home_;
  std::unique_ptr<Program> program_;
};

TEST_P(UpdateBanner, OfferDownloadsWithProgressThenInstallsAndRestartsOnlyWhenSigned) {
  const UpdateCase& c = GetParam();
  test::MinisignKeys keys;
  test::TempDir install;
  // The program file the update replaces: a link to the test build, so replacing it leaves the
  // build's own file alone.
  const fs::path program = install / "pimvorra";
  std::error_code ec;
  fs::create_hard_link(PIMVORRA_UI_TEST_PROGRAM, program, ec);
  if (ec) fs::copy_file(PIMVORRA_UI_TEST_PROGRAM, program);
  struct stat linked {};
  ASSERT_EQ(::stat(program.c_str(), &linked), 0);
  const ino_t original_inode = linked.st_ino;

  // Version 2.0.0: a script that notes its start and goes on as the program. Padded, so that
  // its download comes in pieces and the first half is a visible step.
  const fs::path started = install / "started-by-update";
  std::string package = "#!/bin/sh\necho \"$$\" > '" + started.string() + "'\nexec '" +
                        std::string(PIMVORRA_UI_TEST_PROGRAM) + "' \"$@\"\n";
  while (package.size() < 64 * 1024) package += "# padding of the test package\n";
  package.resize(64 * 1024);
  const std::string signature = keys.release_signature(package, "2.0.0");
  std::string served = package;
  if (!c.signature_matches) served[served.size() - 2] = '!';

  test::RecordingServer server;
  Gate gate;
  std::string endpoint_seen;
  std::mutex seen_mutex;
  const json manifest = {
      {"version", "2.0.0"},
      {"notes", "Faster history"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", server.url() + "/package"}, {"signature", signature}}}}}};
  server.respond([&](const httplib::Request& request, httplib::Response& response) {
    if (request.path != "/package") {
      {
        std::lock_guard lock(seen_mutex);
        endpoint_seen = request.path;
      }
      response.set_content(manifest.dump(), "application/json");
      return;
    }
    response.set_content_provider(served.size(), "application/octet-stream",
                                  [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    const std::size_t half = served.size() / 2;
                                    if (offset == half && !gate.wait()) return false;
                                    const std::size_t end = offset < half ? half : served.size();
                                    return sink.write(served.data() + offset, end - offset);
                                  });
  });
  test::ScopedEnv endpoint(
      "PIMVORRA_TEST_UPDATE_ENDPOINT",
      (server.url() + "/api/update/{{target}}/{{arch}}/{{current_version}}").c_str());
  test::ScopedEnv pubkey("PIMVORRA_TEST_UPDATE_PUBKEY", keys.public_key_base64().c_str());

  home_.write_settings(complete_settings());
  program_ = Program::start(home_, program.string());
  ASSERT_TRUE(wait_page("document.querySelector('nav[aria-label=Pages]')", 60s))
      << program_->stderr_text();
  page("await window.__PIMVORRA__.invoke('show_main_window'); return 1;");

  // The check at load asked the endpoint with the running version filled in, and the banner
  // offers the new version with its notes.
  ASSERT_TRUE(wait_banner("PimVorra v2.0.0 is available — Faster history")) << banner_text();
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(endpoint_seen, "/api/update/linux/x86_64/1.1.0");
  }
  ASSERT_EQ(page("const b = [...document.querySelectorAll('[data-testid=update-banner] button')]"
                 ".find((e) => e.textContent === 'Update Now');"
                 "if (!b) return false; b.click(); return true;"),
            true);

  // Half the package has arrived: the banner says so and its bar is half as wide; nothing has
  // been written yet.
  ASSERT_TRUE(wait_banner("Downloading v2.0.0… 50%")) << banner_text();
  EXPECT_EQ(page("return document.querySelector('[data-testid=update-progress]').style.width;"),
            "50%");
  EXPECT_EQ(page("return document.querySelectorAll('[data-testid=update-banner] button').length;"),
            0);
  struct stat before {};
  ASSERT_EQ(::stat(program.c_str(), &before), 0);
  EXPECT_EQ(before.st_ino, original_inode);
  const pid_t pid = program_->pid();
  gate.open();

  if (c.signature_matches) {
    // The program restarts from its replaced file: the same process runs the new version, which
    // connects again and loads its pages.
    program_->await_restart();
    ASSERT_TRUE(wait_page("document.querySelector('nav[aria-label=Pages]')", 60s))
        << program_->stderr_text();
    EXPECT_EQ(program_->pid(), pid);
    EXPECT_EQ(read_all(started), std::to_string(pid) + "\n");
    EXPECT_EQ(read_all(program), package);
    struct stat after {};
    ASSERT_EQ(::stat(program.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, original_inode);
    EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
    EXPECT_NE(read_all(home_.log_file()).find("Installed version 2.0.0"), std::string::npos);
  } else {
    // Refused: the offer comes back to be retried, the program file is the one it was, the
    // program did not restart, and the log says why.
    ASSERT_TRUE(wait_banner("PimVorra v2.0.0 is available — Faster history")) << banner_text();
    struct stat after {};
    ASSERT_EQ(::stat(program.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, original_inode);
    EXPECT_FALSE(fs::exists(started));
    // The updater's record is written before the page hears of the failure.
    EXPECT_NE(read_all(home_.log_file())
                  .find("Update to 2.0.0 failed: the update package failed its signature check"),
              std::string::npos)
        << read_all(home_.log_file());
  }
  // Either way nothing is left beside the program file but the file itself (and the marker).
  for (const auto& entry : fs::directory_iterator(install.path())) {
    EXPECT_TRUE(entry.path() == program || entry.path() == started) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Signatures, UpdateBanner,
                         ::testing::Values(UpdateCase{"Signed", true},
                                           UpdateCase{"Tampered", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pv::desktop
