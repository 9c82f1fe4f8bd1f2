// A window's geometry as asked of the window manager: which configure notices answer a request,
// which are left over from before it, and which are the window manager's own choice.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gtk/asked_geometry.hpp"

namespace pv::gtk {
namespace {

struct Step {
  bool ask;  // a request, else a configure notice
  IntPair value;
};

struct Case {
  const char* name;
  IntPair current;  // what the window showed before the first request
  std::vector<Step> steps;
  std::optional<IntPair> outstanding;
};

Step ask(int a, int b) {
  return {true, {a, b}};
}
Step notice(int a, int b) {
  return {false, {a, b}};
}

TEST(AskedGeometry, NoticesAnswerTheRequestsTheyShow) {
  const Case cases[] = {
      {"a resize not granted yet", {720, 72}, {ask(900, 72)}, IntPair{900, 72}},
      {"a notice of the old size answers nothing",
       {720, 72},
       {ask(900, 72), notice(720, 72)},
       IntPair{900, 72}},
      {"the notice of the size asked for", {720, 72}, {ask(900, 72), notice(900, 72)}, {}},
      {"requests answered one after another",
       {720, 72},
       {ask(720, 100), ask(720, 130), ask(720, 160), notice(720, 100)},
       IntPair{720, 160}},
      {"the last of them answered",
       {720, 72},
       {ask(720, 100), ask(720, 130), notice(720, 130)},
       {}},
      {"a size that grows and shrinks back",
       {720, 72},
       {ask(720, 200), ask(720, 72), notice(720, 200)},
       IntPair{720, 72}},
      {"the window manager's own choice ends the requests",
       {720, 72},
       {ask(900, 72), notice(880, 72)},
       {}},
      {"a move by the user after the window got there",
       {100, 100},
       {ask(610, 504), notice(610, 504), notice(640, 520)},
       {}},
      {"a request after the user's move is outstanding again",
       {100, 100},
       {ask(610, 504), notice(640, 520), ask(600, 500), notice(640, 520)},
       IntPair{600, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AskedGeometry geometry;
    for (const auto& step : c.steps) {
      if (step.ask)
        geometry.asked(step.value, c.current);
      else
        geometry.shown(step.value);
    }
    EXPECT_EQ(geometry.outstanding(), c.outstanding);
  }
}

}  // namespace
}  // namespace pv::gtk
