// The window commands (lib/window_commands) and the windows' native rules (lib/app_windows)
// against a recording window: the looks and their step order, the overlay's sizing, the preview
// flag, showing, and the focus and close rules.
#include "lib/window_commands.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "framework/store.hpp"
#include "lib/app_windows.hpp"
#include "support/recording_window.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using test::RecordingWindow;
using Windows = test::RecordingWindows;

// Gives each test a fresh App on its own temporary folder, with recording windows registered as
// "main" and "overlay". Tests script a window through fields such as failing, scale and visible,
// run a command, then compare the calls it logged. The fixture holds its own pointers to both
// windows, so they stay readable after a test empties the map.
class WindowCommandsTest : public ::testing::Test {
 protected:
  WindowCommandsTest() {
    AppConfig config;
    config.data_dir = dir_.path();
    app_ = std::make_unique<App>(config);
    windows_ = std::make_shared<Windows>();
    main_ = windows_->map["main"] = std::make_shared<RecordingWindow>("main");
    overlay_ = windows_->map["overlay"] = std::make_shared<RecordingWindow>("overlay");
    // The App shares this one Windows object, so a test that clears the map changes what the
    // commands find.
    app_->set_windows(windows_);
  }
  // Replaces the whole app_settings value. It takes any JSON, not just an object, so that
  // malformed settings can be stored too.
  void store_settings(nlohmann::json settings) {
    (*app_->store("settings.json"))->set("app_settings", std::move(settings));
  }
  // Declared before app_ because members are destroyed in reverse order: the folder must outlast
  // the App that works in it.
  test::TempDir dir_;
  std::unique_ptr<App> app_;
  std::shared_ptr<Windows> windows_;
  std::shared_ptr<RecordingWindow> main_, overlay_;
};

TEST_F(WindowCommandsTest, ThemesPickTheirLookAndStepOrder) {
  // Themes match by exact spelling: "Light" and "LIGHT" get the same look as "dark", as do the
  // empty and unknown names. The order of steps differs too: "transparent" clears the background
  // before turning the backdrop on, while the others turn the backdrop off before painting an
  // opaque colour.
  struct Case {
    const char* theme;
    std::vector<std::string> calls;
  } cases[] = {
      {"transparent", {"background 0,0,0,0", "backdrop on"}},
      {"light", {"backdrop off", "background 245,245,247,255"}},
      {"dark", {"backdrop off", "background 10,10,10,255"}},
      {"Light", {"backdrop off", "background 10,10,10,255"}},
      {"LIGHT", {"backdrop off", "background 10,10,10,255"}},
      {"", {"backdrop off", "background 10,10,10,255"}},
      {"glass", {"backdrop off", "background 10,10,10,255"}},
      {"system", {"backdrop off", "background 10,10,10,255"}},
  };
  for (const auto& c : cases) {
    // The same window serves all cases, so calls left from the last one would break the exact
    // comparison.
    main_->calls.clear();
    ASSERT_TRUE(set_app_effect(*app_, c.theme));
    EXPECT_EQ(main_->calls, c.calls) << c.theme;
  }
  EXPECT_TRUE(overlay_->calls.empty());
}

TEST_F(WindowCommandsTest, FailedLookStepsAreDroppedAndTheNextStillRuns) {
  // A failing step is still logged, so "backdrop off" appears below although it failed, and the
  // command as a whole reports success.
  overlay_->failing = {"backdrop"};
  EXPECT_TRUE(set_overlay_effect(*app_, "light"));
  EXPECT_EQ(overlay_->calls,
            (std::vector<std::string>{"backdrop off", "background 245,245,247,255"}));
}

TEST_F(WindowCommandsTest, MissingWindowsRejectOrAreIgnoredAsEachCommandSays) {
  windows_->map.clear();
  EXPECT_EQ(set_app_effect(*app_, "dark").error(), "main window not found");
  EXPECT_EQ(set_overlay_effect(*app_, "dark").error(), "overlay window not found");
  EXPECT_EQ(resize_overlay(*app_, 640, false).error(), "overlay window not found");
  PreviewMode preview;
  EXPECT_TRUE(show_overlay_preview(*app_, preview));
  EXPECT_TRUE(preview.active.load()) << "the flag is set before the window is looked up";
  // These two report nothing to check; the test is that they return normally with no window to act
  // on.
  show_main_window(*app_);
  overlay_ready(*app_);
}

TEST_F(WindowCommandsTest, ResizeKeepsTheLogicalHeightAndCentresOnlyWhenAsked) {
  // The inner size is in physical pixels: 108 / 1.5 gives the logical height 72 that set_size must
  // receive, while the width comes straight from the argument.
  overlay_->scale = 1.5;
  overlay_->inner = {960, 108};
  ASSERT_TRUE(resize_overlay(*app_, 640, false));
  EXPECT_EQ(overlay_->calls, (std::vector<std::string>{"set_size 640 72"}));
  overlay_->calls.clear();
  ASSERT_TRUE(resize_overlay(*app_, 300, true));
  EXPECT_EQ(overlay_->calls, (std::vector<std::string>{"set_size 300 72", "center"}));
}

TEST_F(WindowCommandsTest, ResizeStopsAtTheFirstFailingStep) {
  // Centring is asked for here, yet no "center" may follow the failed set_size.
  overlay_->failing = {"set_size"};
  EXPECT_EQ(resize_overlay(*app_, 640, true).error(), "set_size failed");
  EXPECT_EQ(overlay_->calls, (std::vector<std::string>{"set_size 640 72"}));
  // Assigning replaces the set, so set_size would work again; the error now comes from reading the
  // scale, which the height calculation needs.
  overlay_->failing = {"scale_factor"};
  EXPECT_EQ(resize_overlay(*app_, 640, true).error(), "no scale");
}

TEST_F(WindowCommandsTest, PreviewShowsWithoutFocusAndKeepsTheFlagOnFailure) {
  PreviewMode preview;
  ASSERT_TRUE(show_overlay_preview(*app_, preview));
  EXPECT_EQ(overlay_->calls, (std::vector<std::string>{"show"}));
  end_overlay_preview(preview);
  EXPECT_FALSE(preview.active.load());
  EXPECT_EQ(overlay_->calls.size(), 1u) << "ending a preview neither shows nor hides";

  overlay_->failing = {"show"};
  // The end call above cleared the flag, so finding it true afterwards shows that this failed
  // attempt set it and did not roll it back.
  EXPECT_EQ(show_overlay_preview(*app_, preview).error(), "show failed");
  EXPECT_TRUE(preview.active.load());
}

TEST_F(WindowCommandsTest, ShowingFocusesEvenWhenShowFails) {
  main_->failing = {"show"};
  show_main_window(*app_);
  EXPECT_EQ(main_->calls, (std::vector<std::string>{"show", "set_focus"}));
  overlay_ready(*app_);
  EXPECT_EQ(overlay_->calls, (std::vector<std::string>{"show", "set_focus"}));
}

TEST_F(WindowCommandsTest, OverlayHidesOnFocusLossUnlessPinnedOrPreviewed) {
  auto preview = std::make_shared<PreviewMode>();
  install_overlay_window_handler(*app_, overlay_, preview);
  ASSERT_EQ(overlay_->handlers.size(), 1u);
  // Shows the overlay again before each loss of focus, so the result reflects this event alone and
  // not an earlier hide.
  auto lose_focus = [&] {
    overlay_->visible = true;
    overlay_->handlers[0]({WindowEvent::Kind::Focused, false, {}});
    return overlay_->visible;
  };
  struct Case {
    nlohmann::json pinned;  // null: no member at all
    // Only the JSON boolean true pins the overlay; the string "true" and the number 1 do not
    // count.
    bool stays;
  } cases[] = {{true, true}, {false, false}, {"true", false}, {1, false}, {nullptr, false}};
  for (const auto& c : cases) {
    nlohmann::json settings = {{"theme", "dark"}};
    if (!c.pinned.is_null()) settings["overlay_pinned"] = c.pinned;
    // The handler was installed once, before any of these settings existed, so it has to read them
    // anew at each loss of focus.
    store_settings(settings);
    EXPECT_EQ(lose_focus(), c.stays) << c.pinned.dump();
  }
  store_settings("not an object");
  EXPECT_FALSE(lose_focus());

  // The settings stored last do not pin the overlay, so only the preview flag can keep it up here.
  preview->active = true;
  EXPECT_TRUE(lose_focus());
  preview->active = false;
  overlay_->visible = true;
  overlay_->handlers[0]({WindowEvent::Kind::Focused, true, {}});
  EXPECT_TRUE(overlay_->visible) << "gaining the focus does nothing";
}

// A preview from the main window's settings shows the overlay without the focus, so no loss of
// focus hides it: it goes at the user's next click or key in the main window, unless it was up
// before the preview (the overlay's own drag), is pinned, or has taken the focus since.
TEST_F(WindowCommandsTest, AnOverlayAPreviewBroughtUpGoesAtTheNextActionInTheMainWindow) {
  // Both handlers and the preview commands must share this one object: a preview begun by a
  // command is dismissed by the main window's handler, or released from that when the overlay
  // gains the focus.
  auto preview = std::make_shared<PreviewMode>();
  install_main_window_handler(*app_, main_, preview);
  install_overlay_window_handler(*app_, overlay_, preview);
  // In "pSrE|pr" the preview begins while the button is down, so the release belongs to the press
  // that began it and must not hide the overlay; the next "pr" does. In "Sprk|Epr" the input
  // before E falls within the running preview and is ignored.
  struct Case {
    const char* name;
    bool up_before;
    bool pinned;
    // S begin a preview, E end it, p/r a button press/release and k a key in the main window,
    // f the overlay gains the focus; "|" marks where the overlay must still be up.
    const char* steps;
    bool up_after;
  } cases[] = {
      {"a click after a theme preview", false, false, "prSE|pr", false},
      {"a key after it", false, false, "SE|k", false},
      {"the slider's own press keeps it, the next click ends it", false, false, "pSrE|pr", false},
      {"actions while the preview runs wait for its end", false, false, "Sprk|Epr", false},
      {"a second theme click re-shows it", false, false, "SE|prSE", true},
      {"up before the preview", true, false, "pSrE|prk", true},
      {"pinned", false, true, "SE|prk", true},
      {"the overlay took the focus", false, false, "SEf|prk", true},
  };
  const auto event = [](WindowEvent::Kind kind, bool focused = false) {
    WindowEvent e;
    e.kind = kind;
    e.focused = focused;
    return e;
  };
  for (const auto& c : cases) {
    store_settings({{"overlay_pinned", c.pinned}});
    // The preview object outlives each case, so all of its state is reset, or a pending dismissal
    // or remembered press could leak into the next one.
    preview->active = false;
    preview->dismiss_at_main_input = false;
    preview->begun_at_press.reset();
    // Set directly rather than by a command, so the preview finds the overlay already up or not
    // when it begins.
    overlay_->visible = c.up_before;
    for (const char* step = c.steps; *step != 0; ++step) {
      switch (*step) {
        case 'S':
          ASSERT_TRUE(show_overlay_preview(*app_, *preview));
          break;
        case 'E':
          end_overlay_preview(*preview);
          break;
        case 'p':
          main_->handlers[0](event(WindowEvent::Kind::ButtonPressed));
          break;
        case 'r':
          main_->handlers[0](event(WindowEvent::Kind::ButtonReleased));
          break;
        case 'k':
          main_->handlers[0](event(WindowEvent::Kind::KeyPressed));
          break;
        case 'f':
          overlay_->handlers[0](event(WindowEvent::Kind::Focused, true));
          break;
        case '|':
          EXPECT_TRUE(overlay_->visible) << c.name << " at " << step - c.steps;
          break;
      }
    }
    EXPECT_EQ(overlay_->visible, c.up_after) << c.name;
  }
  // The last case left the overlay unpinned and its preview ended, so neither is what keeps it
  // visible here.
  overlay_->visible = true;
  overlay_->handlers[0](event(WindowEvent::Kind::KeyPressed));
  EXPECT_TRUE(overlay_->visible) << "input in the overlay is no loss of focus";
}

TEST_F(WindowCommandsTest, CloseRequestsHideInsteadOfClosing) {
  install_main_window_handler(*app_, main_, std::make_shared<PreviewMode>());
  install_overlay_window_handler(*app_, overlay_, std::make_shared<PreviewMode>());
  for (auto* window : {main_.get(), overlay_.get()}) {
    window->visible = true;
    bool prevented = false;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    // Records that the handler vetoed the close; hiding alone would not be enough, so both are
    // checked for each window.
    event.prevent_close = [&] { prevented = true; };
    window->handlers[0](event);
    EXPECT_TRUE(prevented) << window->label();
    EXPECT_FALSE(window->visible) << window->label();
  }
  // The main window ignores focus changes.
  main_->visible = true;
  main_->handlers[0]({WindowEvent::Kind::Focused, false, {}});
  EXPECT_TRUE(main_->visible);
}

}  // namespace
}  // namespace pv
