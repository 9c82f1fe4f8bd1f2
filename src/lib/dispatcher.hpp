#pragma once
// The command dispatcher: one table from command name to argument readers and body, used by the
// GTK program and the headless App alike.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();  // the page's argument object
  bool bytes_payload = false;                      // the call carried raw bytes, not JSON
  // Called exactly once with the encoded result or the rejection text. The channel behind it
  // delivers answers on the same ordered queue as events.
  std::function<void(Result<nlohmann::ordered_json>)> respond;
};

// Returns false when the name is not one of the program's commands (the caller then rejects it with
// "Command {} not found"); otherwise the invocation has been answered, or its task started.
// Synchronous commands run inline on the caller's thread (the event loop) and are answered before
// this returns, except those that change a key-value store: they make their change inline and are
// answered from the store's writer once the file holds it (or refused it). The ones that wait on
// the network move the invocation into a runtime task. The dispatcher takes no lock and keeps no
// state.
bool invoke_handler(App& app, Invocation invocation);

// The caller's rejection of a name the dispatcher did not handle: "Command {} not found".
std::string command_not_found_text(std::string_view command);

// The page's command names, one per row of the dispatcher's table and in its order. Matching is
// exact byte equality (case matters, nothing trimmed).
std::span<const std::string_view> all_command_names();

}  // namespace pv
