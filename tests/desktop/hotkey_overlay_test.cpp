// The hotkey on a real X server and the GLib main loop: keys typed with xdotool toggle a real
// GTK window through the program's handler, "overlay:hotkey-show" is sent before the window is
// shown, and change_hotkey moves the toggle to the new combination (a refused one keeps the old).
// Run inside scripts/desktop-session (openbox there leaves Alt+Space free).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop_harness.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "lib/hotkey_commands.hpp"
#include "platform/linux/gtk/hotkey_x11.hpp"
#include "support/scripted_window.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

// How long a key press that must change nothing is watched.
constexpr std::chrono::milliseconds kNoChange{1200};

// Runs xdotool with `args` while the main loop keeps turning (the grab's events need it).
void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  desktop::spin_main_loop_until([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A GTK window behind the Window interface, journaling each call.
class GtkTestWindow final : public Window {
 public:
  GtkTestWindow(std::shared_ptr<test::Journal> journal) : journal_(std::move(journal)) {
    widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(widget_), "hotkey test overlay");
    gtk_window_set_default_size(GTK_WINDOW(widget_), 400, 72);
  }
  ~GtkTestWindow() override { gtk_widget_destroy(widget_); }
  bool mapped() const { return gtk_widget_get_mapped(widget_); }

  const std::string& label() const override { return label_; }
  Result<void> show() override {
    journal_->add("show");
    gtk_widget_show(widget_);
    return {};
  }
  Result<void> hide() override {
    journal_->add("hide");
    gtk_widget_hide(widget_);
    return {};
  }
  Result<void> set_focus() override {
    journal_->add("set_focus");
    gtk_window_present(GTK_WINDOW(widget_));
    return {};
  }
  Result<bool> is_visible() override { return static_cast<bool>(gtk_widget_get_visible(widget_)); }
  Result<void> center() override { return {}; }
  Result<void> set_size(double, double) override { return {}; }
  Result<double> scale_factor() override { return 1.0; }
  Result<PhysicalSize> inner_size() override { return PhysicalSize{}; }
  Result<void> set_background_color(Rgba) override { return {}; }
  Result<void> set_backdrop(bool, Rgba) override { return {}; }
  void on_window_event(EventHandler) override {}

 private:
  std::string label_ = "overlay";
  std::shared_ptr<test::Journal> journal_;
  GtkWidget* widget_ = nullptr;
};

class HotkeyOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop::have_display()) GTEST_SKIP() << "no X display";
    gtk_init(nullptr, nullptr);
    AppConfig config;
    config.data_dir = dir.path();
    config.log_dir = dir.path() / "logs";
    config.events = std::make_shared<test::JournalSink>(journal);
    config.workers = 1;
    config.blocking_workers = 1;
    app = std::make_unique<App>(std::move(config));
    overlay = std::make_shared<GtkTestWindow>(journal);
    windows->windows_["overlay"] = overlay;
    app->set_windows(windows);
    auto shortcuts = gtk::make_global_shortcuts();
    ASSERT_TRUE(shortcuts) << shortcuts.error();
    (*shortcuts)->set_handler([this](const Shortcut& s, ShortcutState st) {
      on_global_shortcut(*app, s, st);
    });
    app->set_shortcuts(*shortcuts);
  }
  void TearDown() override {
    if (app) app->set_shortcuts(nullptr);
  }

  // Presses `keys` and waits until the window is mapped or unmapped as asked.
  bool press_and_wait(const char* keys, bool expect_mapped,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    xdotool({"key", keys});
    return desktop::spin_main_loop_until([&] { return overlay->mapped() == expect_mapped; }, limit);
  }

  struct Windows : WindowManager {
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
    std::shared_ptr<Window> window(std::string_view label) override {
      auto it = windows_.find(label);
      return it == windows_.end() ? nullptr : it->second;
    }
  };

  test::TempDir dir;
  std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  std::shared_ptr<GtkTestWindow> overlay;
  std::unique_ptr<App> app;
};

TEST_F(HotkeyOverlay, AltSpaceTogglesTheOverlayAndTellsThePageFirst) {
  ASSERT_TRUE(app->shortcuts()->register_shortcut("Alt+Space"));
  ASSERT_TRUE(press_and_wait("alt+space", true));
  EXPECT_EQ(journal->take(),
            (std::vector<std::string>{"emit overlay:hotkey-show null", "show", "set_focus"}));

  ASSERT_TRUE(press_and_wait("alt+space", false));
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"hide"}));

  // Held past the repeat delay: one toggle only.
  xdotool({"keydown", "alt+space", "sleep", "0.8", "keyup", "space", "keyup", "alt"});
  desktop::spin_main_loop_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(overlay->mapped());
  EXPECT_EQ(journal->take(),
            (std::vector<std::string>{"emit overlay:hotkey-show null", "show", "set_focus"}));
  ASSERT_TRUE(press_and_wait("alt+space", false));
}

TEST_F(HotkeyOverlay, ChangeHotkeyMovesTheToggle) {
  ASSERT_TRUE(app->shortcuts()->register_shortcut("Alt+Space"));
  ASSERT_TRUE(change_hotkey(*app, "Ctrl+Shift+K"));

  EXPECT_FALSE(press_and_wait("alt+space", true, kNoChange)) << "the old hotkey is released";
  ASSERT_TRUE(press_and_wait("ctrl+shift+k", true));
  ASSERT_TRUE(press_and_wait("ctrl+shift+k", false));

  // A refused text leaves the working hotkey in force.
  auto refused = change_hotkey(*app, "Ctrl+NoSuchKey");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid hotkey 'Ctrl+NoSuchKey': unknown key name 'NoSuchKey'");
  ASSERT_TRUE(press_and_wait("ctrl+shift+k", true));
  ASSERT_TRUE(press_and_wait("ctrl+shift+k", false));
  EXPECT_FALSE(press_and_wait("alt+space", true, kNoChange));
}

}  // namespace
}  // namespace pv
