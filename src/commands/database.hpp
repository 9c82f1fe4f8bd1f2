#pragma once
// The program's database connections: opening, schema initialisation and migration, and the
// shared states that serialise every use of each.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/sqlite.hpp"
#include "framework/result.hpp"

namespace pv {

// The file name of the database in the application data folder.
inline constexpr const char* kDatabaseFileName = "pimvorra.db";

// How long a statement waits for another process's lock before failing with SQLite's busy error.
inline constexpr int kDatabaseBusyTimeoutMs = 5000;

// The same wait for the connection of the event loop's own database commands. The GTK main loop
// never sits out the 5 s above (the windows and the hotkey would freeze): with the file locked by
// another process those commands fail within this bound with "DB error: database is locked". It
// is long enough for the writes of the program's own other connection (single rows, milliseconds).
inline constexpr int kEventLoopBusyTimeoutMs = 250;

// Opens the database file with the program's connection settings (read-write, create, URI names,
// no SQLite connection mutex, extended result codes, 5,000 ms busy time-out). The error is the
// database's message; the set-up hook reports it as "Failed to open database: {}".
Result<sql::Database> open_database(const std::filesystem::path& path);

// Switches the file to WAL, turns foreign keys on, creates the missing tables and indexes, and
// rebuilds a token_usage table of the older layout that still carries a foreign key. The error is
// the failing step's database message (no prefix). Called once, before DbState exists.
Result<void> init_database(sql::Database& db);

// The one connection behind a plain mutex. Every user takes the lock and holds it across all its
// statements, including reading every result row, and never across a wait for the network, a
// timer or the user.
//
// A std::mutex cannot be poisoned: a command that fails returns an error value and its lock guard
// releases the mutex on the way out, so the connection is never left half-used. Nothing here throws
// while the lock is held except std::bad_alloc, which ends the program anyway.
class DbState {
 public:
  explicit DbState(sql::Database db) : db_(std::move(db)) {}
  DbState(const DbState&) = delete;
  DbState& operator=(const DbState&) = delete;

  // Exclusive access to the connection for as long as the Lock lives.
  class Lock {
   public:
    sql::Database& db() { return *db_; }
    sql::Database* operator->() { return db_; }

   private:
    friend class DbState;
    Lock(std::mutex& mutex, sql::Database& db) : lock_(mutex), db_(&db) {}
    std::unique_lock<std::mutex> lock_;
    sql::Database* db_;
  };

  [[nodiscard]] Lock lock() { return Lock(mutex_, db_); }

 private:
  std::mutex mutex_;
  sql::Database db_;
};

// The connection of the runtime's tasks that write (the prompt pipeline's rows, the usage rows):
// a second connection on the same file with the full busy time-out, so that a task waiting for
// another process's lock holds only this lock, never the one of the event loop's commands
// (DbState, whose connection waits kEventLoopBusyTimeoutMs). The two connections' own writes are
// serialised by SQLite's file lock; each is a few milliseconds.
class TaskDbState : public DbState {
 public:
  using DbState::DbState;
};

// Opens the tasks' connection with the settings of open_database and foreign keys on. Opened after
// init_database has made the schema.
Result<std::shared_ptr<TaskDbState>> open_task_database(const std::filesystem::path& path);

// "DB error: {}" with the database's message.
std::string db_error(const std::string& message);

// Read-only connections on the same file for the token-usage reports, which aggregate the whole
// usage table (seconds at a million rows), and for the conversation list (every conversation),
// which therefore run on workers. In WAL mode their reads
// neither wait for nor block the main connection, so a long report never holds the lock that the
// event loop's own database commands take. The usage page asks for its three reports at once:
// each report takes the next connection in turn, so the three run side by side and the page waits
// for the longest, not for their sum. Opened after init_database has switched the file to WAL.
class ReportDbState {
 public:
  static constexpr std::size_t kConnections = 3;

  explicit ReportDbState(std::vector<sql::Database> connections);

  // The connection for the next report (a report still running there is waited for).
  std::shared_ptr<DbState> next();

 private:
  std::vector<std::shared_ptr<DbState>> connections_;
  std::atomic<std::size_t> turn_{0};
};

// Opens one of the reports' connections: the settings of open_database, then `query_only`.
Result<sql::Database> open_report_database(const std::filesystem::path& path);

// Opens the reports' ReportDbState::kConnections connections.
Result<std::shared_ptr<ReportDbState>> open_report_databases(const std::filesystem::path& path);

}  // namespace pv
