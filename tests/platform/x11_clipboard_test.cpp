// The clipboard against another X client (xclip) under a private desktop session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/x11/x11_desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8_cases.hpp"
#include "support/x_clipboard_manager.hpp"
#include "x11_desktop_test.hpp"
#include "x_test_window.hpp"

extern char** environ;

namespace pv {
namespace {

using test::eventually;

// xclip holding the clipboard with the bytes of a file, as one type, until it is ended.
class XclipOwner {
 public:
  XclipOwner(const std::filesystem::path& file, const std::string& type) {
    std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard",
                                     "-t",    type,     "-i",         file.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "xclip", &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~XclipOwner() { end(); }
  void end() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

class X11ClipboardTest : public test::X11DesktopTest {
 protected:
  std::filesystem::path file_with(const std::string& bytes) {
    auto path = dir / ("clip" + std::to_string(++files));
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Reads once xclip has taken the clipboard (until then the read finds our old text or none).
  ClipboardResult<std::string> read_from(XclipOwner& owner, const std::string& not_this) {
    EXPECT_TRUE(owner.started());
    ClipboardResult<std::string> r;
    eventually([&] {
      r = desktop->read_clipboard_text();
      return (r && *r != not_this) ||
             (!r && r.error().message != "the clipboard is empty" && r.error().message != "x");
    });
    return r;
  }

  std::string xclip_output() {
    auto out = desktop->run_process({"xclip", "-selection", "clipboard", "-o"});
    EXPECT_TRUE(out) << out.error();
    return out ? out->standard_output : std::string();
  }

  test::TempDir dir;
  int files = 0;
};

TEST_F(X11ClipboardTest, WrittenTextIsServedToOtherPrograms) {
  const std::string texts[] = {"héllo wörld ✓", "", std::string(3'000'000, 'x') + "end"};
  for (const auto& text : texts) {
    ASSERT_TRUE(desktop->write_clipboard_text(text));
    EXPECT_EQ(xclip_output(), text) << "text of " << text.size() << " bytes";
    // Reading while we own the clipboard gives the same text back, the empty one included.
    auto back = desktop->read_clipboard_text();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
  }
}

TEST_F(X11ClipboardTest, ReadsWhatAnotherProgramHolds) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string type;
    std::string expected;
  };
  const Case cases[] = {
      {"utf-8", "Grüße ✓ 日本", "UTF8_STRING", "Grüße ✓ 日本"},
      {"invalid utf-8",
       "a\xFF"
       "b\xC3",
       "UTF8_STRING",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"latin-1 only", "caf\xE9", "STRING", "café"},
      {"large (incremental transfer)", std::string(2'500'000, 'y'), "UTF8_STRING",
       std::string(2'500'000, 'y')},
  };
  std::string previous = "x";
  ASSERT_TRUE(desktop->write_clipboard_text(previous));
  for (const auto& c : cases) {
    XclipOwner owner(file_with(c.bytes), c.type);
    auto r = read_from(owner, previous);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->size(), c.expected.size()) << c.what;
    EXPECT_EQ(*r, c.expected) << c.what;
    previous = *r;
  }
}

// Text another program holds is decoded as every other reader decodes it.
TEST_F(X11ClipboardTest, InvalidUtf8IsDecodedLikeEveryOtherText) {
  std::string previous = "x";
  ASSERT_TRUE(desktop->write_clipboard_text(previous));
  int index = 0;
  for (const auto& c : test::utf8_cases()) {
    SCOPED_TRACE(c.what);
    // A distinct prefix per case, so each read can wait for its own owner.
    const std::string prefix = std::to_string(++index) + ":";
    XclipOwner owner(file_with(prefix + c.bytes), "UTF8_STRING");
    auto r = read_from(owner, previous);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, prefix + c.decoded);
    previous = *r;
  }
}

// Owners that offer their text under one target only, each of the text targets in turn.
TEST_F(X11ClipboardTest, ReadsEveryTextTarget) {
  struct Case {
    std::string type;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"UTF8_STRING", "Grüße ✓", "Grüße ✓"},
      {"text/plain;charset=utf-8", "naïve ✓", "naïve ✓"},
      {"TEXT", "très ✓", "très ✓"},
      {"TEXT", "caf\xE9", "café"},  // no encoding named, and not UTF-8: Latin-1
      {"STRING", "d\xE9j\xE0", "déjà"},
      {"text/plain", "plain old text", "plain old text"},
  };
  std::string previous = "x";
  ASSERT_TRUE(desktop->write_clipboard_text(previous));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + ": " + c.expected);
    XclipOwner owner(file_with(c.bytes), c.type);
    auto r = read_from(owner, previous);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected);
    previous = *r;
  }
}

TEST_F(X11ClipboardTest, WrittenTextOutlivesUsWhereAClipboardManagerRuns) {
  const std::string text = "kept after the end ✓";
  {
    // No manager and nothing that takes the text back: it ends with the writer.
    auto writer = X11Desktop::open();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_clipboard_text("gone with us"));
    EXPECT_EQ((*writer)->hand_over_clipboard(), x11::X11Clipboard::HandOver::no_manager);
  }
  ASSERT_TRUE(eventually([&] {
    auto r = desktop->read_clipboard_text();
    return !r && r.error().kind == ClipboardErrorKind::no_text;
  }));

  struct Case {
    const char* what;
    bool manager_first;  // else it starts after the write: only the end can hand the text over
  };
  for (const Case c : {Case{"manager running at the write", true},
                       Case{"manager started after the write", false}}) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<test::TestClipboardManager> manager;
    if (c.manager_first) manager = std::make_unique<test::TestClipboardManager>();
    auto writer = X11Desktop::open();
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write_clipboard_text(text));
    if (!manager) manager = std::make_unique<test::TestClipboardManager>();
    ASSERT_TRUE(manager->running());
    writer->reset();  // the end of the program
    ASSERT_TRUE(eventually([&] { return manager->owns_clipboard(); }))
        << "saved '" << manager->saved_text() << "'";
    EXPECT_EQ(xclip_output(), text);
    EXPECT_EQ(manager->saved_targets(),
              (std::vector<std::string>{"STRING", "TEXT", "UTF8_STRING", "text/plain",
                                        "text/plain;charset=utf-8"}));
  }
}

// KDE's and GNOME's clipboards run no manager: they copy each text as it is put up and put it
// back once the clipboard is left without an owner, so the end hands the text to them.
TEST_F(X11ClipboardTest, WithoutAManagerTheDesktopsOwnClipboardTakesTheTextBack) {
  const std::string text = "kept by the desktop ✓";
  test::TestClipboardManager keeper(nullptr, test::TestClipboardManager::Kind::keeper);
  ASSERT_TRUE(keeper.running());
  auto writer = X11Desktop::open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_clipboard_text(text));
  ASSERT_TRUE(eventually([&] { return keeper.saved_text() == text; }));
  EXPECT_EQ((*writer)->hand_over_clipboard(), x11::X11Clipboard::HandOver::kept);
  writer->reset();
  EXPECT_TRUE(keeper.owns_clipboard());
  EXPECT_EQ(xclip_output(), text);
}

TEST_F(X11ClipboardTest, NoTextIsToldApartFromFailures) {
  ASSERT_TRUE(desktop->write_clipboard_text("x"));
  {
    // Only a picture on the clipboard.
    XclipOwner owner(file_with(std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
    auto r = read_from(owner, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClipboardErrorKind::no_text) << r.error().message;
    owner.end();
  }
  // Nobody holds the clipboard once its owner has gone.
  ASSERT_TRUE(eventually([&] {
    auto r = desktop->read_clipboard_text();
    return !r && r.error().kind == ClipboardErrorKind::no_text &&
           r.error().message == "the clipboard is empty";
  }));
}

TEST_F(X11ClipboardTest, ABackendCanBeSwappedIn) {
  struct Fixed : ClipboardBackend {
    ClipboardResult<std::string> try_read_text() override { return std::string("from gtk"); }
    ClipboardResult<void> try_write_text(std::string_view) override { return {}; }
  };
  desktop->set_clipboard_backend(std::make_shared<Fixed>());
  EXPECT_EQ(desktop->read_clipboard_text().value_or(""), "from gtk");
  desktop->set_clipboard_backend(nullptr);
  ASSERT_TRUE(desktop->write_clipboard_text("own again"));
  EXPECT_EQ(desktop->read_clipboard_text().value_or(""), "own again");
}

}  // namespace
}  // namespace pv
