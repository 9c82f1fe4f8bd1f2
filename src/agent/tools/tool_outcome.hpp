#pragma once
// What a tool body hands back: a text for the model and whether it reports a failure.
#include <string>
#include <utility>

namespace pv {

struct ToolOutcome {
  std::string text;
  bool is_error = false;

  static ToolOutcome ok(std::string text) { return ToolOutcome{std::move(text), false}; }
  static ToolOutcome error(std::string text) { return ToolOutcome{std::move(text), true}; }
};

}  // namespace pv
