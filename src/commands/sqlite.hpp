#pragma once
// A small RAII layer over the SQLite C API: one connection, prepared statements with numbered
// parameters, typed column reads. sqlite3.h stays out of this header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace pv::sql {

class Statement;

// Owns one connection; closed by the destructor. Movable, not copyable.
class Database {
 public:
  // Opens `filename` read-write, creating it when missing, with URI file names, without SQLite's
  // own connection mutex (callers serialise access themselves), with extended result codes and
  // the given busy time-out. The error is SQLite's message; a file that cannot be opened also
  // names the path.
  static Result<Database> open(const std::string& filename, int busy_timeout_ms = 5000);

  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool is_open() const { return db_ != nullptr; }

  // Sets how long a statement waits for another connection's lock before failing as busy.
  Result<void> set_busy_timeout(int busy_timeout_ms);

  // Runs a batch of statements separated by semicolons (no parameters). Error: SQLite's message.
  Result<void> exec(const std::string& sql);

  // Prepares one statement. Error: SQLite's message.
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // SQLite's message for the last failure on this connection.
  std::string last_error() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement; finalised by the destructor. Movable, not copyable. Must not outlive its
// Database.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameter ?index (1-based). Texts are bound as UTF-8 TEXT (copied), counts as 64-bit
  // INTEGER. Error: SQLite's message (e.g. an index out of range, a text too big).
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind_null(int index);

  // Steps once: true when a row is ready, false when the statement is done. Error: SQLite's
  // message.
  Result<bool> step();

  // Steps until done, discarding rows. Error: SQLite's message.
  Result<void> run();

  // Rewinds the statement so it can run again; bindings stay.
  void reset();

  int column_count() const;

  // Column reads of the current row (0-based). Each gives nothing unless the value has exactly
  // the wanted storage class: text() needs TEXT holding valid UTF-8, int64() needs INTEGER. NULL,
  // another storage class or invalid UTF-8 give nothing.
  std::optional<std::string> text(int column) const;
  std::optional<std::int64_t> int64(int column) const;
  // The same reads into an existing value (no temporary); false, and `out` unspecified, when the
  // column cannot be read.
  bool read(int column, std::string& out) const;
  bool read(int column, std::int64_t& out) const;

  // Describes why column `column` could not be read as the wanted type, for error texts.
  std::string column_type_error(int column, std::string_view wanted) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Reads every row of `stmt` with `read` (const Statement&, T& -> bool), straight into the list's
// storage. A row the reader cannot read (NULL or another storage class where a text or an integer
// belongs, text that is not UTF-8) is left out and the next one read, so rows damaged from outside
// do not hide the others. A failure while stepping (busy, corrupt file, integer overflow in an
// aggregate) is reported: a silently cut list would look like lost data.
template <class T, class Reader>
Result<std::vector<T>> collect_rows(Statement& stmt, Reader read) {
  std::vector<T> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    T& row = rows.emplace_back();
    if (!read(stmt, row)) rows.pop_back();
  }
}

}  // namespace pv::sql
