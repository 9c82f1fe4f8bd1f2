#pragma once
// The prompt pipeline: the body of the asynchronous command `send_prompt`.
//
// One prompt: register its own cancel flag for the conversation in CancelState; resolve the
// provider and load its key when it needs one; record the conversation (when new) and the newest
// user message; answer through the tool paths (quick launch, agent) or, without tools, a plain
// stream of the provider's family; then remove its cancel flag and store a non-empty answer as the
// assistant message. The answer reaches the page as chat events while it streams; the command
// resolves with nothing, or rejects with an error text.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "commands/chat_events.hpp"
#include "commands/provider_catalogue.hpp"
#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

class DbState;
class HttpClient;
struct CancelState;

Result<void> send_prompt(App& app, DbState& state, HttpClient& http, CancelState& cancel_state,
                         const std::string& provider, const std::string& model,
                         const std::vector<ChatMessage>& messages,
                         const std::string& conversation_id);

// A prompt that has been registered, resolved and recorded, as the frame hands it to the path
// that answers it. Everything is borrowed for the length of the prompt.
struct PromptContext {
  App& app;
  DbState& db;
  HttpClient& http;
  CancelState& cancel_state;
  const ProviderInfo& provider;
  const std::string& api_key;  // empty when the provider needs none
  const std::string& model;
  const std::vector<ChatMessage>& messages;  // exactly as the page sent them
  const std::string& conversation_id;
  std::shared_ptr<std::atomic<bool>> cancel;  // also registered in cancel_state
  // The id of the user message this prompt stored (empty when the list had none): the answer is
  // stored only while that row exists, that is while the conversation is the one it was recorded
  // in (`insert_answer`).
  std::string user_message_id;
};

// What the tool paths made of a prompt. The tool paths are reached from one place in chat.cpp
// (`take_tool_paths`), after the prompt is recorded. The quick launch's own finish removes the
// cancel entry while holding CancelState and takes DbState inside it (the program's only nesting
// of the two; nothing takes them the other way round), stores its answer and ignores a failing
// write; the agent hands its answer back for `finish_prompt`.
struct ToolPathOutcome {
  enum class Kind {
    NotTaken,  // tools off for this prompt: the plain stream answers
    Finished,  // the quick launch answered and did its own finish (cancel entry, assistant row)
    Answered,  // the agent answered: the common finish stores the text or rejects with the error
  };
  Kind kind = Kind::NotTaken;
  Result<std::string> answer = std::string();

  static ToolPathOutcome not_taken() { return {}; }
  static ToolPathOutcome finished() { return {Kind::Finished, std::string()}; }
  static ToolPathOutcome answered(Result<std::string> answer) {
    return {Kind::Answered, std::move(answer)};
  }
};

// The title of a new conversation: the first user message's first 50 characters and "..." when
// it is longer, the whole of it otherwise, "New Chat" without any user message.
std::string conversation_title(const std::vector<ChatMessage>& messages);

// The finish shared by the plain stream and the agent: remove the prompt's cancel entry, then
// pass an error on, store nothing for an empty answer, or insert the assistant row and refresh
// the conversation's updated_at ("DB error: {}"). A conversation deleted while the prompt ran
// stores nothing and fails with kAnswerOfDeletedConversation.
Result<void> finish_prompt(PromptContext& prompt, const Result<std::string>& answer);

}  // namespace pv
