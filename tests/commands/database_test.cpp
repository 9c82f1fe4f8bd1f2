/*
 * Checks the SQLite layer on real files in temporary folders: opening, schema creation, the
 * rebuild of an old token_usage table, constraints and locking. Tests that need an old schema or a
 * folder planted first open the file themselves and then call init_database where they need it;
 * the fixture tests start from a ready state and reach its connection through state->lock(). Small
 * helpers turn rows and schema into text, so that before and after can be compared as strings. The
 * history and usage commands take the shared state, so a test lets go of its own lock before
 * calling them.
 */
#include "commands/database.hpp"

#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/db_fixture.hpp"
#include "commands/history.hpp"
#include "commands/usage.hpp"

namespace pv {
namespace {

using test::DbFixture;

// The schema an earlier version of the program created: token_usage referenced conversations.
constexpr const char* kOldSchema = R"sql(
  CREATE TABLE conversations (
    id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT 'New Chat', provider TEXT NOT NULL,
    model TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')));
  CREATE TABLE token_usage (
    id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    input_tokens INTEGER NOT NULL,
    output_tokens INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE);
  INSERT INTO conversations (id, provider, model) VALUES ('c1', 'openai', 'gpt');
  INSERT INTO token_usage VALUES ('u1', 'c1', 'openai', 'gpt', 10, 20, '2025-01-02 03:04:05');
  INSERT INTO token_usage VALUES ('u2', 'c1', 'anthropic', 'claude', -1, 9223372036854775807,
                                  '2025-01-03 00:00:00');
)sql";

// Gives one line per row, such as `u1|c1|openai|gpt|10|20|2025-01-02 03:04:05`. Sorting by id
// keeps the text the same when a rebuild stores the rows in another order. In SQL, joining with a
// NULL makes the whole text NULL, so such a row cannot pass for a complete one. A failed prepare
// or step ends the loop with what has been gathered so far.
std::string dump_usage(sql::Database& db) {
  auto stmt = db.prepare(
      "SELECT id || '|' || conversation_id || '|' || provider || '|' || model || '|' || "
      "input_tokens || '|' || output_tokens || '|' || created_at FROM token_usage ORDER BY id");
  std::string out;
  while (stmt && stmt->step().value_or(false)) out += stmt->text(0).value_or("?") + "\n";
  return out;
}

bool has_foreign_key(sql::Database& db) {
  auto stmt = db.prepare("PRAGMA foreign_key_list(token_usage)");
  return stmt && stmt->step().value_or(false);
}

// Names starting with sqlite_ are left out because SQLite adds its own, such as the automatic
// indexes behind TEXT primary keys. The inner query sorts the names before they are joined, which
// gives a fixed text to compare with.
std::string names_of(sql::Database& db, const char* type) {
  auto stmt = db.prepare(
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = ?1 "
      "AND name NOT LIKE 'sqlite_%' ORDER BY name)");
  EXPECT_TRUE(stmt->bind(1, std::string_view(type)));
  EXPECT_TRUE(stmt->step().value());
  // An aggregate returns a row even when nothing matches, but its value is then NULL, which
  // becomes an empty string here.
  return stmt->text(0).value_or("");
}

TEST_F(DbFixture, FreshDatabaseHasSchemaWalAndForeignKeys) {
  // WAL mode is recorded in the database file, whereas foreign key enforcement is a setting of
  // each connection.
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
  auto lock = state->lock();
  EXPECT_EQ(names_of(lock.db(), "table"), "conversations,messages,token_usage");
  EXPECT_EQ(names_of(lock.db(), "index"),
            "idx_messages_conversation,idx_token_usage_conversation,idx_token_usage_provider");
  EXPECT_FALSE(has_foreign_key(lock.db()));
}

TEST_F(DbFixture, SecondStartChangesNothing) {
  // The usage row names a conversation that does not exist, which is accepted because token_usage
  // has no foreign key.
  exec(
      "INSERT INTO conversations (id, title, provider, model) VALUES ('c', 't', 'p', 'm');"
      "INSERT INTO messages (id, conversation_id, role, content) VALUES ('m', 'c', 'user', 'hi');"
      "INSERT INTO token_usage (id, conversation_id, provider, model, input_tokens, "
      "output_tokens) VALUES ('u', 'gone', 'p', 'm', 1, 2);");
  auto lock = state->lock();
  const std::string before = dump_usage(lock.db());
  ASSERT_TRUE(init_database(lock.db()));
  EXPECT_EQ(dump_usage(lock.db()), before);
  // Packs both counts into one number: 1 conversation * 10 + 1 message = 11.
  auto count = lock.db().prepare(
      "SELECT (SELECT COUNT(*) FROM conversations) * 10 + (SELECT COUNT(*) FROM messages)");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->int64(0), 11);
}

TEST(DatabaseMigration, RebuildsOldUsageTableWithoutItsForeignKey) {
  test::TempDir dir;
  auto db = open_database(dir / "pimvorra.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(kOldSchema));
  // The planted rows include a negative count, the largest 64-bit integer and fixed dates, so a
  // copy that altered a number or let created_at take its default would show up.
  const std::string before = dump_usage(*db);
  ASSERT_TRUE(has_foreign_key(*db));

  auto init = init_database(*db);
  ASSERT_TRUE(init) << init.error();
  EXPECT_FALSE(has_foreign_key(*db));
  EXPECT_EQ(dump_usage(*db), before);
  // The old schema had none of these indexes and no messages table, so the same call has to add
  // them as well as rebuild token_usage.
  EXPECT_EQ(names_of(*db, "index"),
            "idx_messages_conversation,idx_token_usage_conversation,idx_token_usage_provider");
  // The rebuild works through a table called token_usage_new, which must not be left behind.
  EXPECT_EQ(names_of(*db, "table"), "conversations,messages,token_usage");

  // Usage rows may now name any conversation, and foreign keys are enforced again elsewhere.
  EXPECT_TRUE(
      db->exec("INSERT INTO token_usage (id, conversation_id, provider, model, "
               "input_tokens, output_tokens) VALUES ('u3', 'never', 'p', 'm', 1, 1);"));
  auto fk = db->exec(
      "INSERT INTO messages (id, conversation_id, role, content) "
      "VALUES ('m', 'never', 'user', 'x');");
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error(), "FOREIGN KEY constraint failed");

  // The rebuild happens once: a further start finds nothing to do.
  ASSERT_TRUE(init_database(*db));
  // The row naming a missing conversation has to survive the further start too.
  EXPECT_NE(dump_usage(*db).find("u3|never"), std::string::npos);
}

TEST(DatabaseMigration, FailedRebuildLeavesStoredTableAsItWas) {
  // An old table with an extra column cannot be copied by position: the rebuild must fail
  // without losing the table or leaving a transaction open.
  test::TempDir dir;
  auto db = open_database(dir / "pimvorra.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(
      "CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT 'New Chat',"
      " provider TEXT NOT NULL, model TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT "
      "(datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "CREATE TABLE token_usage (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL "
      "REFERENCES conversations(id), provider TEXT NOT NULL, model TEXT NOT NULL, input_tokens "
      "INTEGER NOT NULL, output_tokens INTEGER NOT NULL, created_at TEXT NOT NULL, extra TEXT);"
      "INSERT INTO conversations (id, provider, model) VALUES ('c1', 'p', 'm');"
      "INSERT INTO token_usage VALUES ('u1', 'c1', 'p', 'm', 1, 2, '2025-01-01 00:00:00', 'x');"));

  auto init = init_database(*db);
  ASSERT_FALSE(init);
  // The stored table has 8 columns and the new one 7, so SQLite rejects the copying statement
  // itself, before it moves a row.
  EXPECT_EQ(init.error(), "table token_usage_new has 7 columns but 8 values were supplied");
  EXPECT_NE(sqlite3_get_autocommit(db->handle()), 0);  // no transaction left open
  EXPECT_TRUE(has_foreign_key(*db));
  // The messages table was not planted, so it was created before the failure and stays. The
  // half-made token_usage_new is gone.
  EXPECT_EQ(names_of(*db, "table"), "conversations,messages,token_usage");
  auto count = db->prepare("SELECT COUNT(*) FROM token_usage");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->int64(0), 1);
}

TEST_F(DbFixture, ConstraintsOfTheSchema) {
  exec("INSERT INTO conversations (id, provider, model) VALUES ('c', 'p', 'm');");
  auto lock = state->lock();
  struct Case {
    const char* sql;
    const char* error;
  };
  // Each statement breaks one rule, and the error must be SQLite's own text. The role check is
  // case-sensitive, so `User` is refused. The third statement omits title as well, but title has a
  // default, so provider is the column reported.
  const Case cases[] = {
      {"INSERT INTO messages (id, conversation_id, role, content) VALUES ('1', 'none', 'user', "
       "'x')",
       "FOREIGN KEY constraint failed"},
      {"INSERT INTO messages (id, conversation_id, role, content) VALUES ('2', 'c', 'User', 'x')",
       "CHECK constraint failed: role IN ('user', 'assistant', 'system')"},
      {"INSERT INTO conversations (id, model) VALUES ('d', 'm')",
       "NOT NULL constraint failed: conversations.provider"},
      {"INSERT INTO conversations (id, provider, model) VALUES ('c', 'p', 'm')",
       "UNIQUE constraint failed: conversations.id"},
  };
  for (const auto& c : cases) {
    auto r = lock.db().exec(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error(), c.error);
  }
  // A title not named takes its default.
  ASSERT_TRUE(
      lock.db().exec("INSERT INTO conversations (id, provider, model) VALUES ('e', 'p', "
                     "'m')"));
  // The comparison yields 1 when both times are equal. SQLite keeps 'now' fixed within a single
  // step, so two defaults filled in by one insert cannot fall on different seconds.
  auto title = lock.db().prepare(
      "SELECT title, created_at = updated_at FROM conversations "
      "WHERE id = 'e'");
  ASSERT_TRUE(title->step().value());
  EXPECT_EQ(title->text(0), "New Chat");
  EXPECT_EQ(title->int64(1), 1);
}

// Usage rows outlive their conversation because nothing ties them to it, so the recorded token
// counts are kept after a chat is deleted.
TEST_F(DbFixture, DeletingAConversationRowCascadesToMessagesOnly) {
  exec(
      "INSERT INTO conversations (id, provider, model) VALUES ('c', 'p', 'm');"
      "INSERT INTO messages (id, conversation_id, role, content) VALUES ('m', 'c', 'user', 'x');"
      "INSERT INTO token_usage (id, conversation_id, provider, model, input_tokens, "
      "output_tokens) VALUES ('u', 'c', 'p', 'm', 1, 2);"
      "DELETE FROM conversations WHERE id = 'c';");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM token_usage"), "1");
}

TEST(DatabaseOpen, AFolderInTheFilesPlaceFailsClearly) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "pimvorra.db");
  auto db = open_database(dir / "pimvorra.db");
  ASSERT_FALSE(db);
  // The error ends with the path of the file that could not be opened.
  EXPECT_EQ(
      "Failed to open database: " + db.error(),
      "Failed to open database: unable to open database file: " + (dir / "pimvorra.db").string());
}

TEST(DatabaseOpen, BusyTimeOutIsFiveSeconds) {
  test::TempDir dir;
  auto db = open_database(dir / "pimvorra.db");
  ASSERT_TRUE(db);
  auto stmt = db->prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->int64(0), kDatabaseBusyTimeoutMs);
  // Pins the constant itself; the check above only shows that the connection uses it, whatever its
  // value.
  EXPECT_EQ(kDatabaseBusyTimeoutMs, 5000);
}

// The reports' connection is opened beside the live main one. Another process that opens and
// closes the file afterwards must still see the main connection's later writes: had the second
// open dropped this process's locks on the file, that process would take the file for its own,
// fold and delete the WAL, and the main connection would go on writing into a deleted journal.
TEST(DatabaseOpen, TheReportsConnectionKeepsTheMainConnectionsWritesVisibleToOthers) {
  test::TempDir dir;
  const auto path = dir / "pimvorra.db";
  auto db = open_database(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(init_database(*db));
  ASSERT_TRUE(db->exec("INSERT INTO conversations (id, provider, model) VALUES ('c1', 'p', 'm');"));
  auto reports = open_report_database(path);
  ASSERT_TRUE(reports);
  // Asks through a separate sqlite3 process, because POSIX file locks belong to a whole process
  // and a second connection in this one would not notice their loss. The sqlite3 command-line tool
  // must be installed; without its output the answer matches neither expected count.
  auto count_elsewhere = [&] {
    std::string command = "sqlite3 '" + path.string() + "' 'SELECT count(*) FROM conversations'";
    // The deleter runs on every return and pclose waits for the child, so the other process has
    // closed the database before the test goes on.
    std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
    char line[32] = {};
    if (!out || !fgets(line, sizeof line, out.get())) return std::string("no answer");
    return std::string(line);
  };
  // fgets keeps the line end, hence the newline in the expected text. This first visit is also the
  // one that could fold and delete the WAL.
  EXPECT_EQ(count_elsewhere(), "1\n");
  // Written after the outside process has come and gone; the second count has to see it.
  ASSERT_TRUE(db->exec("DELETE FROM conversations;"));
  EXPECT_EQ(count_elsewhere(), "0\n");
}

// Another process (here: another connection) holding the write lock makes commands wait out the
// busy time-out and then fail with a clear text; reads still work in WAL mode.
TEST_F(DbFixture, WriteLockHeldElsewhereGivesDbErrorAfterTimeOut) {
  {
    // Held in a block of its own so that it is released before the commands below use the same
    // state.
    auto lock = state->lock();
    sqlite3_busy_timeout(lock.db().handle(), 50);  // keep the test short
  }
  auto other = sql::Database::open(path().string(), 0);
  ASSERT_TRUE(other);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would not take it until the first write.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE;"));

  auto saved = save_token_usage(*state, "c", "p", "m", 1, 1);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "DB error: database is locked");
  auto renamed = rename_conversation(*state, "c", "t");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), "DB error: database is locked");
  EXPECT_TRUE(get_conversations(*state));

  ASSERT_TRUE(other->exec("COMMIT;"));
  // The same call succeeds once the lock is free, so a time-out leaves the connection usable.
  EXPECT_TRUE(save_token_usage(*state, "c", "p", "m", 1, 1));
}

TEST(DbStateLock, SerialisesUsersAcrossThreads) {
  test::TempDir dir;
  auto db = open_database(dir / "pimvorra.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(init_database(*db));
  // The state takes over the connection, so db must not be used from here on.
  DbState state(std::move(*db));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes. The state is
    // captured by reference and must outlive the threads, which the joins below ensure.
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(save_token_usage(state, "c" + std::to_string(t), "p", "m", 1, 2));
        ASSERT_TRUE(get_usage_summary(state, {}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto summary = get_usage_summary(state, {});
  ASSERT_TRUE(summary);
  // 4 threads * 50 rounds = 200 requests, each with 1 + 2 = 3 tokens, which makes 600. A lost or
  // doubled write would change both figures.
  EXPECT_EQ(summary->request_count, 200);
  EXPECT_EQ(summary->total_tokens, 600);
}

}  // namespace
}  // namespace pv
