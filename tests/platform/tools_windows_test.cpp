// The active-window and paste tools end to end on a real X11 desktop: our own window in front
// is looked past, a named window receives the paste, and the user's clipboard text comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tools/clipboard.hpp"
#include "agent/tools/system.hpp"
#include "tools_desktop.hpp"

namespace pv {
namespace {

using test::eventually;
using test::TestWindow;

class ToolsDesktopWindows : public test::ToolsDesktopTest {};

TEST_F(ToolsDesktopWindows, ActiveWindowLooksPastOurOwnWindow) {
  TestWindow editor("pv tools editor", "PvEditor");
  TestWindow overlay("PimVorra overlay", "PimVorra");
  ASSERT_TRUE(editor.mapped() && overlay.mapped());
  make_own(overlay);
  ASSERT_TRUE(activate(editor));
  ASSERT_TRUE(activate(overlay));

  auto active = nlohmann::json::parse(get_active_window_body(*desktop));
  EXPECT_EQ(active["title"], "pv tools editor");
  EXPECT_EQ(active["pid"], getpid());
  EXPECT_EQ(active["process"], "test_platform");

  // A foreign window in front is reported itself.
  ASSERT_TRUE(activate(editor));
  active = nlohmann::json::parse(get_active_window_body(*desktop));
  EXPECT_EQ(active["title"], "pv tools editor");
}

TEST_F(ToolsDesktopWindows, OurWindowAloneIsReportedAsOurs) {
  TestWindow overlay("PimVorra alone", "PimVorra");
  ASSERT_TRUE(overlay.mapped());
  make_own(overlay);
  ASSERT_TRUE(activate(overlay));
  const auto active = nlohmann::json::parse(get_active_window_body(*desktop));
  // Nothing foreign and titled lies below it: the tool reports our own window.
  EXPECT_EQ(active["title"], "PimVorra alone");
  EXPECT_EQ(active["process"], std::string(platform_info::kOwnExecutable));
}

TEST_F(ToolsDesktopWindows, PasteIntoTheWindowBehindOurOwn) {
  TestWindow target("pv paste behind", "PvBehind");
  TestWindow overlay("PimVorra overlay", "PimVorra");
  ASSERT_TRUE(target.mapped() && overlay.mapped());
  make_own(overlay);
  ASSERT_TRUE(activate(target));
  ASSERT_TRUE(activate(overlay));
  ASSERT_TRUE(desktop->write_clipboard_text("the user's own text"));

  const ToolOutcome outcome = paste_to_window_body(*desktop, "pasted ✓ text", std::nullopt);
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_EQ(outcome.text, "Pasted 13 characters into \"pv paste behind\".");
  EXPECT_TRUE(eventually([&] { return target.pasted() == "pasted ✓ text"; })) << target.pasted();
  EXPECT_EQ(overlay.pasted(), "");
  EXPECT_EQ(desktop->foreground_window(), target.id());
  // The user's clipboard text is back, as other programs see it.
  EXPECT_EQ(xclip_out(), "the user's own text");
}

TEST_F(ToolsDesktopWindows, PasteIntoAWindowNamedByTheModel) {
  TestWindow wanted("notes.txt - Pv Writer", "PvWriter");
  TestWindow other("pv something else", "PvOther");
  ASSERT_TRUE(wanted.mapped() && other.mapped());
  ASSERT_TRUE(activate(other));
  xclip_in("held by another program");

  const ToolOutcome outcome = paste_to_window_body(*desktop, "to the writer", "the pv writer app");
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_EQ(outcome.text, "Pasted 13 characters into \"notes.txt - Pv Writer\".");
  EXPECT_TRUE(eventually([&] { return wanted.pasted() == "to the writer"; })) << wanted.pasted();
  EXPECT_EQ(other.pasted(), "");
  EXPECT_EQ(xclip_out(), "held by another program");
}

TEST_F(ToolsDesktopWindows, MinimisedNamedWindowIsRestoredForThePaste) {
  TestWindow wanted("pv minimised target", "PvMinimised");
  ASSERT_TRUE(wanted.mapped());
  wanted.iconify();
  ASSERT_TRUE(eventually([&] { return desktop->is_minimised(wanted.id()); }));

  const ToolOutcome outcome = paste_to_window_body(*desktop, "back again", "minimised target");
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_TRUE(eventually([&] { return wanted.pasted() == "back again"; })) << wanted.pasted();
  EXPECT_FALSE(desktop->is_minimised(wanted.id()));
}

TEST_F(ToolsDesktopWindows, NoWindowOfThatName) {
  TestWindow w("pv plain window", "PvPlain");
  ASSERT_TRUE(w.mapped());
  const ToolOutcome outcome = paste_to_window_body(*desktop, "x", "no such program here");
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "No window matching 'no such program here' found. Is the app open?");
  EXPECT_EQ(w.pasted(), "");
}

}  // namespace
}  // namespace pv
