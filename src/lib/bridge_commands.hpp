#pragma once
// The commands whose bodies live in the bridge itself: reaching into a running prompt (cancel, tool
// consent), the overlay-to-main-window hand-over slot, and the log folder.
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/result.hpp"
#include "lib/states.hpp"

namespace pv {

// Sets the cancel flag of every prompt running for `conversation_id`, if any, and logs it once;
// the entries stay for their prompts to remove. Always succeeds.
Result<void> cancel_prompt(CancelState& cancel, const std::string& conversation_id);

// Answers the consent request `request_id` when it is the one pending, taking it out of the slot.
// An answer for any other request (one that was replaced, timed out or stopped), with nothing
// pending, or after the requester stopped waiting, is dropped and the pending request keeps
// waiting. Always succeeds.
Result<void> respond_tool_consent(ToolConsentState& consent, std::int64_t request_id,
                                  bool approved);

// Replaces the hand-over text; nothing is parsed.
Result<void> set_expand_data(ExpandData& expand, std::string data);

// Takes the hand-over text out (a second call gives none until the next set).
Result<std::optional<std::string>> get_expand_data(ExpandData& expand);

// The log folder as text (invalid characters as U+FFFD); neither created nor checked.
// Fails with "Cannot resolve log dir: {}".
Result<std::string> get_log_path(const App& app);

}  // namespace pv
