#include "commands/database.hpp"
#include "framework/private_files.hpp"

#include <sqlite3.h>

namespace pv {

namespace {

constexpr const char* kSchema = R"sql(
        CREATE TABLE IF NOT EXISTS conversations (
            id TEXT PRIMARY KEY,
            title TEXT NOT NULL DEFAULT 'New Chat',
            provider TEXT NOT NULL,
            model TEXT NOT NULL,
            created_at TEXT NOT NULL DEFAULT (datetime('now')),
            updated_at TEXT NOT NULL DEFAULT (datetime('now'))
        );

        CREATE TABLE IF NOT EXISTS messages (
            id TEXT PRIMARY KEY,
            conversation_id TEXT NOT NULL,
            role TEXT NOT NULL CHECK(role IN ('user', 'assistant', 'system')),
            content TEXT NOT NULL,
            created_at TEXT NOT NULL DEFAULT (datetime('now')),
            FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE
        );

        CREATE INDEX IF NOT EXISTS idx_messages_conversation
            ON messages(conversation_id);

        CREATE TABLE IF NOT EXISTS token_usage (
            id TEXT PRIMARY KEY,
            conversation_id TEXT NOT NULL,
            provider TEXT NOT NULL,
            model TEXT NOT NULL,
            input_tokens INTEGER NOT NULL,
            output_tokens INTEGER NOT NULL,
            created_at TEXT NOT NULL DEFAULT (datetime('now'))
        );

        CREATE INDEX IF NOT EXISTS idx_token_usage_conversation
            ON token_usage(conversation_id);
        CREATE INDEX IF NOT EXISTS idx_token_usage_provider
            ON token_usage(provider);
)sql";

// Earlier databases made token_usage reference conversations, which kept usage rows from naming
// deleted or never-stored conversations. The table is rebuilt without the reference, in one
// transaction, copying every row unchanged (columns by position).
constexpr const char* kRebuildTokenUsage = R"sql(
        BEGIN;

        CREATE TABLE token_usage_new (
            id TEXT PRIMARY KEY,
            conversation_id TEXT NOT NULL,
            provider TEXT NOT NULL,
            model TEXT NOT NULL,
            input_tokens INTEGER NOT NULL,
            output_tokens INTEGER NOT NULL,
            created_at TEXT NOT NULL DEFAULT (datetime('now'))
        );

        INSERT INTO token_usage_new SELECT * FROM token_usage;

        DROP TABLE token_usage;

        ALTER TABLE token_usage_new RENAME TO token_usage;

        CREATE INDEX IF NOT EXISTS idx_token_usage_conversation
            ON token_usage(conversation_id);
        CREATE INDEX IF NOT EXISTS idx_token_usage_provider
            ON token_usage(provider);

        COMMIT;
)sql";

// True when the stored token_usage still carries a foreign key. A failure while stepping counts
// as none; only a failure to prepare is an error. The statement is finished on return.
Result<bool> token_usage_has_foreign_key(sql::Database& db) {
  auto stmt = db.prepare("PRAGMA foreign_key_list(token_usage)");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  return row.has_value() && *row;
}

}  // namespace

std::string db_error(const std::string& message) {
  return "DB error: " + message;
}

Result<sql::Database> open_database(const std::filesystem::path& path) {
  // SQLite creates files 0644 and gives its journal files the database's mode, so the database
  // is made 0600 before SQLite opens it (and narrowed, with its journals, when an earlier version
  // made it wider). A place that cannot hold the file (a folder, no permission) is left for
  // SQLite's open to report in its own words.
  (void)make_private_file(path);
  for (const char* suffix : {"-wal", "-shm"}) {
    auto journal = path;
    journal += suffix;
    (void)make_private_file(journal, /*narrow_only=*/true);
  }
  return sql::Database::open(path.string(), kDatabaseBusyTimeoutMs);
}

Result<sql::Database> open_report_database(const std::filesystem::path& path) {
  // The main connection made and narrowed the files already; this one only opens them.
  auto db = sql::Database::open(path.string(), kDatabaseBusyTimeoutMs);
  if (!db) return db;
  if (auto r = db->exec("PRAGMA query_only=ON;"); !r) return fail(r.error());
  return db;
}

Result<std::shared_ptr<TaskDbState>> open_task_database(const std::filesystem::path& path) {
  auto db = sql::Database::open(path.string(), kDatabaseBusyTimeoutMs);
  if (!db) return fail(db.error());
  // Foreign keys are a setting of each connection: an answer to a deleted conversation must fail
  // here as it would on the main connection.
  if (auto r = db->exec("PRAGMA foreign_keys=ON;"); !r) return fail(r.error());
  return std::make_shared<TaskDbState>(std::move(*db));
}

ReportDbState::ReportDbState(std::vector<sql::Database> connections) {
  for (auto& db : connections) connections_.push_back(std::make_shared<DbState>(std::move(db)));
}

std::shared_ptr<DbState> ReportDbState::next() {
  return connections_[turn_.fetch_add(1, std::memory_order_relaxed) % connections_.size()];
}

Result<std::shared_ptr<ReportDbState>> open_report_databases(const std::filesystem::path& path) {
  std::vector<sql::Database> connections;
  for (std::size_t i = 0; i < ReportDbState::kConnections; ++i) {
    auto db = open_report_database(path);
    if (!db) return fail(db.error());
    connections.push_back(std::move(*db));
  }
  return std::make_shared<ReportDbState>(std::move(connections));
}

Result<void> init_database(sql::Database& db) {
  if (auto r = db.exec("PRAGMA journal_mode=WAL;"); !r) return r;
  if (auto r = db.exec("PRAGMA foreign_keys=ON;"); !r) return r;
  if (auto r = db.exec(kSchema); !r) return r;

  auto has_fk = token_usage_has_foreign_key(db);
  if (!has_fk) return fail(has_fk.error());
  if (!*has_fk) return {};

  // The pragma only takes effect outside a transaction, so it brackets the batch.
  if (auto r = db.exec("PRAGMA foreign_keys=OFF;"); !r) return r;
  if (auto r = db.exec(kRebuildTokenUsage); !r) {
    // A failed batch stops inside its transaction: roll it back so the stored table stays as it
    // was, and enforce foreign keys again before reporting.
    if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.exec("ROLLBACK;");
    (void)db.exec("PRAGMA foreign_keys=ON;");
    return r;
  }
  return db.exec("PRAGMA foreign_keys=ON;");
}

}  // namespace pv
