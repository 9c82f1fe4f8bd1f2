/*
 * Reads, writes and deletes the stored conversations and their messages. Functions that take a
 * DbState lock it themselves for all their statements; those that take a sql::Database leave
 * locking to the caller, who can then group several under one lock. A caller already holding a
 * state's lock must not call the first kind on it, because the mutex is not recursive. Writes go
 * through run_with_texts, and database messages get their db_error prefix here.
 */
#include "commands/history.hpp"

#include "framework/uuid.hpp"

namespace pv {

namespace {

// The column order is the contract with read_conversation_row, which reads by position. The times
// are texts with the year first, so sorting them as text sorts by time.
constexpr const char* kListConversations =
    "SELECT id, title, provider, model, created_at, updated_at\n"
    "             FROM conversations ORDER BY updated_at DESC";

constexpr const char* kListMessages =
    "SELECT id, conversation_id, role, content, created_at\n"
    "             FROM messages WHERE conversation_id = ?1 ORDER BY created_at ASC";

// The first column that cannot be read ends the chain with false and leaves the later fields
// untouched.
bool read_conversation_row(const sql::Statement& s, Conversation& c) {
  return s.read(0, c.id) && s.read(1, c.title) && s.read(2, c.provider) && s.read(3, c.model) &&
         s.read(4, c.created_at) && s.read(5, c.updated_at);
}

// The indexes follow the column order of kListMessages; change both together.
bool read_message_row(const sql::Statement& s, StoredMessage& m) {
  return s.read(0, m.id) && s.read(1, m.conversation_id) && s.read(2, m.role) &&
         s.read(3, m.content) && s.read(4, m.created_at);
}

// Prepares `sql`, binds the texts to ?1..?n and runs it to completion.
Result<void> run_with_texts(sql::Database& db, const std::string& sql,
                            const std::vector<const std::string*>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(db_error(stmt.error()));
  // SQLite numbers parameters from 1, so params[0] goes to ?1. The pointers must not be null and
  // must stay valid until the call returns.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto b = stmt->bind(static_cast<int>(i + 1), *params[i]); !b) {
      return fail(db_error(b.error()));
    }
  }
  // Errors leave here already prefixed, so callers pass them on as they are; another db_error
  // would double the prefix.
  if (auto r = stmt->run(); !r) return fail(db_error(r.error()));
  return {};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
void to_json(nlohmann::ordered_json& j, const Conversation& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = c.id;
  j["title"] = c.title;
  j["provider"] = c.provider;
  j["model"] = c.model;
  j["created_at"] = c.created_at;
  j["updated_at"] = c.updated_at;
}

void to_json(nlohmann::ordered_json& j, const StoredMessage& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["conversation_id"] = m.conversation_id;
  j["role"] = m.role;
  j["content"] = m.content;
  j["created_at"] = m.created_at;
}

// 3 gives "?1,?2,?3" and 0 gives an empty text. Counting starts at 1 to match the binding in
// run_with_texts.
std::string numbered_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) out.push_back(',');
    out.push_back('?');
    out += std::to_string(i);
  }
  return out;
}

Result<std::vector<Conversation>> get_conversations(DbState& state) {
  // Taken before the statement is made: locals are destroyed in reverse order, so the statement is
  // finished before the lock is released.
  auto lock = state.lock();
  auto stmt = lock.db().prepare(kListConversations);
  if (!stmt) return fail(db_error(stmt.error()));
  auto rows = sql::collect_rows<Conversation>(*stmt, read_conversation_row);
  if (!rows) return fail(db_error(rows.error()));
  return rows;
}

// An unknown conversation gives an empty list, not an error.
Result<std::vector<StoredMessage>> get_messages(DbState& state,
                                                const std::string& conversation_id) {
  auto lock = state.lock();
  auto stmt = lock.db().prepare(kListMessages);
  if (!stmt) return fail(db_error(stmt.error()));
  if (auto b = stmt->bind(1, conversation_id); !b) return fail(db_error(b.error()));
  auto rows = sql::collect_rows<StoredMessage>(*stmt, read_message_row);
  if (!rows) return fail(db_error(rows.error()));
  return rows;
}

// An id that matches no row still succeeds. updated_at is left alone, so a rename does not move
// the conversation in the list.
Result<void> rename_conversation(DbState& state, const std::string& conversation_id,
                                 const std::string& title) {
  auto lock = state.lock();
  return run_with_texts(lock.db(), "UPDATE conversations SET title = ?1 WHERE id = ?2",
                        {&title, &conversation_id});
}

// Messages go first because they reference the conversation; the second delete then needs no
// cascade. Rows in token_usage are not touched, so usage outlives its conversation.
Result<void> delete_conversation(DbState& state, const std::string& conversation_id) {
  auto lock = state.lock();
  if (auto r = run_with_texts(lock.db(), "DELETE FROM messages WHERE conversation_id = ?1",
                              {&conversation_id});
      !r) {
    return r;
  }
  return run_with_texts(lock.db(), "DELETE FROM conversations WHERE id = ?1", {&conversation_id});
}

Result<void> delete_conversations_batch(DbState& state,
                                        const std::vector<std::string>& conversation_ids) {
  if (conversation_ids.empty()) return {};
  auto lock = state.lock();
  // Only numbered placeholders go into the text; the ids themselves are bound.
  const std::string list = numbered_placeholders(conversation_ids.size());
  // Pointers into conversation_ids, in the order of the placeholders. Both deletes use the same
  // list and params, so two ids bind to "?1,?2" each time.
  std::vector<const std::string*> params;
  params.reserve(conversation_ids.size());
  for (const auto& id : conversation_ids) params.push_back(&id);
  // More ids than SQLite allows parameters makes this first prepare fail, before anything is
  // deleted.
  if (auto r = run_with_texts(
          lock.db(), "DELETE FROM messages WHERE conversation_id IN (" + list + ")", params);
      !r) {
    return r;
  }
  return run_with_texts(lock.db(), "DELETE FROM conversations WHERE id IN (" + list + ")", params);
}

Result<void> clear_all_conversations(DbState& state) {
  auto lock = state.lock();
  if (auto r = run_with_texts(lock.db(), "DELETE FROM messages", {}); !r) return r;
  return run_with_texts(lock.db(), "DELETE FROM conversations", {});
}

void emit_conversations_deleted(App& app, const std::vector<std::string>& conversation_ids,
                                bool all) {
  // Built outside the try, so a failure while filling the payload still reaches the caller.
  nlohmann::ordered_json payload;
  payload["conversation_ids"] = conversation_ids;
  payload["all"] = all;
  try {
    app.emit(kConversationsDeleted, std::move(payload));
  } catch (...) {
    // The rows are gone either way; a page that cannot be reached learns it when it reloads.
  }
}

// COUNT(*) yields one row even when nothing matches, so an absent conversation is read as 0, while
// a missing row is an error.
Result<bool> conversation_exists(sql::Database& db, const std::string& conversation_id) {
  auto stmt = db.prepare("SELECT COUNT(*) > 0 FROM conversations WHERE id = ?1");
  if (!stmt) return fail(db_error(stmt.error()));
  if (auto b = stmt->bind(1, conversation_id); !b) return fail(db_error(b.error()));
  auto row = stmt->step();
  if (!row) return fail(db_error(row.error()));
  if (!*row) return fail(db_error("Query returned no rows"));
  auto value = stmt->int64(0);
  if (!value) return fail(db_error(stmt->column_type_error(0, "Integer")));
  return *value != 0;
}

// Both timestamps come from the column defaults. An id already stored breaks the primary key and
// comes back as an error.
Result<void> insert_conversation(sql::Database& db, const std::string& conversation_id,
                                 const std::string& title, const std::string& provider,
                                 const std::string& model) {
  return run_with_texts(db,
                        "INSERT INTO conversations (id, title, provider, model) VALUES (?1, ?2, "
                        "?3, ?4)",
                        {&conversation_id, &title, &provider, &model});
}

// Gives back the new row's id, which can serve as the witness of insert_answer. The table's CHECK
// refuses any role but user, assistant or system.
Result<std::string> insert_message(sql::Database& db, const std::string& conversation_id,
                                   const std::string& role, const std::string& content) {
  std::string id = random_uuid_v4();
  auto r = run_with_texts(db,
                          "INSERT INTO messages (id, conversation_id, role, content) VALUES (?1, "
                          "?2, ?3, ?4)",
                          {&id, &conversation_id, &role, &content});
  if (!r) return fail(r.error());
  return id;
}

// Stores an answer only if what it belongs to still exists: the conversation when witness is
// empty, otherwise the message with that id in that same conversation. Test and insert are one
// statement, so no delete on another connection can fall between them. An unmet condition gives
// false, not an error.
Result<bool> insert_answer(sql::Database& db, const std::string& conversation_id,
                           const std::string& witness, const std::string& content) {
  const std::string id = random_uuid_v4();
  const std::string role = "assistant";
  auto inserted =
      witness.empty()
          ? run_with_texts(db,
                           "INSERT INTO messages (id, conversation_id, role, content) SELECT ?1, "
                           "?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM conversations WHERE id = ?2)",
                           {&id, &conversation_id, &role, &content})
          : run_with_texts(db,
                           "INSERT INTO messages (id, conversation_id, role, content) SELECT ?1, "
                           "?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM messages WHERE id = ?5 AND "
                           "conversation_id = ?2)",
                           {&id, &conversation_id, &role, &content, &witness});
  if (!inserted) return fail(inserted.error());
  // The SELECT yields one row or none, so changes() is 1 or 0. It reports the connection's latest
  // write, so it must be read before another statement writes there.
  return db.changes() == 1;
}

// Moves the conversation to the top of the updated_at order. It writes the same datetime('now')
// format as the column default, which keeps old and new values comparable.
Result<void> touch_conversation(sql::Database& db, const std::string& conversation_id) {
  return run_with_texts(db, "UPDATE conversations SET updated_at = datetime('now') WHERE id = ?1",
                        {&conversation_id});
}

}  // namespace pv
