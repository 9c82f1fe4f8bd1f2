// The real program when the file system refuses to write its settings, keys or custom providers:
// the page's command is rejected with the reason, nothing refused looks stored (in this run or
// the next), and what was stored before stays; the overlay (the real interface) says so for its
// own setting changes and goes on showing what is stored; the start on login follows only what
// the settings file holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "desktop_harness.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Larger than the program may write once limited (below), far smaller than its other files grow
// in a test.
constexpr rlim_t kFileLimit = 1 << 20;
constexpr int kLargeText = 1'200'000;

class RefusedSave : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
    // Ignored here, ignored in the program it starts: a write past the file size limit then
    // fails with EFBIG, as one fails with ENOSPC on a full disk, instead of ending the program.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    home_.install_vault_text();
    home_.write_settings(complete_settings({{"system_prompt", "before"}}));
  }
  void TearDown() override {
    program_.reset();
    signal(SIGXFSZ, old_handler_);
  }

  void start() {
    program_ = Program::start(home_, PIMVORRA_TEST_PROGRAM);
    ASSERT_TRUE(program_);
    ASSERT_TRUE(program_->wait_pages_loaded());
  }

  // The main page's answer to `command` with the arguments `args_js` (a script expression, so a
  // large text is made in the page), as {ok: value} or {error: text}.
  json invoke(const std::string& command, const std::string& args_js) {
    std::string script = "const large = 'x'.repeat(" + std::to_string(kLargeText) +
                         "); try { return {ok: await pvTest.invoke(" + json(command).dump() + ", " +
                         args_js + ")}; } catch (e) { return {error: String(e)}; }";
    return program_->eval("main", script).value_or(json{{"error", "no reply"}});
  }

  TempHome home_;
  std::unique_ptr<Program> program_;
  void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(RefusedSave, IsRejectedWithTheReasonAndNothingRefusedIsKept) {
  start();
  ASSERT_EQ(invoke("save_api_key", R"({provider: 'openai', key: 'sk-before'})"),
            json({{"ok", nullptr}}));
  ASSERT_EQ(invoke("add_custom_provider",
                   R"({provider: {id: 'lan', name: 'LAN', base_url: 'http://127.0.0.1:9/v1',
                                  requires_key: false}})"),
            json({{"ok", nullptr}}));

  rlimit limit{kFileLimit, kFileLimit};
  ASSERT_EQ(prlimit(program_->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  const std::string settings_js =
      "{settings: {...(await pvTest.invoke('get_settings')), system_prompt: large}}";
  struct Case {
    const char* command;
    std::string args_js;
    const char* file;
  };
  const Case cases[] = {
      {"save_api_key", "{provider: 'anthropic', key: large}", "api_keys.json"},
      {"save_settings", settings_js, "settings.json"},
      {"add_custom_provider",
       "{provider: {id: 'big', name: large, base_url: 'http://127.0.0.1:9/v1', "
       "requires_key: false}}",
       "custom_providers.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    json answer = invoke(c.command, c.args_js);
    ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
    const std::string error = answer["error"];
    EXPECT_EQ(error.rfind("Store error: ", 0), 0u) << error;
    EXPECT_NE(error.find((home_.data_dir() / c.file).string()), std::string::npos) << error;
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  }

  // This run reads what the files hold.
  auto reads = [&] {
    EXPECT_EQ(invoke("has_api_key", "{provider: 'anthropic'}"), json({{"ok", false}}));
    EXPECT_EQ(invoke("has_api_key", "{provider: 'openai'}"), json({{"ok", true}}));
    EXPECT_EQ(invoke("get_settings", "{}")["ok"]["system_prompt"], "before");
    json providers = invoke("list_custom_providers", "{}")["ok"];
    ASSERT_EQ(providers.size(), 1u) << providers.dump().substr(0, 300);
    EXPECT_EQ(providers[0]["id"], "lan");
  };
  reads();

  // And so does the next one, without the limit.
  kill(program_->pid(), SIGTERM);
  EXPECT_EQ(program_->wait_exit(30s).status, 0);
  start();
  reads();
}

// The overlay's look, pin, model list and edge grip each save the whole settings; every save
// carries the stored system prompt, which no longer fits under the limit.
TEST_F(RefusedSave, OfAnOverlayChangeIsShownThereAndTheOverlayKeepsTheStoredValue) {
  const json stored = complete_settings({{"system_prompt", std::string(kLargeText, 'x')}});
  home_.write_settings(stored);
  program_ = Program::start(home_, PIMVORRA_UI_TEST_PROGRAM);
  ASSERT_TRUE(program_);
  ASSERT_TRUE(program_->wait_page(
      "overlay", "document.querySelector('[data-view=overlay] button[title=\"Close overlay\"]')",
      60s));
  // The soft limit only, so that it can be lifted again.
  rlimit unlimited{};
  ASSERT_EQ(prlimit(program_->pid(), RLIMIT_FSIZE, nullptr, &unlimited), 0);
  rlimit limit{kFileLimit, unlimited.rlim_max};
  ASSERT_EQ(prlimit(program_->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  const std::string line = "document.querySelector('[data-view=settings-not-saved]')";
  auto stored_now = [&] {
    return program_->page("overlay", "return await window.__PIMVORRA__.invoke('get_settings');");
  };
  struct Case {
    const char* change;
    const char* action;  // a script that makes the change in the overlay
    const char* shown;   // what the overlay shows of the setting
  };
  const Case cases[] = {
      {"look", "document.querySelector('button[title=\"Switch to light\"]').click();",
       "[...document.documentElement.classList].sort().join(' ')"},
      {"pin", "document.querySelector('button[aria-pressed]').click();",
       "document.querySelector('button[aria-pressed]').getAttribute('aria-pressed')"},
      {"model",
       "document.querySelector('button[title=\"Select model\"]').click();"
       "await new Promise(r => requestAnimationFrame(r));"
       "document.querySelector('[data-view=model-list] button:not([aria-current])').click();",
       "document.querySelector('button[title=\"Select model\"]').textContent"},
      // A release on a grip saves the window's width as it is.
      {"width",
       "document.querySelector('[data-grip=right]')"
       ".dispatchEvent(new PointerEvent('pointerup', {bubbles: true}));",
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const std::string shown = std::string("return ") + c.shown + ";";
    const json before = program_->page("overlay", shown);
    ASSERT_EQ(program_->page("overlay", std::string(c.action) + " return true;"), true);
    ASSERT_TRUE(program_->wait_page("overlay", line + "?.textContent.includes('File too large')"))
        << program_->page("overlay", "return document.body.innerText.slice(0, 500);");
    const std::string text = program_->page("overlay", "return " + line + ".textContent;");
    EXPECT_EQ(text.rfind("Settings not saved: Store error: cannot write ", 0), 0u) << text;
    EXPECT_NE(text.find((home_.data_dir() / "settings.json").string()), std::string::npos) << text;
    EXPECT_TRUE(wait_until([&] { return program_->page("overlay", shown) == before; }))
        << program_->page("overlay", shown) << " instead of " << before;
    EXPECT_EQ(stored_now(), stored);
    // Dismissed, the line goes.
    ASSERT_EQ(program_->page("overlay",
                             "document.querySelector('[data-view=settings-not-saved] "
                             "button[title=Dismiss]').click(); return true;"),
              true);
    EXPECT_TRUE(program_->wait_page("overlay", "!" + line));
  }

  // Refused once more, then a save the disk takes: the line goes and the overlay shows the change.
  ASSERT_EQ(program_->page("overlay", std::string(cases[0].action) + " return true;"), true);
  ASSERT_TRUE(program_->wait_page("overlay", line));
  ASSERT_EQ(prlimit(program_->pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  // The refusal's line can show before the overlay has gone back to the stored look.
  ASSERT_TRUE(program_->wait_page("overlay",
                                  "document.querySelector('button[title=\"Switch to light\"]')"));
  ASSERT_EQ(program_->page("overlay", std::string(cases[0].action) + " return true;"), true);
  EXPECT_TRUE(program_->wait_page("overlay", "!" + line));
  EXPECT_TRUE(wait_until([&] { return stored_now().value("overlay_theme", "") == "light"; }));
  EXPECT_TRUE(program_->wait_page("overlay",
                                  "document.documentElement.classList.contains('overlay-light')"));
}

// "Start on login" changes the desktop's autostart entry only once the settings write has
// succeeded: switched on with a refused write there is no entry (the next login would start the
// program against the stored "off"), switched off with a refused write the entry stays.
TEST_F(RefusedSave, LeavesTheAutostartEntryAsTheStoredSettingHasIt) {
  const auto entry = home_.root() / "config" / "autostart" / "com.pimvorra.app.desktop";
  start();
  rlimit unlimited{};
  ASSERT_EQ(prlimit(program_->pid(), RLIMIT_FSIZE, nullptr, &unlimited), 0);
  rlimit limit{kFileLimit, unlimited.rlim_max};
  // Every save carries a system prompt past the limit while it is set.
  auto save = [&](bool auto_start, bool refused) {
    SCOPED_TRACE(std::string(auto_start ? "on" : "off") + (refused ? ", refused" : ""));
    ASSERT_EQ(prlimit(program_->pid(), RLIMIT_FSIZE, refused ? &limit : &unlimited, nullptr), 0);
    const std::string prompt = refused ? "large" : "'small'";
    json answer = invoke("save_settings",
                         "{settings: {...(await pvTest.invoke('get_settings')), "
                         "system_prompt: " +
                             prompt + ", auto_start: " + (auto_start ? "true" : "false") + "}}");
    if (refused) {
      ASSERT_TRUE(answer.contains("error")) << answer.dump().substr(0, 300);
      EXPECT_NE(answer["error"].get<std::string>().find("File too large"), std::string::npos);
    } else {
      ASSERT_EQ(answer, json({{"ok", nullptr}}));
    }
    EXPECT_EQ(invoke("get_settings", "{}")["ok"].value("auto_start", !auto_start),
              refused ? !auto_start : auto_start);
  };
  save(true, true);
  EXPECT_FALSE(std::filesystem::exists(entry)) << "refused on: no entry";
  save(true, false);
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(entry); }));
  save(false, true);
  EXPECT_TRUE(std::filesystem::exists(entry)) << "refused off: the entry stays";
  save(false, false);
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(entry); }));
}

}  // namespace
}  // namespace pv::desktop
