#pragma once
// Conversation history: the page's list, read, rename and delete commands, and the row writes of
// the prompt pipeline.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/database.hpp"
#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

// One row of `conversations`.
struct Conversation {
  std::string id;
  std::string title;
  std::string provider;
  std::string model;
  std::string created_at;
  std::string updated_at;
};

// One row of `messages`.
struct StoredMessage {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string content;
  std::string created_at;
};

// JSON objects with the fields in record order (`ordered_json j = record;` or a vector of them).
void to_json(nlohmann::ordered_json& j, const Conversation& c);
void to_json(nlohmann::ordered_json& j, const StoredMessage& m);

// Commands. Each takes the DbState lock for its whole run and fails with "DB error: {}".
// Lists leave out rows whose columns cannot be read; a failure while stepping fails the command.
Result<std::vector<Conversation>> get_conversations(DbState& state);  // updated_at descending
Result<std::vector<StoredMessage>> get_messages(
    DbState& state,
    const std::string& conversation_id);  // oldest first
Result<void> rename_conversation(DbState& state, const std::string& conversation_id,
                                 const std::string& title);
Result<void> delete_conversation(DbState& state, const std::string& conversation_id);
// An empty list succeeds without touching the database.
Result<void> delete_conversations_batch(DbState& state,
                                        const std::vector<std::string>& conversation_ids);
Result<void> clear_all_conversations(DbState& state);

// After a deletion has succeeded: "conversations:deleted" to every page, {"conversation_ids":
// [...], "all": false}, or {"conversation_ids": [], "all": true} when every conversation went. A
// window that still shows one of them keeps it on screen, and its next prompt starts a new
// conversation instead of sending the deleted messages and re-creating the row under its old id.
inline constexpr std::string_view kConversationsDeleted = "conversations:deleted";
void emit_conversations_deleted(App& app, const std::vector<std::string>& conversation_ids,
                                bool all);

// "?1,?2,...,?n" (empty for 0).
std::string numbered_placeholders(std::size_t n);

// Row writes of the prompt pipeline. The caller holds the DbState lock across each group of
// statements and passes the locked connection (`auto lock = state.lock(); ... lock.db()`).
// Errors are "DB error: {}".

// "SELECT COUNT(*) > 0 FROM conversations WHERE id = ?1".
Result<bool> conversation_exists(sql::Database& db, const std::string& conversation_id);
// Inserts the conversations row; the time stamps take their defaults.
Result<void> insert_conversation(sql::Database& db, const std::string& conversation_id,
                                 const std::string& title, const std::string& provider,
                                 const std::string& model);
// Inserts a messages row with a new random id, which it returns.
Result<std::string> insert_message(sql::Database& db, const std::string& conversation_id,
                                   const std::string& role, const std::string& content);
// Inserts a prompt's answer as the assistant's message, but only into the conversation the prompt
// was recorded in. A conversation deleted while its answer streamed may have been made again under
// the same id by another prompt since (the page makes the ids), so its existence proves nothing:
// `witness` is the id of the user message the prompt stored (message ids are random and never
// reused, and deleting a conversation deletes its messages); empty when the prompt stored none,
// and then only the conversation's row is looked for. The test and the insert are one statement.
// Gives false, having stored nothing, when the conversation is gone.
Result<bool> insert_answer(sql::Database& db, const std::string& conversation_id,
                           const std::string& witness, const std::string& content);
// What a prompt answers when its conversation was deleted before the answer could be stored.
inline constexpr const char* kAnswerOfDeletedConversation =
    "This conversation was deleted while the answer was streaming; the answer was not saved.";
// Sets updated_at to datetime('now'); an id that matches no row is no failure.
Result<void> touch_conversation(sql::Database& db, const std::string& conversation_id);

}  // namespace pv
