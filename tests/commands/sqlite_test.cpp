/*
 * Pins the layer over SQLite: Database opens, executes and prepares, and Statement binds by
 * parameter number, steps and reads typed columns. Failures come back as results that hold a
 * message, so a test checks a result before it uses it. A statement is bound, then stepped or run,
 * and reset before it is bound again; the typed reads look at the row reached by the last step.
 */
#include "commands/sqlite.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.hpp"

namespace pv::sql {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::open((dir / "t.db").string());
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    // A column without a declared type converts nothing, so integers and texts are stored in the
    // class they were bound with.
    ASSERT_TRUE(db.exec("CREATE TABLE t (v);"));
  }
  // Members are destroyed in reverse order, so db goes before the folder that holds its file.
  pv::test::TempDir dir;
  Database db;
};

TEST_F(SqliteTest, ConnectionSettings) {
  // No SQLite connection mutex (the program's own lock serialises), busy time-out as asked.
  EXPECT_EQ(sqlite3_db_mutex(db.handle()), nullptr);
  auto stmt = db.prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(stmt);
  // step() holds true when a row is there and false at the end; a failure is the error state of
  // the result, not false.
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->int64(0), 5000);
  // Extended result codes: a constraint failure reports its precise kind.
  ASSERT_TRUE(db.exec("CREATE TABLE u (id TEXT PRIMARY KEY); INSERT INTO u VALUES ('a');"));
  EXPECT_FALSE(db.exec("INSERT INTO u VALUES ('a');"));
  // sqlite3_errcode reduces this to plain SQLITE_CONSTRAINT unless extended codes are switched on
  // for the connection.
  EXPECT_EQ(sqlite3_errcode(db.handle()), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(SqliteTest, UriFileNamesOpenThePathTheyName) {
  const auto file = dir / "via-uri.db";
  // Works only with URI handling on; otherwise SQLite would take the whole text, "file:" and all,
  // for a plain path.
  auto opened = Database::open("file:" + file.string() + "?mode=rwc");
  ASSERT_TRUE(opened) << opened.error();
  // SQLite may put off creating the file until it is first used, so a table is written before the
  // file is looked for.
  ASSERT_TRUE(opened->exec("CREATE TABLE x (a);"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(SqliteTest, OpenFailuresNameThePath) {
  std::filesystem::create_directory(dir / "folder.db");
  // One path is a folder, the other lies in a folder that does not exist. SQLite's text is the
  // same for both, so the path is what tells them apart.
  for (const auto& bad : {dir / "folder.db", dir / "missing" / "x.db"}) {
    auto opened = Database::open(bad.string());
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error(), "unable to open database file: " + bad.string());
  }
}

TEST_F(SqliteTest, BindsByNumberAndReadsBack) {
  // The numbers run against the order in the text: ?2 fills the first row, so the integer bound as
  // 2 gets the lower rowid and is read first.
  auto ins = db.prepare("INSERT INTO t (v) VALUES (?2), (?1)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, std::string_view("second")));
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, and
  // the minus sign is applied only afterwards.
  ASSERT_TRUE(ins->bind(2, std::int64_t{-9223372036854775807 - 1}));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(db.changes(), 2);

  auto sel = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->int64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(sel->text(0), std::nullopt);  // an integer is not a text
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->text(0), "second");
  EXPECT_EQ(sel->int64(0), std::nullopt);
  EXPECT_FALSE(sel->step().value());
}

TEST_F(SqliteTest, TextsKeepEmbeddedZerosAndEmptiness) {
  // The length is needed: a string built from the bare literal would end at the zero byte.
  const std::string with_nul("a\0b", 3);
  auto ins = db.prepare("INSERT INTO t VALUES (?1), (?2)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, std::string_view(with_nul)));
  // A default string_view has a null data pointer, which sqlite3_bind_text would store as NULL;
  // the empty text read back below shows that the two are kept apart.
  ASSERT_TRUE(ins->bind(2, std::string_view()));
  ASSERT_TRUE(ins->run());
  auto sel = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->text(0), with_nul);
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->text(0), "");
}

// Which storage classes each typed read accepts.
TEST_F(SqliteTest, TypedReadsAcceptOnlyTheirStorageClass) {
  struct Case {
    const char* expr;
    bool is_text;
    bool is_int;
  };
  // SQLite's own column functions convert between classes, giving 42 for the text '42' and the
  // reverse. The typed reads must not, so no row here is both text and integer.
  const Case cases[] = {
      {"NULL", false, false},
      {"42", false, true},
      {"1.5", false, false},
      {"'text'", true, false},
      {"'42'", true, false},
      {"x'6869'", false, false},                  // a blob, even of valid UTF-8
      {"CAST(x'ff' AS TEXT)", false, false},      // text that is not UTF-8
      {"CAST(x'eda080' AS TEXT)", false, false},  // an encoded surrogate
      {"'\xc3\xa9\xf0\x9f\x98\x80'", true, false},
  };
  for (const auto& c : cases) {
    auto sel = db.prepare(std::string("SELECT ") + c.expr);
    ASSERT_TRUE(sel) << c.expr;
    ASSERT_TRUE(sel->step().value());
    EXPECT_EQ(sel->text(0).has_value(), c.is_text) << c.expr;
    EXPECT_EQ(sel->int64(0).has_value(), c.is_int) << c.expr;
  }
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");

  auto missing = db.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such table: nowhere");

  auto stmt = db.prepare("SELECT ?1");
  ASSERT_TRUE(stmt);
  auto b = stmt->bind(2, std::int64_t{1});
  ASSERT_FALSE(b);
  // SQLite says "column index" for a parameter number too; the statement has one parameter and 2
  // was asked for.
  EXPECT_EQ(b.error(), "column index out of range");
}

TEST_F(SqliteTest, PrepareRefusesASecondStatement) {
  // A trailing statement would otherwise be dropped without a word.
  EXPECT_FALSE(db.prepare("SELECT 1; DROP TABLE t"));
  EXPECT_TRUE(db.prepare("SELECT 1;  \n"));
  EXPECT_TRUE(db.exec("SELECT * FROM t;"));  // the table is still there
}

TEST_F(SqliteTest, OversizedTextIsRefusedNotCut) {
  // Lowers the limit of this connection so that 1001 bytes are already too many; the refusal comes
  // at the bind, before anything runs.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, 1000);
  auto ins = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins);
  const std::string big(1001, 'x');
  auto b = ins->bind(1, std::string_view(big));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "string or blob too big");
}

TEST_F(SqliteTest, StatementsRunAgainAfterReset) {
  auto ins = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins);
  for (std::int64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(ins->bind(1, i));
    ASSERT_TRUE(ins->run());
    // SQLite refuses a bind on a statement that was stepped and not reset, so this has to stand
    // before the next round's bind.
    ins->reset();
  }
  auto count = db.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->int64(0), 3);
}

TEST_F(SqliteTest, MovedFromHandlesAreEmpty) {
  Database moved = std::move(db);
  EXPECT_FALSE(db.is_open());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.is_open());
  // A moved-from Database can still be called and answers with an ordinary error.
  auto r = db.exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database is not open");
  auto s = moved.prepare("SELECT 1");
  ASSERT_TRUE(s);
  Statement other = std::move(*s);
  // A source that kept its pointer would leave two owners of one compiled statement.
  EXPECT_EQ(s->handle(), nullptr);
  EXPECT_TRUE(other.step().value());
}

TEST_F(SqliteTest, CollectRowsSkipsUnreadableRowsAndReportsStepFailures) {
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('a'), (NULL), (7), ('b');"));
  auto sel = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(sel);
  // The callback says whether the row could be read. read gives false for NULL and for the integer
  // 7, so these two drop out and the others keep their order.
  auto rows = collect_rows<std::string>(
      *sel, [](const Statement& s, std::string& out) { return s.read(0, out); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"a", "b"}));

  // sum() overflowing fails at the step, which must not look like an empty result.
  ASSERT_TRUE(db.exec("DELETE FROM t; INSERT INTO t VALUES (9223372036854775807), (1);"));
  auto sum = db.prepare("SELECT SUM(v) FROM t");
  // The sum is 9223372036854775807 + 1, one more than 64 bits hold, so the step fails and the
  // callback gets no row to read.
  auto failed = collect_rows<std::int64_t>(
      *sum, [](const Statement& s, std::int64_t& out) { return s.read(0, out); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "integer overflow");
}

}  // namespace
}  // namespace pv::sql
