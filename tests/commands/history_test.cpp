/*
 * Runs the conversation and message commands on a real SQLite database: listing, renaming, the
 * three ways of deleting, and the lower-level writes that take an open connection. Rows are
 * planted with raw SQL through the fixture, the commands work on the same DbState, and results are
 * read back through the commands or scalar(). A test that holds the state's lock calls only
 * functions taking the connection, and otherwise lets the lock go first. Throughout, token usage
 * has to outlive the conversation it belongs to.
 */
#include "commands/history.hpp"

#include <regex>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/db_fixture.hpp"
#include "commands/usage.hpp"

namespace pv {
namespace {

using test::DbFixture;

class HistoryTest : public DbFixture {
 protected:
  // Three conversations with distinct activity times: b newest, then a, then c.
  void seed() {
    // The values rely on the tables' column order. Conversation c is the newest by creation but
    // the oldest by activity, so sorting by the wrong column would show. The messages of a go in
    // backwards, so insertion order cannot pass for time order. Conversations come before messages
    // because foreign keys are enforced.
    exec(R"sql(
      INSERT INTO conversations VALUES ('a', 'Alpha', 'openai', 'gpt-4o', '2025-01-01 10:00:00',
                                        '2025-02-01 10:00:00');
      INSERT INTO conversations VALUES ('b', 'Beta', 'anthropic', 'claude', '2025-01-02 10:00:00',
                                        '2025-03-01 10:00:00');
      INSERT INTO conversations VALUES ('c', 'Gamma', 'google', 'gemini', '2025-01-03 10:00:00',
                                        '2025-01-05 10:00:00');
      INSERT INTO messages VALUES ('a2', 'a', 'assistant', 'second', '2025-01-01 10:00:02');
      INSERT INTO messages VALUES ('a1', 'a', 'user', 'first', '2025-01-01 10:00:01');
      INSERT INTO messages VALUES ('a0', 'a', 'system', 'rules', '2025-01-01 10:00:00');
      INSERT INTO messages VALUES ('b1', 'b', 'user', 'other', '2025-01-02 10:00:00');
      INSERT INTO messages VALUES ('c1', 'c', 'user', 'third', '2025-01-03 10:00:00');
      INSERT INTO token_usage VALUES ('u1', 'a', 'openai', 'gpt-4o', 5, 7, '2025-01-01 10:00:02');
    )sql");
  }

  // Keeps the order the command returned. A failed query is recorded with EXPECT, since ASSERT can
  // only return from a void function, and then yields an empty list.
  std::vector<std::string> conversation_ids() {
    std::vector<std::string> ids;
    auto list = get_conversations(*state);
    EXPECT_TRUE(list) << list.error();
    if (list)
      for (const auto& c : *list) ids.push_back(c.id);
    return ids;
  }

  std::vector<std::string> message_ids(const std::string& conversation) {
    std::vector<std::string> ids;
    auto list = get_messages(*state, conversation);
    EXPECT_TRUE(list) << list.error();
    if (list)
      for (const auto& m : *list) ids.push_back(m.id);
    return ids;
  }
};

using Ids = std::vector<std::string>;

TEST_F(HistoryTest, EmptyDatabaseGivesEmptyLists) {
  EXPECT_EQ(conversation_ids(), Ids{});
  EXPECT_EQ(message_ids("anything"), Ids{});
}

TEST_F(HistoryTest, ListsInActivityOrderWithRecordFieldsInOrder) {
  seed();
  EXPECT_EQ(conversation_ids(), (Ids{"b", "a", "c"}));
  auto list = get_conversations(*state);
  ASSERT_TRUE(list);
  // ordered_json keeps members in the order they were added, whereas plain json would sort them by
  // name, so the text comparison also pins the field order. Index 1 is "a", after the more recent
  // "b".
  nlohmann::ordered_json j = *list;
  EXPECT_EQ(j[1].dump(),
            R"({"id":"a","title":"Alpha","provider":"openai","model":"gpt-4o",)"
            R"("created_at":"2025-01-01 10:00:00","updated_at":"2025-02-01 10:00:00"})");
}

TEST_F(HistoryTest, MessagesOfOneConversationOldestFirstWithEveryRole) {
  seed();
  EXPECT_EQ(message_ids("a"), (Ids{"a0", "a1", "a2"}));
  EXPECT_EQ(message_ids("b"), (Ids{"b1"}));
  // An unknown conversation reads as an empty list, not as an error.
  EXPECT_EQ(message_ids("none"), Ids{});
  auto list = get_messages(*state, "a");
  ASSERT_TRUE(list);
  nlohmann::ordered_json j = (*list)[1];
  EXPECT_EQ(j.dump(), R"({"id":"a1","conversation_id":"a","role":"user","content":"first",)"
                      R"("created_at":"2025-01-01 10:00:01"})");
}

TEST_F(HistoryTest, RenameChangesOnlyTheTitle) {
  seed();
  ASSERT_TRUE(rename_conversation(*state, "c", ""));
  // Joining both columns checks two things at once: nothing before the bar means the empty title
  // was stored, and the time after it is still the one from seed().
  EXPECT_EQ(scalar("SELECT title || '|' || updated_at FROM conversations WHERE id = 'c'"),
            "|2025-01-05 10:00:00");
  EXPECT_EQ(conversation_ids(), (Ids{"b", "a", "c"}));  // keeps its place
  // Renaming an unknown id succeeds and changes no row.
  ASSERT_TRUE(rename_conversation(*state, "missing", "x"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM conversations WHERE title = 'x'"), "0");
  // Quotes and SQL in a title are stored as text.
  const std::string sneaky = "x'); DROP TABLE messages; --";
  ASSERT_TRUE(rename_conversation(*state, "a", sneaky));
  EXPECT_EQ(scalar("SELECT title FROM conversations WHERE id = 'a'"), sneaky);
  // Reading three messages proves that the table named in the title is still there.
  EXPECT_EQ(message_ids("a").size(), 3u);
}

TEST_F(HistoryTest, DeleteOneRemovesItsMessagesAndKeepsItsUsage) {
  seed();
  ASSERT_TRUE(delete_conversation(*state, "a"));
  EXPECT_EQ(conversation_ids(), (Ids{"b", "c"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE conversation_id = 'a'"), "0");
  EXPECT_EQ(message_ids("b"), (Ids{"b1"}));
  ASSERT_TRUE(delete_conversation(*state, "never-there"));
  EXPECT_EQ(conversation_ids(), (Ids{"b", "c"}));

  // Its usage is still reported, under "Unknown".
  auto usage = get_usage_per_conversation(*state, {});
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->size(), 1u);
  EXPECT_EQ((*usage)[0].title, "Unknown");
  // The time is that of the usage row itself, not the deleted conversation's last activity of
  // 2025-02-01.
  EXPECT_EQ((*usage)[0].last_active, "2025-01-01 10:00:02");
}

TEST_F(HistoryTest, BatchDeleteRemovesListedConversations) {
  struct Case {
    Ids delete_ids;
    Ids remaining;
  };
  // An empty list removes nothing. Repeated and unknown ids are harmless: "c", "b", "c", "unknown"
  // removes two conversations and leaves "a".
  const Case cases[] = {
      {{}, {"b", "a", "c"}},
      {{"a"}, {"b", "c"}},
      {{"c", "b", "c", "unknown"}, {"a"}},
      {{"a", "b", "c"}, {}},
  };
  for (const auto& c : cases) {
    // seed() uses fixed ids, so the previous case must be wiped first, messages before the
    // conversations they refer to. Usage is cleared as well, because the last check expects
    // exactly the one row that seed() plants.
    exec("DELETE FROM messages; DELETE FROM conversations; DELETE FROM token_usage;");
    seed();
    ASSERT_TRUE(delete_conversations_batch(*state, c.delete_ids));
    EXPECT_EQ(conversation_ids(), c.remaining) << testing::PrintToString(c.delete_ids);
    // Counts messages whose conversation no longer exists; a delete must not leave any behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE conversation_id NOT IN "
                     "(SELECT id FROM conversations)"),
              "0");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM token_usage"), "1");
  }
}

TEST_F(HistoryTest, EmptyBatchDoesNotTouchTheDatabase) {
  DbState closed{sql::Database{}};  // every statement on it would fail
  EXPECT_TRUE(delete_conversations_batch(closed, {}));
  // The same state fails as soon as there is one id, so the success above can only come from
  // skipping the database.
  auto one = delete_conversations_batch(closed, {"a"});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "DB error: database is not open");
}

TEST_F(HistoryTest, BatchBeyondTheParameterLimitFailsAndDeletesNothing) {
  seed();
  int limit = 0;
  {
    // sqlite3_limit returns the previous value, kept for restoring at the end. The inner block
    // releases the lock before the commands and scalar() use the same state.
    auto lock = state->lock();
    limit = sqlite3_limit(lock.db().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 5);
  }
  Ids ids = {"a", "b", "c", "x", "y", "z"};
  // Six ids need the placeholder ?6, one above the lowered limit, so the statement is refused
  // before it deletes anything. All five seeded messages must remain.
  auto r = delete_conversations_batch(*state, ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB error: variable number must be between ?1 and ?5");
  EXPECT_EQ(conversation_ids(), (Ids{"b", "a", "c"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "5");
  // Dropping "z" leaves five ids, which fit ?1 to ?5. The unknown "x" and "y" do not stop the
  // other three from being deleted.
  ids.pop_back();
  EXPECT_TRUE(delete_conversations_batch(*state, ids));  // exactly at the limit
  EXPECT_EQ(conversation_ids(), Ids{});
  auto lock = state->lock();
  sqlite3_limit(lock.db().handle(), SQLITE_LIMIT_VARIABLE_NUMBER, limit);
}

TEST_F(HistoryTest, ClearAllKeepsUsage) {
  seed();
  ASSERT_TRUE(clear_all_conversations(*state));
  EXPECT_EQ(conversation_ids(), Ids{});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM token_usage"), "1");
}

TEST_F(HistoryTest, RowsDamagedFromOutsideAreLeftOutOfLists) {
  seed();
  // Blobs and text that is not UTF-8 in text columns (numbers become text there by the columns'
  // affinity), as only an outside tool can store them: the other rows still come, and the result
  // always encodes as JSON.
  exec(R"sql(
    INSERT INTO conversations VALUES ('n', x'6869', 'p', 'm', '2025-01-01 00:00:00',
                                      '2025-09-01 00:00:00');
    INSERT INTO conversations VALUES (CAST(x'ff' AS TEXT), 't', 'p', 'm', '2025-01-01 00:00:00',
                                      '2025-09-02 00:00:00');
    INSERT INTO messages VALUES ('bad', 'a', 'user', CAST(x'c328' AS TEXT), '2025-01-01 10:00:03');
    INSERT INTO messages VALUES ('blob', 'a', 'user', x'6869', '2025-01-01 10:00:04');
  )sql");
  // Both damaged conversations have the latest activity times and would head the list if they were
  // let through. The blob x'6869' holds plain ASCII bytes, so it is left out for its type and not
  // its content.
  EXPECT_EQ(conversation_ids(), (Ids{"b", "a", "c"}));
  EXPECT_EQ(message_ids("a"), (Ids{"a0", "a1", "a2"}));
  auto list = get_conversations(*state);
  EXPECT_NO_THROW((void)nlohmann::ordered_json(*list).dump());
}

TEST_F(HistoryTest, ListFailsWhenTheTableIsGone) {
  exec("DROP TABLE messages;");
  auto r = get_messages(*state, "a");
  // A missing table has to surface as an error; an empty list would look like a conversation
  // without messages.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB error: no such table: messages");
}

TEST(NumberedPlaceholders, CountsFromOneWithoutBlanks) {
  EXPECT_EQ(numbered_placeholders(0), "");
  EXPECT_EQ(numbered_placeholders(1), "?1");
  EXPECT_EQ(numbered_placeholders(3), "?1,?2,?3");
  // Twelve reaches two-digit numbers and shows that no comma follows the last one.
  EXPECT_TRUE(numbered_placeholders(12).ends_with(",?9,?10,?11,?12"));
}

// The prompt pipeline's writes.
TEST_F(HistoryTest, PipelineWritesRowsAndRefreshesActivity) {
  // The lock is held for the whole test, so the checks below use this connection directly; exec()
  // and scalar() would ask for the lock again.
  auto lock = state->lock();
  auto& db = lock.db();
  EXPECT_EQ(conversation_exists(db, "p1"), false);
  ASSERT_TRUE(insert_conversation(db, "p1", "Hello", "openai", "gpt-4o"));
  EXPECT_EQ(conversation_exists(db, "p1"), true);

  // The second insert must fail without replacing the row: the title read at the end is still
  // "Hello".
  auto dup = insert_conversation(db, "p1", "Again", "openai", "gpt-4o");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "DB error: UNIQUE constraint failed: conversations.id");

  auto id = insert_message(db, "p1", "user", "Hello there");
  ASSERT_TRUE(id) << id.error();
  // The fixed 4 is the UUID version and the [89ab] digit its variant, so an arbitrary hex string
  // of the right length does not pass.
  static const std::regex kUuidV4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(*id, kUuidV4)) << *id;
  auto second = insert_message(db, "p1", "assistant", "Hi");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);

  // SQLite normally enforces foreign keys only where they have been switched on, so this refusal
  // also shows that they are on for this connection.
  auto orphan = insert_message(db, "nope", "assistant", "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "DB error: FOREIGN KEY constraint failed");

  // Stored times have a resolution of one second, so a refresh right after the insert could go
  // unnoticed. Moving the row back to the year 2000 makes the change visible.
  ASSERT_TRUE(db.exec("UPDATE conversations SET updated_at = '2000-01-01 00:00:00'"));
  ASSERT_TRUE(touch_conversation(db, "p1"));
  ASSERT_TRUE(touch_conversation(db, "missing"));
  // Text comparison works as time comparison because the fields run from year to second with
  // leading zeros. GLOB checks that exact shape, and a true expression reads as 1.
  auto stmt = db.prepare(
      "SELECT updated_at > '2000-01-01 00:00:00', title, "
      "updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
      "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"
      " FROM conversations");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->int64(0), 1);
  EXPECT_EQ(stmt->text(1), "Hello");
  EXPECT_EQ(stmt->int64(2), 1);
}

TEST_F(HistoryTest, ExistenceCheckFailureIsReported) {
  exec("DROP TABLE messages; DROP TABLE conversations;");
  auto lock = state->lock();
  // A failed lookup must stay distinct from the answer false, which means that the conversation
  // does not exist.
  auto r = conversation_exists(lock.db(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB error: no such table: conversations");
}

}  // namespace
}  // namespace pv
