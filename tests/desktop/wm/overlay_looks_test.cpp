// The overlay's looks on xfwm4, with its compositor and without: each look keeps its own colours
// whatever the app theme, and reads over a light and over a dark desktop, as the screen shows it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "screen_image.hpp"
#include "support/loopback_llm_server.hpp"

namespace pv::desktop {
namespace {

using nlohmann::json;
using test::Family;
using namespace std::chrono_literals;

class OverlayLooks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  }
  void TearDown() override { program_.reset(); }

  // The overlay, pinned, with one answer holding a paragraph, a table and a quote, and a prompt
  // being typed; then every app theme with every look over a white and a black desktop: the
  // answer's parts, the question and the typed prompt stand out from what lies behind them by
  // 4.5:1 at least (the floor for small text). The glass look shows the desktop faintly where
  // `composited_screen`; nothing else shows it.
  void every_look_reads_in_every_app_theme(bool composited_screen) {
    PlainDesktop desktop(0xffffff);
    ASSERT_TRUE(desktop.shown());
    home_.write_settings(complete_settings({{"default_provider", "loopback"},
                                            {"default_model", "loop-model"},
                                            {"overlay_pinned", true}}),
                         json::array({{{"id", "loopback"},
                                       {"name", "Loopback Server"},
                                       {"base_url", server_.base_url()},
                                       {"requires_key", false}}}));
    program_ = Program::start(home_, PIMVORRA_UI_TEST_PROGRAM);
    ASSERT_TRUE(program_->wait_windows(
        [](const json& w) {
          return w["overlay"].value("visible", false) && w["overlay"].value("focused", false);
        },
        30s));
    test::ScriptedResponse answer;
    answer.chunks = {
        test::sse_data(json{{"choices",
                             {{{"index", 0},
                               {"delta",
                                {{"content",
                                  "A plain line of the answer.\n\n| Name | Value |\n|---|---|\n"
                                  "| first row | one |\n\n> A quoted line.\n"}}}}}}}
                           .dump()),
        "data: [DONE]\n\n"};
    server_.push(answer);
    ASSERT_TRUE(
        program_->type_into_field("overlay", "textarea[aria-label=Prompt]", "Show me a table"));
    ASSERT_EQ(std::system("xdotool key Return"), 0);
    ASSERT_TRUE(
        program_->wait_page("overlay", "document.querySelector('[data-role=answer] blockquote')"))
        << program_->page("overlay", "return document.body.textContent;");
    ASSERT_TRUE(program_->type_into_field("overlay", "textarea[aria-label=Prompt]", "Typed words"));

    // Each app theme as the main window takes it: its page's look and the toolkit's dark
    // preference, which it sets for the whole program ("system" follows the desktop's scheme).
    struct AppTheme {
      const char* theme;
      const char* main_class;  // empty for either
      const char* preference;
    };
    const AppTheme app_themes[] = {{"system", "", "light"},
                                   {"light", "light", "light"},
                                   {"dark", "dark", "dark"},
                                   {"transparent", "glass", "dark"}};
    const char* const looks[] = {"dark", "light", "transparent"};
    const char* const parts[] = {"[data-role=answer] p",  "[data-role=answer] th",
                                 "[data-role=answer] td", "[data-role=answer] blockquote p",
                                 "[data-role=question]",  "textarea[aria-label=Prompt]"};
    for (const AppTheme& app : app_themes) {
      choose("theme", app.theme);
      ASSERT_TRUE(program_->wait_page(
          "main", "(await window.__PIMVORRA__.operation('plugin:window|theme', {})) === '" +
                      std::string(app.preference) + "' && ('" + app.main_class +
                      "' === '' || document.documentElement.classList.contains('" + app.main_class +
                      "'))"))
          << app.theme;
      for (const char* look : looks) {
        choose("overlay_theme", look);
        ASSERT_TRUE(program_->wait_page(
            "overlay",
            std::string("document.documentElement.classList.contains('overlay-") + look + "')"));
        std::vector<std::uint32_t> panel;  // the frame's colour below the content, per desktop
        for (const std::uint32_t behind : {0xffffffu, 0x000000u}) {
          SCOPED_TRACE(std::string("app theme ") + app.theme + ", look " + look +
                       (behind != 0 ? ", white desktop" : ", black desktop"));
          ASSERT_TRUE(desktop.paint(behind));
          for (const char* part : parts) {
            double ratio = 0;
            EXPECT_TRUE(wait_until(
                [&] { return (ratio = element_contrast(*program_, "overlay", part)) >= 4.5; }, 2s))
                << part << ": " << ratio;
          }
          const json w = program_->windows()["overlay"];
          const auto pixel = screen_region(w.value("x", 0) + w.value("width", 0) / 2,
                                           w.value("y", 0) + w.value("height", 0) - 3, 1, 1);
          ASSERT_EQ(pixel.size(), 1u);
          panel.push_back(pixel[0]);
        }
        // Only the glass look lets the desktop show through, and only under a compositor.
        const int through = static_cast<int>(panel[0] & 0xff) - static_cast<int>(panel[1] & 0xff);
        if (std::string(look) == "transparent" && composited_screen) {
          EXPECT_GE(through, 16) << app.theme;
        } else {
          EXPECT_EQ(through, 0) << app.theme << " " << look;
        }
      }
    }
  }

  // Saves one setting as the settings view does and tells both windows.
  void choose(const char* key, const std::string& value) {
    EXPECT_EQ(program_->page("overlay",
                             "const p = window.__PIMVORRA__; const s = await p.invoke("
                             "'get_settings'); s[" +
                                 json(key).dump() + "] = " + json(value).dump() +
                                 "; await p.invoke('save_settings', {settings: s});"
                                 " await p.emit('settings:changed'); return true;"),
              true)
        << key << " " << value;
  }

  test::LoopbackLlmServer server_{Family::OpenAi};
  TempHome home_;
  std::unique_ptr<Program> program_;
};

// xfwm4 compositing: the glass look lies over the desktop. (Its see-through view piled each
// repaint's translucent colour over the last: after the light look a grey panel under white text,
// 1.5:1 for the body, the prompt field a dark bar.)
class XfceOverlayLooks : public OverlayLooks {};
TEST_F(XfceOverlayLooks, EveryLookReadsInEveryAppThemeOverALightAndADarkDesktop) {
  ASSERT_TRUE(composited()) << "no compositor runs";
  every_look_reads_in_every_app_theme(true);
}

// xfwm4 without its compositor.
class XfcePlainOverlayLooks : public OverlayLooks {};
TEST_F(XfcePlainOverlayLooks, EveryLookReadsInEveryAppThemeOverALightAndADarkDesktop) {
  ASSERT_FALSE(composited()) << "a compositor runs";
  every_look_reads_in_every_app_theme(false);
}

}  // namespace
}  // namespace pv::desktop
