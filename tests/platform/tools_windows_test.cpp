// The active-window and paste tools end to end on a real X11 desktop: our own window in front
// is looked past, a named window receives the paste, and the user's clipboard text comes back.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/tools/clipboard.hpp"
#include "agent/tools/system.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/x_clipboard_manager.hpp"
#include "tools_desktop.hpp"

namespace pv {
namespace {

using test::eventually;
using test::TestWindow;

// Drives get_active_window_body, find_paste_target and paste_to_window_body against live windows,
// then checks both the outcome they return and what the windows and xclip really received. A test
// first sets up the stacking order with activate, since the window in front and the one below it
// decide the default target, and puts known text on the clipboard before a paste whose restore it
// checks. TestWindow stands for a foreign program and records the text and keys that reach it;
// own_window supplies one the tools treat as ours. Effects that arrive through the X server are
// polled with eventually, because a tool can return before the target has handled its events.
class ToolsDesktopWindows : public test::ToolsDesktopTest {};

// The real desktop, with a step of the test's own run when the tool waits: the moment between
// bringing the target up and the keystroke, when another window can take the focus.
class PausingDesktop : public Desktop {
 public:
  // Keeps only a reference to the real desktop, so that desktop has to outlive this object.
  PausingDesktop(Desktop& real, std::function<void(std::chrono::milliseconds)> on_pause)
      : real_(real), on_pause_(std::move(on_pause)) {}
  // Every call except pause is passed on unchanged, so the tool acts on the same windows and
  // clipboard that the test inspects directly.
  WindowHandle foreground_window() override { return real_.foreground_window(); }
  WindowHandle top_window() override { return real_.top_window(); }
  WindowHandle window_below(WindowHandle w) override { return real_.window_below(w); }
  bool is_visible(WindowHandle w) override { return real_.is_visible(w); }
  bool is_minimised(WindowHandle w) override { return real_.is_minimised(w); }
  std::string window_class(WindowHandle w) override { return real_.window_class(w); }
  std::string window_title(WindowHandle w) override { return real_.window_title(w); }
  ProcessId window_process_id(WindowHandle w) override { return real_.window_process_id(w); }
  std::optional<std::string> process_image_path(ProcessId pid) override {
    return real_.process_image_path(pid);
  }
  bool restore_window(WindowHandle w) override { return real_.restore_window(w); }
  bool hide_window(WindowHandle w) override { return real_.hide_window(w); }
  bool show_window(WindowHandle w) override { return real_.show_window(w); }
  bool bring_to_top(WindowHandle w) override { return real_.bring_to_top(w); }
  bool set_foreground(WindowHandle w) override { return real_.set_foreground(w); }
  PasteKeys send_paste(WindowHandle w, std::string_view text) override {
    return real_.send_paste(w, text);
  }
  ClipboardBackend& clipboard() override { return real_.clipboard(); }
  Result<std::vector<MonitorInfo>> monitors() override { return real_.monitors(); }
  Result<RgbaImage> capture_monitor(const MonitorInfo& m) override {
    return real_.capture_monitor(m);
  }
  Result<void> spawn_detached(const std::vector<std::string>& argv) override {
    return real_.spawn_detached(argv);
  }
  Result<ProcessOutput> run_process(const std::vector<std::string>& argv) override {
    return real_.run_process(argv);
  }
  bool has_program(const std::string& name) override { return real_.has_program(name); }
  Result<void> start_by_name(const std::string& name) override { return real_.start_by_name(name); }
  std::vector<std::filesystem::path> shortcut_roots() override { return real_.shortcut_roots(); }
  Result<void> open_shortcut(const std::filesystem::path& p) override {
    return real_.open_shortcut(p);
  }
  std::optional<FoundApp> find_start_app(const std::string& name) override {
    return real_.find_start_app(name);
  }
  Result<void> open_start_app(const std::string& id) override { return real_.open_start_app(id); }
  // The real wait runs first and the test's step after it, on the same thread. The tool goes on
  // only when the step has returned, so whatever the step changes is in place before the tool's
  // next look at the desktop.
  void pause(std::chrono::milliseconds duration) override {
    real_.pause(duration);
    on_pause_(duration);
  }

 private:
  Desktop& real_;
  std::function<void(std::chrono::milliseconds)> on_pause_;
};

TEST_F(ToolsDesktopWindows, ActiveWindowLooksPastOurOwnWindow) {
  TestWindow editor("pv tools editor", "PvEditor");
  ASSERT_TRUE(editor.mapped());
  const WindowHandle overlay = own_window("PimVorra overlay");
  ASSERT_NE(overlay, kNoWindow);
  // The order matters: the editor is raised first and the overlay second, which leaves the overlay
  // in front with the editor below it.
  ASSERT_TRUE(activate(editor));
  ASSERT_TRUE(activate(overlay));

  auto active = nlohmann::json::parse(get_active_window_body(*desktop));
  EXPECT_EQ(active["title"], "pv tools editor");
  // The editor window is created by the test itself, so the process reported is this test binary,
  // not the overlay's.
  EXPECT_EQ(active["pid"], getpid());
  EXPECT_EQ(active["process"], "test_platform");

  // A foreign window in front is reported itself.
  ASSERT_TRUE(activate(editor));
  active = nlohmann::json::parse(get_active_window_body(*desktop));
  EXPECT_EQ(active["title"], "pv tools editor");
}

TEST_F(ToolsDesktopWindows, OurWindowAloneIsReportedAsOurs) {
  const WindowHandle overlay = own_window("PimVorra alone");
  ASSERT_NE(overlay, kNoWindow);
  ASSERT_TRUE(activate(overlay));
  const auto active = nlohmann::json::parse(get_active_window_body(*desktop));
  // Nothing foreign and titled lies below it: the tool reports our own window.
  EXPECT_EQ(active["title"], "PimVorra alone");
  // The overlay goes by our own executable's name, whereas a TestWindow is reported as
  // test_platform; that difference lets one count as ours and the other as foreign.
  EXPECT_EQ(active["process"], std::string(platform_info::kOwnExecutable));
}

TEST_F(ToolsDesktopWindows, PasteIntoTheWindowBehindOurOwn) {
  TestWindow target("pv paste behind", "PvBehind");
  ASSERT_TRUE(target.mapped());
  const WindowHandle overlay = own_window("PimVorra overlay");
  ASSERT_NE(overlay, kNoWindow);
  ASSERT_TRUE(activate(target));
  ASSERT_TRUE(activate(overlay));
  // Here the text to be restored was written through our own desktop object; other tests have
  // xclip hold it instead.
  ASSERT_TRUE(desktop->write_clipboard_text("the user's own text"));

  // With no name given, the target is the window behind ours. The count in the reply is of
  // characters, not bytes: "pasted ✓ text" is 13 characters but 15 bytes in UTF-8, as the check
  // mark takes three.
  const ToolOutcome outcome = paste_to_window_body(*desktop, "pasted ✓ text", std::nullopt);
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_EQ(outcome.text, "Pasted 13 characters into \"pv paste behind\".");
  EXPECT_TRUE(eventually([&] { return target.pasted() == "pasted ✓ text"; })) << target.pasted();
  // The target stays in front after the paste; the overlay is not raised again.
  EXPECT_EQ(desktop->foreground_window(), target.id());
  // The user's clipboard text is back, as other programs see it.
  EXPECT_EQ(xclip_out(), "the user's own text");
}

TEST_F(ToolsDesktopWindows, PasteIntoAWindowNamedByTheModel) {
  TestWindow wanted("notes.txt - Pv Writer", "PvWriter");
  TestWindow other("pv something else", "PvOther");
  ASSERT_TRUE(wanted.mapped() && other.mapped());
  // The other window is in front, so a paste that ignored the name would land there and fail the
  // check that it received nothing.
  ASSERT_TRUE(activate(other));
  xclip_in("held by another program");

  // The name is looser than the title: "pv writer" differs from it in case, and "the" and "app" do
  // not occur in it at all.
  const ToolOutcome outcome = paste_to_window_body(*desktop, "to the writer", "the pv writer app");
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_EQ(outcome.text, "Pasted 13 characters into \"notes.txt - Pv Writer\".");
  EXPECT_TRUE(eventually([&] { return wanted.pasted() == "to the writer"; })) << wanted.pasted();
  EXPECT_EQ(other.pasted(), "");
  EXPECT_EQ(xclip_out(), "held by another program");
}

// A model asked for "the editor" sends that: the window whose program the menu files as a text
// editor (its entry found by the window's process, which is this test's) is the one meant, and
// the box names it so.
TEST_F(ToolsDesktopWindows, ANamedTargetIsFoundByTheKindOfProgramItIs) {
  test::TempDir data;
  std::filesystem::create_directories(data / "applications");
  // The stream is a temporary, so the entry is flushed and closed at the end of this statement,
  // before any lookup reads it. Exec holds the path of the running test binary, which ties the
  // entry to the windows this process opens.
  std::ofstream(data / "applications/org.example.PvNotes.desktop")
      << "[Desktop Entry]\nType=Application\nName=Pv Notes\nGenericName=Text Editor\n"
         "Exec=\""
      << std::filesystem::read_symlink("/proc/self/exe").string()
      << "\" %U\nStartupWMClass=PvNotes\nCategories=Utility;TextEditor;\n";
  // Both variables are set before the first lookup. The second names a directory that is never
  // created, so the machine's installed applications cannot supply another text editor.
  test::ScopedEnv data_home("XDG_DATA_HOME", data.path().c_str());
  test::ScopedEnv data_dirs("XDG_DATA_DIRS", (data / "none").c_str());
  TestWindow notes("scratch.txt", "PvNotes");
  ASSERT_TRUE(notes.mapped());
  // Another program's window in front.
  ASSERT_NE(start({"xterm", "-title", "pv other window", "-e", "sleep", "120"}), 0);
  const WindowHandle other = window_titled("pv other window");
  ASSERT_NE(other, kNoWindow);
  ASSERT_TRUE(activate(other));

  // Neither the title "scratch.txt" nor the class PvNotes contains "text editor"; the match comes
  // from the menu entry, whose Name appears in brackets. The 1 is just the character count handed
  // to the preview.
  EXPECT_EQ(paste_preview_line(1, find_paste_target(*desktop, "text editor")),
            "Paste 1 chars into the window \"scratch.txt\" (Pv Notes)");
  const ToolOutcome outcome = paste_to_window_body(*desktop, "to the editor", "editor");
  EXPECT_EQ(outcome.text, "Pasted 13 characters into \"scratch.txt\".");
  EXPECT_TRUE(eventually([&] { return notes.pasted() == "to the editor"; })) << notes.pasted();
}

TEST_F(ToolsDesktopWindows, MinimisedNamedWindowIsRestoredForThePaste) {
  TestWindow wanted("pv minimised target", "PvMinimised");
  ASSERT_TRUE(wanted.mapped());
  wanted.iconify();
  // Iconifying is a request to the window manager, so the paste waits until the desktop reports
  // the window as minimised; otherwise the restore might not be exercised.
  ASSERT_TRUE(eventually([&] { return desktop->is_minimised(wanted.id()); }));

  const ToolOutcome outcome = paste_to_window_body(*desktop, "back again", "minimised target");
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_TRUE(eventually([&] { return wanted.pasted() == "back again"; })) << wanted.pasted();
  EXPECT_FALSE(desktop->is_minimised(wanted.id()));
}

TEST_F(ToolsDesktopWindows, NoWindowOfThatName) {
  TestWindow w("pv plain window", "PvPlain");
  ASSERT_TRUE(w.mapped());
  // An unmatched name is an error and does not fall back to another window, though one is open.
  const ToolOutcome outcome = paste_to_window_body(*desktop, "x", "no such program here");
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "No window matching 'no such program here' found. Is the app open?");
  EXPECT_EQ(w.pasted(), "");
}

TEST_F(ToolsDesktopWindows, AWindowThatIsGoneIsNoTarget) {
  // Held by pointer so that the window can be destroyed in the middle of the test.
  auto closing = std::make_unique<TestWindow>("pv closing window", "PvClosing");
  ASSERT_TRUE(closing->mapped());
  ASSERT_TRUE(activate(*closing));
  closing.reset();
  // The window manager may go on naming the destroyed window as the active one.
  EXPECT_EQ(get_active_window_body(*desktop),
            R"({"error":"No foreground window","process":"","title":""})");
  const ToolOutcome outcome = paste_to_window_body(*desktop, "to nobody", std::nullopt);
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "No target window found. Is there an app open behind PimVorra?");
}

TEST_F(ToolsDesktopWindows, AWindowWithoutItsProcessIdIsFoundByItsProgram) {
  // Plain Xlib and Tk windows carry no _NET_WM_PID; the X server still knows their process.
  TestWindow w("pv untitled canvas", "PvCanvas");
  ASSERT_TRUE(w.mapped());
  w.set_wm_pid(std::nullopt);
  // The name occurs in neither the title nor the class, which leaves the program's name as the
  // only thing to match.
  const ToolOutcome outcome = paste_to_window_body(*desktop, "by program", "test_platform");
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_EQ(outcome.text, "Pasted 10 characters into \"pv untitled canvas\".");
  EXPECT_TRUE(eventually([&] { return w.pasted() == "by program"; })) << w.pasted();
  ASSERT_TRUE(activate(w));
  const auto active = nlohmann::json::parse(get_active_window_body(*desktop));
  EXPECT_EQ(active["pid"], getpid());
  EXPECT_EQ(active["process"], "test_platform");
}

TEST_F(ToolsDesktopWindows, PasteReachesATerminal) {
  // A real xterm running a shell that writes the line it reads to a file.
  const auto file = tmp / "line";
  // With sh -c, the argument after the script becomes $0, so the shell writes to the file without
  // its path being quoted into the script.
  ASSERT_NE(start({"xterm", "-title", "pv terminal", "-e", "sh", "-c",
                   "read line; printf %s \"$line\" > \"$0\"", file.string()}),
            0);
  ASSERT_NE(window_titled("pv terminal"), kNoWindow);
  xclip_in("the user's own text");

  const ToolOutcome outcome =
      paste_to_window_body(*desktop, "echo pasted into a terminal\n", "pv terminal");
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  // The 27 visible characters and the final newline make 28. That newline matters: it ends the
  // line the shell's read is waiting for.
  EXPECT_EQ(outcome.text, "Pasted 28 characters into \"pv terminal\".");
  // Until the shell has written, the file is missing or empty, getline fails and the poll tries
  // again.
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(file);
    std::string line;
    return std::getline(in, line) && line == "echo pasted into a terminal";
  })) << "the terminal read nothing";
  EXPECT_EQ(xclip_out(), "the user's own text");
}

TEST_F(ToolsDesktopWindows, PasteGoesOnlyToTheWindowThatWasChosen) {
  enum class Then { closes, loses_the_focus };
  // Each round builds new windows, so nothing the bystander received in the first can show up in
  // the second.
  for (const Then then : {Then::closes, Then::loses_the_focus}) {
    SCOPED_TRACE(then == Then::closes ? "the target closes" : "the target loses the focus");
    TestWindow bystander("Bystander Notes", "PvBystander");
    auto victim = std::make_unique<TestWindow>("Victim", "PvVictim");
    ASSERT_TRUE(bystander.mapped() && victim->mapped());
    // The bystander is active before the paste, so it is there to take the focus when the victim
    // closes.
    ASSERT_TRUE(activate(bystander));
    xclip_in("the user's own text");

    // Taken now because victim is null once the closing case has reset it.
    const WindowHandle victim_id = victim->id();
    bool acted = false;
    PausingDesktop pausing(*desktop, [&](std::chrono::milliseconds) {
      // At the first wait the target has been brought up; then the focus moves to the bystander.
      if (acted) return;
      // Only the first wait moves the focus; later ones must leave the desktop alone, and the
      // victim may no longer exist.
      acted = true;
      EXPECT_TRUE(eventually([&] { return desktop->foreground_window() == victim_id; }));
      if (then == Then::closes)
        victim.reset();
      else
        desktop->set_foreground(bystander.id());
      // The step returns only once the bystander really has the focus, so the tool cannot check
      // too early and still find the victim in front.
      EXPECT_TRUE(eventually([&] { return desktop->foreground_window() == bystander.id(); }));
    });
    const ToolOutcome outcome = paste_to_window_body(pausing, "secret text", "Victim");
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text,
              "The window \"Victim\" is no longer in the foreground; nothing was pasted.");
    EXPECT_EQ(xclip_out(), "the user's own text");

    // A paste of our own into the bystander comes after anything sent to it before.
    ASSERT_TRUE(desktop->write_clipboard_text("marker"));
    ASSERT_EQ(desktop->send_paste(bystander.id(), "marker"), PasteKeys::sent);
    // Searching for the marker rather than comparing lets the wait end even if stray text came
    // first. "secret textmarker" would stop the wait here and then fail the exact comparison
    // below.
    EXPECT_TRUE(eventually([&] { return bystander.pasted().find("marker") != std::string::npos; }));
    EXPECT_EQ(bystander.pasted(), "marker");
    // A single ctrl+v is the marker's own; a keystroke leaked by the refused paste would make two,
    // even if it had carried no text.
    EXPECT_EQ(bystander.keys(), std::vector<std::string>{"ctrl+v"});
  }
}

TEST_F(ToolsDesktopWindows, TheUsersTextPutBackGoesToTheClipboardManager) {
  // The manager has to be running before the paste, because the test is about the save made when
  // the old text is put back.
  test::TestClipboardManager manager;
  ASSERT_TRUE(manager.running());
  TestWindow target("pv paste for the manager", "PvManaged");
  ASSERT_TRUE(target.mapped());
  ASSERT_TRUE(activate(target));
  // Another program owns this text at first. After the paste it is our process that puts it up
  // again, so it would end with us if no manager had saved it.
  xclip_in("the user's own text");

  const ToolOutcome outcome = paste_to_window_body(*desktop, "pasted text", std::nullopt);
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_TRUE(eventually([&] { return target.pasted() == "pasted text"; }));
  // Saved as soon as it is back, so it outlives the program even if the program is killed.
  EXPECT_TRUE(eventually([&] { return manager.saved_text() == "the user's own text"; }))
      << "the manager holds '" << manager.saved_text() << "'";
}

}  // namespace
}  // namespace pv
