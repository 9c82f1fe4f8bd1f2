#include "commands/chat.hpp"

#include <mutex>
#include <utility>

#include "agent/tool_paths.hpp"
#include "commands/api_keys.hpp"
#include "commands/chat_stream.hpp"
#include "commands/database.hpp"
#include "commands/history.hpp"
#include "framework/log.hpp"
#include "lib/states.hpp"
#include "providers/http_client.hpp"

namespace pv {
namespace {

constexpr std::size_t kTitleCharacters = 50;

// Step 5 of a prompt. The tool paths (the quick launch and the agent) take the prompt here when
// the tools are on for it; otherwise they leave it to the plain stream.
ToolPathOutcome take_tool_paths(PromptContext& prompt) {
  return run_tool_paths(prompt);
}

// The plain answer: the stream of the provider's protocol family, given the messages as
// received, told to the page as chat events.
Result<std::string> plain_answer(PromptContext& prompt) {
  return stream_plain_answer(prompt.app, prompt.http, prompt.provider, prompt.api_key, prompt.model,
                             prompt.messages, prompt.conversation_id, *prompt.cancel);
}

// Step 4: the conversations row when the conversation is new, then the newest user message, whose
// id it gives (empty when the list has none).
Result<std::string> record_prompt(DbState& state, const std::string& conversation_id,
                                  const std::string& provider, const std::string& model,
                                  const std::vector<ChatMessage>& messages) {
  auto lock = state.lock();
  // A failing existence query counts as "absent": the insert then reports what is wrong.
  const bool exists = conversation_exists(lock.db(), conversation_id).value_or(false);
  if (!exists) {
    auto inserted = insert_conversation(lock.db(), conversation_id, conversation_title(messages),
                                        provider, model);
    if (!inserted) return fail(inserted.error());
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    return insert_message(lock.db(), conversation_id, "user", it->content);
  }
  return std::string();
}

// A prompt's entry in CancelState for as long as the prompt runs. The finish removes it before
// storing the answer; this removes it when a step before the answer fails, since no later prompt
// would ever remove it (a second removal finds nothing).
class CancelEntry {
 public:
  CancelEntry(CancelState& state, std::string conversation_id)
      : state_(state),
        conversation_id_(std::move(conversation_id)),
        flag_(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard lock(state_.mutex);
    if (state_.closed) flag_->store(true);
    state_.flags.emplace(conversation_id_, flag_);
  }
  CancelEntry(const CancelEntry&) = delete;
  CancelEntry& operator=(const CancelEntry&) = delete;
  ~CancelEntry() {
    std::lock_guard lock(state_.mutex);
    state_.erase_flag(conversation_id_, flag_);
  }
  const CancelState::Flag& flag() const { return flag_; }

 private:
  CancelState& state_;
  std::string conversation_id_;
  CancelState::Flag flag_;
};

}  // namespace

std::string conversation_title(const std::vector<ChatMessage>& messages) {
  for (const auto& message : messages) {
    if (message.role != "user") continue;
    // Count characters by their lead bytes: the cut never falls inside a multi-byte character.
    std::size_t pos = 0;
    std::size_t characters = 0;
    const std::string& text = message.content;
    while (pos < text.size() && characters < kTitleCharacters) {
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      ++characters;
    }
    if (pos < text.size()) return text.substr(0, pos) + "...";
    return text;
  }
  return "New Chat";
}

Result<void> finish_prompt(PromptContext& prompt, const Result<std::string>& answer) {
  {
    std::lock_guard lock(prompt.cancel_state.mutex);
    prompt.cancel_state.erase_flag(prompt.conversation_id, prompt.cancel);
  }
  if (!answer) return fail(answer.error());
  if (answer->empty()) return {};
  auto lock = prompt.db.lock();
  auto inserted = insert_answer(lock.db(), prompt.conversation_id, prompt.user_message_id, *answer);
  if (!inserted) return fail(inserted.error());
  if (!*inserted) {
    log::info("pimvorra_lib::commands::chat",
              "The answer for conversation {} was not stored: the conversation was deleted",
              prompt.conversation_id);
    return fail(kAnswerOfDeletedConversation);
  }
  return touch_conversation(lock.db(), prompt.conversation_id);
}

Result<void> send_prompt(App& app, DbState& state, HttpClient& http, CancelState& cancel_state,
                         const std::string& provider, const std::string& model,
                         const std::vector<ChatMessage>& messages,
                         const std::string& conversation_id) {
  // 1. This prompt's own cancel flag, beside those of any other prompt of the conversation.
  CancelEntry entry(cancel_state, conversation_id);
  const auto& cancel = entry.flag();

  // 2. and 3. Provider and key; nothing has been written yet.
  auto info = resolve_provider(app, provider);
  if (!info) return fail("Unknown provider: " + provider);
  std::string api_key;
  if (info->requires_key) {
    auto loaded = load_api_key(app, provider);
    if (!loaded) return fail(loaded.error());
    api_key = std::move(*loaded);
  }

  // 4. The conversation and the user's message stay whatever happens to the answer.
  auto recorded = record_prompt(state, conversation_id, provider, model, messages);
  if (!recorded) return fail(recorded.error());

  PromptContext prompt{
      app,      state,           http,   cancel_state,        *info, api_key, model,
      messages, conversation_id, cancel, std::move(*recorded)};

  // 5. The tool paths first; 6. otherwise the plain stream.
  ToolPathOutcome outcome = take_tool_paths(prompt);
  switch (outcome.kind) {
    case ToolPathOutcome::Kind::Finished:
      return {};
    case ToolPathOutcome::Kind::Answered:
      return finish_prompt(prompt, outcome.answer);
    case ToolPathOutcome::Kind::NotTaken:
      break;
  }
  // 7. The finish.
  return finish_prompt(prompt, plain_answer(prompt));
}

}  // namespace pv
