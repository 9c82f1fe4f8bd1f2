#pragma once
// A fresh, initialised database file in a temporary folder, with helpers to plant rows the way an
// outside tool could.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "commands/database.hpp"
#include "support/temp_dir.hpp"

namespace pv::test {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(path());
    ASSERT_TRUE(db) << db.error();
    auto init = init_database(*db);
    ASSERT_TRUE(init) << init.error();
    state = std::make_shared<DbState>(std::move(*db));
  }

  std::filesystem::path path() const { return dir / "pimvorra.db"; }

  // Runs SQL written by the test itself (never input) on the shared connection.
  void exec(const std::string& sql) {
    auto lock = state->lock();
    auto r = lock.db().exec(sql);
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }

  // The first column of the first row as text, for checks.
  std::string scalar(const std::string& sql) {
    auto lock = state->lock();
    auto stmt = lock.db().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (!stmt) return {};
    auto row = stmt->step();
    if (!row || !*row) return "<no row>";
    const unsigned char* t = sqlite3_column_text(stmt->handle(), 0);
    return t != nullptr ? reinterpret_cast<const char*>(t) : "<null>";
  }

  TempDir dir;
  std::shared_ptr<DbState> state;
};

}  // namespace pv::test
