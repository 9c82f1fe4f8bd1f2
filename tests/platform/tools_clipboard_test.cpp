// The clipboard tools against the real X11 CLIPBOARD, with xclip as the other program.
#include <gtest/gtest.h>

#include "agent/tools/clipboard.hpp"
#include "tools_desktop.hpp"

namespace pv {
namespace {

// Passes text both ways between the clipboard tools and xclip on one desktop, so each direction is
// checked against a separate program. Expected results are the tools' exact messages, with lengths
// counted in characters.
class ToolsDesktopClipboard : public test::ToolsDesktopTest {};

TEST_F(ToolsDesktopClipboard, WrittenTextIsWhatOtherProgramsPaste) {
  const ToolOutcome outcome = write_clipboard_body(*desktop, "héllo wörld ✓");
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  // 13 counts characters: the same text is 17 bytes in UTF-8, as é and ö take two each and ✓
  // three.
  EXPECT_EQ(outcome.text, "Copied 13 characters to clipboard.");
  EXPECT_EQ(xclip_out(), "héllo wörld ✓");
  // Reading back our own selection goes through the same path.
  EXPECT_EQ(read_clipboard_body(*desktop).text, "héllo wörld ✓");
}

TEST_F(ToolsDesktopClipboard, ReadsWhatAnotherProgramCopied) {
  xclip_in("copied elsewhere — ünïcode");
  // xclip_in serves its text for one request only, so the outcome is kept for both checks instead
  // of reading again.
  const ToolOutcome outcome = read_clipboard_body(*desktop);
  EXPECT_FALSE(outcome.is_error) << outcome.text;
  EXPECT_EQ(outcome.text, "copied elsewhere — ünïcode");
}

TEST_F(ToolsDesktopClipboard, LongTextFromAnotherProgramIsCut) {
  // 2000 + 3 = 2003 characters but 2006 bytes, so a byte count would show in the total.
  const std::string text = std::string(2000, 'a') + "ééé";
  xclip_in(text);
  EXPECT_EQ(read_clipboard_body(*desktop).text,
            std::string(2000, 'a') + "\n\n[Truncated \u2014 2003 total characters]");
}

TEST_F(ToolsDesktopClipboard, EmptyTextRoundTrips) {
  EXPECT_EQ(write_clipboard_body(*desktop, "").text, "Copied 0 characters to clipboard.");
  EXPECT_EQ(xclip_out(), "");
  EXPECT_EQ(read_clipboard_body(*desktop).text, "Clipboard is empty.");
}

}  // namespace
}  // namespace pv
