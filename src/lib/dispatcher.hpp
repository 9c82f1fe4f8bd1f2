#pragma once
// The command dispatcher: one table from command name to argument readers and body, used by the
// GTK program and the headless App alike.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the page's argument object
  bool bytes_payload = false;                       // the call carried raw bytes, not JSON
  // Called exactly once with the encoded result or the rejection text. The channel behind it
  // delivers answers on the same ordered queue as events.
  std::function<void(Result<nlohmann::ordered_json>)> respond;
};

// Returns false when the name is not one of the program's commands (the caller then rejects it with
// "Command {} not found"); otherwise the invocation has been answered, or its task started.
bool invoke_handler(App& app, Invocation invocation);

}  // namespace pv
