/*
 * Wraps the SQLite C API so that each handle has one owner and failures come back as Result values
 * carrying message text. A Database opens the connection and prepares Statements, which keep a
 * plain copy of the connection pointer for error messages. The usual order is prepare, bind, step
 * until it gives false, with column reads after each step that gave true. SQLite refuses a bind on
 * a statement that is part-way through its rows, so reset comes before binding again.
 */
#include "commands/sqlite.hpp"
#include "framework/utf8.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include <sqlite3.h>

namespace pv::sql {

namespace {

// Prefers the connection's own message, which has the detail, and falls back to SQLite's fixed
// text for the code when there is no handle or the message is empty.
std::string message_of(sqlite3* db, int code) {
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && *msg != '\0') return msg;
  }
  return sqlite3_errstr(code);
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---- Database ---------------------------------------------------------------------------------

Result<Database> Database::open(const std::string& filename, int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every path below, also after a failed open
  if (rc != SQLITE_OK) {
    std::string msg = message_of(raw, rc);
    // The low byte is the primary result code, so extended variants match too: 526
    // (SQLITE_CANTOPEN_ISDIR) & 0xFF is 14, SQLITE_CANTOPEN.
    if ((rc & 0xFF) == SQLITE_CANTOPEN) msg += ": " + filename;
    return fail(std::move(msg));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (auto set = db.set_busy_timeout(busy_timeout_ms); !set) return fail(set.error());
  return db;
}

Result<void> Database::set_busy_timeout(int busy_timeout_ms) {
  if (db_ == nullptr) return fail("database is not open");
  const int rc = sqlite3_busy_timeout(db_, busy_timeout_ms);
  if (rc != SQLITE_OK) return fail(message_of(db_, rc));
  return {};
}

Database::~Database() {
  // sqlite3_close_v2 defers the close until stray statements are finalised instead of failing.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed before its pointer is overwritten, or it would leak.
    // The self-assignment check keeps this from closing the handle that is to be kept.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<void> Database::exec(const std::string& sql) {
  if (db_ == nullptr) return fail("database is not open");
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The text is copied before sqlite3_free releases it; freeing a null `err` does nothing.
    std::string msg = err != nullptr ? std::string(err) : message_of(db_, rc);
    sqlite3_free(err);
    return fail(std::move(msg));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail("database is not open");
  // SQLite takes the length as an int, and a negative one means "read up to the terminator". A
  // larger size could turn negative in the cast and send SQLite past the end of the view.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("string or blob too big");
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(message_of(db_, rc));
  }
  if (stmt == nullptr) return fail("not an SQL statement");  // only blanks or comments
  // One statement per prepare: a second statement in the text would be silently ignored.
  const char* end = sql.data() + sql.size();
  // `tail` points just past the first statement. "SELECT 1; \n" passes, while "SELECT 1; SELECT 2"
  // stops at the second S. A comment after the semicolon is refused as well, since its first
  // character is not in the list.
  for (const char* p = tail; p != nullptr && p < end; ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      // No Statement owns the handle yet, so it has to be finalised by hand on this path.
      sqlite3_finalize(stmt);
      return fail("multiple statements given to prepare");
    }
  }
  return Statement(db_, stmt);
}

std::int64_t Database::changes() const {
  return db_ != nullptr ? static_cast<std::int64_t>(sqlite3_changes64(db_)) : 0;
}

std::string Database::last_error() const {
  return db_ != nullptr ? std::string(sqlite3_errmsg(db_)) : std::string("database is not open");
}

// ---- Statement --------------------------------------------------------------------------------

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Result<void> Statement::bind(int index, std::string_view text) {
  // bind_text64 takes the full 64-bit length, so a huge text is refused with SQLITE_TOOBIG
  // instead of being cut by an int conversion.
  static const char kEmpty[] = "";
  // A default-constructed view has a null data pointer, which SQLite would bind as NULL; pointing
  // at kEmpty stores a zero-length text instead.
  const char* data = text.data() != nullptr ? text.data() : kEmpty;
  const int rc = sqlite3_bind_text64(stmt_, index, data, static_cast<sqlite3_uint64>(text.size()),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(message_of(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
  if (rc != SQLITE_OK) return fail(message_of(db_, rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return fail(message_of(db_, rc));
  return {};
}

// Row and done are the two ordinary outcomes; every other code, a busy time-out included, becomes
// an error.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(message_of(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  // The result is not needed: sqlite3_reset repeats the failure of the last step, which step() has
  // already returned.
  sqlite3_reset(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::optional<std::string> Statement::text(int column) const {
  std::string out;
  if (!read(column, out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> Statement::int64(int column) const {
  std::int64_t out = 0;
  if (!read(column, out)) return std::nullopt;
  return out;
}

bool Statement::read(int column, std::string& out) const {
  // The type is checked before the value is fetched because sqlite3_column_text converts: an
  // integer 42 would otherwise arrive as "42".
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return false;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Asked for after the text, so the count belongs to the UTF-8 form. It is a byte count, so text
  // with embedded zero bytes keeps its full length.
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr) {
    out.clear();
    return true;
  }
  std::string_view bytes(p, static_cast<std::size_t>(n));
  if (!utf8::is_valid(bytes)) return false;
  out.assign(bytes);
  return true;
}

bool Statement::read(int column, std::int64_t& out) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return false;
  out = static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
  return true;
}

std::string Statement::column_type_error(int column, std::string_view wanted) const {
  const int type = sqlite3_column_type(stmt_, column);
  const char* name = sqlite3_column_name(stmt_, column);
  std::string out;
  // A TEXT value that was wanted as Text can only have failed read()'s UTF-8 check. Anything else
  // is a type mismatch, e.g. a NULL in column 2 gives "Invalid column type Null at index: 2",
  // followed by the column's name.
  if (type == SQLITE_TEXT && wanted == "Text") {
    out = "Invalid UTF-8 in column " + std::to_string(column);
  } else {
    out = "Invalid column type " + std::string(storage_class_name(type)) +
          " at index: " + std::to_string(column);
  }
  if (name != nullptr) out += ", name: " + std::string(name);
  return out;
}

}  // namespace pv::sql
