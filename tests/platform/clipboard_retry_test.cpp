// The clipboard's retry rule, shared by every Desktop: busy attempts are retried up to six
// times with 5 ms between them; "no text" and other failures end at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_desktop.hpp"

namespace pv {
namespace {

using std::chrono::milliseconds;
using test::FakeDesktop;

struct RetryCase {
  const char* name;
  std::set<int> busy;
  int expected_tries;
  bool succeeds;
};

class ClipboardRetry : public ::testing::TestWithParam<RetryCase> {};

TEST_P(ClipboardRetry, ReadAndWriteRetryOnlyWhileBusy) {
  const auto& c = GetParam();
  for (bool reading : {true, false}) {
    FakeDesktop d;
    d.clipboard_text = "hello";
    d.busy_tries = c.busy;
    bool ok = false;
    if (reading) {
      auto r = d.read_clipboard_text();
      ok = r.has_value();
      if (ok) {
        EXPECT_EQ(*r, "hello");
      } else {
        EXPECT_EQ(r.error().kind, ClipboardErrorKind::failed);
        EXPECT_EQ(r.error().message, "clipboard busy");
      }
    } else {
      auto r = d.write_clipboard_text("new");
      ok = r.has_value();
      if (!ok) {
        EXPECT_EQ(r.error().kind, ClipboardErrorKind::failed);
      }
      EXPECT_EQ(d.clipboard_text, ok ? "new" : "hello");
    }
    EXPECT_EQ(ok, c.succeeds) << c.name << (reading ? " read" : " write");
    EXPECT_EQ(d.clipboard_tries, c.expected_tries) << c.name;
    // A pause after each failed attempt except the last.
    EXPECT_EQ(d.pauses, std::vector<milliseconds>(static_cast<std::size_t>(c.expected_tries - 1),
                                                  milliseconds(5)))
        << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipboardRetry,
    ::testing::Values(RetryCase{"free", {}, 1, true}, RetryCase{"busy once", {1}, 2, true},
                      RetryCase{"busy five times", {1, 2, 3, 4, 5}, 6, true},
                      RetryCase{"busy six times", {1, 2, 3, 4, 5, 6}, 6, false},
                      RetryCase{"busy always", {1, 2, 3, 4, 5, 6, 7, 8}, 6, false}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(ClipboardRetryKinds, NoTextAndFailuresAreNotRetried) {
  FakeDesktop empty;
  auto r = empty.read_clipboard_text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClipboardErrorKind::no_text);
  EXPECT_EQ(empty.clipboard_tries, 1);

  FakeDesktop broken;
  broken.clipboard_text = "x";
  broken.read_failure = "bad owner";
  r = broken.read_clipboard_text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClipboardErrorKind::failed);
  EXPECT_EQ(r.error().message, "bad owner");
  EXPECT_EQ(broken.clipboard_tries, 1);
  EXPECT_TRUE(broken.pauses.empty());
}

TEST(ClipboardRetryKinds, BusyAfterNoTextStillReportsNoText) {
  // A busy first attempt followed by an empty clipboard is "no text", not a failure.
  FakeDesktop d;
  d.busy_tries = {1};
  auto r = d.read_clipboard_text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClipboardErrorKind::no_text);
  EXPECT_EQ(d.clipboard_tries, 2);
}

}  // namespace
}  // namespace pv
