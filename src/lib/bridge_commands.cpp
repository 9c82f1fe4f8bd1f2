/*
 * Works on shared state under that state's own mutex: it raises cancel flags, answers a pending
 * consent and hands a stored text over once. A cancel or consent answer that matches nothing still
 * succeeds.
 */
#include "lib/bridge_commands.hpp"

#include <mutex>

#include "framework/log.hpp"
#include "framework/utf8.hpp"
#include "lib/answer.hpp"

namespace pv {

Result<void> cancel_prompt(CancelState& cancel, const std::string& conversation_id) {
  std::lock_guard lock(cancel.mutex);
  // Several entries may share one conversation id, and each flag present is raised.
  auto [first, last] = cancel.flags.equal_range(conversation_id);
  bool cancelled = false;
  for (auto it = first; it != last; ++it) {
    if (!it->second) continue;
    it->second->store(true);
    cancelled = true;
  }
  if (cancelled) {
    log::info("pimvorra_lib::commands::chat", "Cancelled prompt for conversation {}",
              conversation_id);
  }
  return {};
}

Result<void> respond_tool_consent(ToolConsentState& consent, std::int64_t request_id,
                                  bool approved) {
  std::lock_guard lock(consent.mutex);
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
  if (!consent.pending || request_id < 0 ||
      consent.pending->id != static_cast<std::uint64_t>(request_id))
    return {};
  std::optional<PendingConsent> pending = std::move(consent.pending);
  consent.pending.reset();
  pending->sender.send(approved);
  return {};
}

Result<void> set_expand_data(ExpandData& expand, std::string data) {
  std::lock_guard lock(expand.mutex);
  expand.text = std::move(data);
  return {};
}

Result<std::optional<std::string>> get_expand_data(ExpandData& expand) {
  std::lock_guard lock(expand.mutex);
  std::optional<std::string> text = std::move(expand.text);
  // A moved-from optional still holds a value, so without the reset a second read would return a
  // leftover text instead of none.
  expand.text.reset();
  return text;
}

Result<std::string> get_log_path(const App& app) {
  auto dir = app.log_dir();
  if (!dir) return fail("Cannot resolve log dir: " + dir.error());
  return utf8::to_valid(dir->string());
}

}  // namespace pv
