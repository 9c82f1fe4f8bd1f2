/*
 * Checks the token usage log and the reports drawn from it. Rows go in through save_token_usage,
 * or straight through SQL where a test must choose ids and times, and the reports then read the
 * same database. Some results are worked out by hand from five seeded rows; others are compared
 * with simple SQL statements over some 3000 generated rows, where the order among ties has to
 * agree as well. Times are texts and are compared as texts, so the spelling of a range bound
 * decides which rows it takes in.
 */
#include "commands/usage.hpp"

#include <limits>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "commands/db_fixture.hpp"
#include "commands/history.hpp"

namespace pv {
namespace {

using test::DbFixture;
// The ends of the 64-bit range: stored unchanged in one test, used in others to push a total past
// what an integer holds.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Adds usage rows with chosen ids and times, which save_token_usage makes up by itself.
class UsageTest : public DbFixture {
 protected:
  void row(const std::string& id, const std::string& conversation, const std::string& provider,
           const std::string& model, std::int64_t in, std::int64_t out, const std::string& at) {
    // Declared before stmt and therefore released after it, so the statement is gone by the time
    // the lock is given back.
    auto lock = state->lock();
    // No column names are given, so the seven parameters have to follow the column order of the
    // table: id, conversation, provider, model, input, output, time.
    auto stmt = lock.db().prepare("INSERT INTO token_usage VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // A failed ASSERT leaves this helper but not the test that called it; the test runs on without
    // the row.
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, id) && stmt->bind(2, conversation) && stmt->bind(3, provider) &&
                stmt->bind(4, model) && stmt->bind(5, in) && stmt->bind(6, out) &&
                stmt->bind(7, at));
    ASSERT_TRUE(stmt->run());
  }

  // c1 exists (updated 2025-03-10), c2 was deleted, c3 never existed.
  void seed() {
    exec(
        "INSERT INTO conversations VALUES ('c1', 'First chat', 'openai', 'gpt-4o', "
        "'2025-03-01 08:00:00', '2025-03-10 12:00:00');");
    // The sums the tests build on: input 100 + 10 + 1000 + 1 + 7 = 1118, output 50 + 5 + 500 + 1 +
    // 0 = 556.
    row("u1", "c1", "openai", "gpt-4o", 100, 50, "2025-03-01 08:00:00");
    row("u2", "c1", "anthropic", "claude", 10, 5, "2025-03-02 09:30:00");
    row("u3", "c2", "openai", "gpt-4o", 1000, 500, "2025-03-01 23:59:59");
    row("u4", "c2", "openai", "gpt-4o-mini", 1, 1, "2025-02-28 00:00:00");
    row("u5", "c3", "google", "gemini", 7, 0, "2025-03-05 10:00:00");
  }
};

TEST_F(UsageTest, EmptyTable) {
  // An empty range has neither bound and takes in all rows.
  auto s = get_usage_summary(*state, {});
  ASSERT_TRUE(s);
  // SUM over no rows is NULL in SQLite, yet the summary has to show 0. The text also pins the
  // order of the fields, which ordered_json keeps.
  EXPECT_EQ(nlohmann::ordered_json(*s).dump(),
            R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,"request_count":0})");
  EXPECT_TRUE(get_usage_by_provider(*state, {})->empty());
  EXPECT_TRUE(get_usage_per_conversation(*state, {})->empty());
  EXPECT_TRUE(get_usage_by_conversation(*state, "c1")->empty());
}

TEST_F(UsageTest, SaveStoresAnyValuesUnchanged) {
  // No conversation of this id is stored; the usage is recorded all the same, with empty names and
  // a negative count.
  ASSERT_TRUE(save_token_usage(*state, "never-stored", "", "", 0, -5));
  // Pasted into the SQL text, the quote in this model name would end the literal; as a bound value
  // it is stored character by character, which the comparison of r.model below confirms.
  ASSERT_TRUE(
      save_token_usage(*state, "never-stored", "p", "x'); DROP TABLE token_usage;--", kMax, kMin));
  auto rows = get_usage_by_conversation(*state, "never-stored");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The 4 marks the UUID version and [89ab] the variant; the remaining digits are free.
  static const std::regex kUuidV4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  static const std::regex kStamp("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
  for (const auto& r : *rows) {
    EXPECT_TRUE(std::regex_match(r.id, kUuidV4)) << r.id;
    EXPECT_TRUE(std::regex_match(r.created_at, kStamp)) << r.created_at;
  }
  EXPECT_NE((*rows)[0].id, (*rows)[1].id);
  // Same second: order between them is SQLite's, so look them up by content.
  std::int64_t seen_max = 0;
  for (const auto& r : *rows) {
    // The first save has an empty model and the second does not, which tells the rows apart
    // whatever their order.
    if (r.model.empty()) {
      EXPECT_EQ(r.input_tokens, 0);
      EXPECT_EQ(r.output_tokens, -5);
    } else {
      EXPECT_EQ(r.model, "x'); DROP TABLE token_usage;--");
      // Carried out of the loop so that the check behind it fails if no row took this branch.
      seen_max = r.input_tokens;
      EXPECT_EQ(r.output_tokens, kMin);
    }
  }
  EXPECT_EQ(seen_max, kMax);
}

TEST_F(UsageTest, SummaryAppliesTheRangeOnlyWithBothBounds) {
  seed();
  using O = std::optional<std::string>;
  struct Case {
    O from, to;
    std::int64_t input, output, count;
  };
  // The fourth case takes in u1, u2 and u3: 100 + 10 + 1000 = 1110 and 50 + 5 + 500 = 555. Cut to
  // dates, the upper bound "2025-03-02" is a prefix of u2's time and sorts before it, which leaves
  // u1 and u3 with 1100 and 550. A single date as both bounds matches nothing for the same reason.
  const Case cases[] = {
      {{}, {}, 1118, 556, 5},
      {"2025-03-01 08:00:00", {}, 1118, 556, 5},  // one bound alone is ignored
      {{}, "2025-03-01 08:00:00", 1118, 556, 5},
      // both ends included
      {"2025-03-01 08:00:00", "2025-03-02 09:30:00", 1110, 555, 3},
      // a date-only upper bound sorts before every stamp of that day
      {"2025-03-01", "2025-03-02", 1100, 550, 2},
      {"2025-02-28", "2025-02-28", 0, 0, 0},
      {"2025-02-28", "2025-02-28 23:59:59", 1, 1, 1},
      {"2099-01-01", "2000-01-01", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = get_usage_summary(*state, {c.from, c.to});
    ASSERT_TRUE(s) << s.error();
    const std::string label = c.from.value_or("-") + " .. " + c.to.value_or("-");
    EXPECT_EQ(s->input_tokens, c.input) << label;
    EXPECT_EQ(s->output_tokens, c.output) << label;
    EXPECT_EQ(s->total_tokens, c.input + c.output) << label;
    EXPECT_EQ(s->request_count, c.count) << label;
  }
}

TEST_F(UsageTest, ByProviderGroupsProviderAndModelLargestFirst) {
  seed();
  auto list = get_usage_by_provider(*state, {});
  ASSERT_TRUE(list);
  nlohmann::ordered_json j = *list;
  // u1 and u3 share provider and model: 1100 + 550 = 1650. openai comes twice because the model is
  // part of the group, and the rows run by total: 1650, 15, 7, 2.
  EXPECT_EQ(j.dump(),
            R"([{"provider":"openai","model":"gpt-4o","input_tokens":1100,"output_tokens":550,)"
            R"("total_tokens":1650,"request_count":2},)"
            R"({"provider":"anthropic","model":"claude","input_tokens":10,"output_tokens":5,)"
            R"("total_tokens":15,"request_count":1},)"
            R"({"provider":"google","model":"gemini","input_tokens":7,"output_tokens":0,)"
            R"("total_tokens":7,"request_count":1},)"
            R"({"provider":"openai","model":"gpt-4o-mini","input_tokens":1,"output_tokens":1,)"
            R"("total_tokens":2,"request_count":1}])");

  auto march2 = get_usage_by_provider(*state, {"2025-03-02", "2025-03-03"});
  ASSERT_TRUE(march2);
  // u2's time sorts after "2025-03-02" and before "2025-03-03", so these two dates take in the 2nd
  // and nothing of the 3rd.
  ASSERT_EQ(march2->size(), 1u);
  EXPECT_EQ((*march2)[0].model, "claude");
}

TEST_F(UsageTest, PerConversationTitlesActivityAndLatestModel) {
  seed();
  auto list = get_usage_per_conversation(*state, {});
  ASSERT_TRUE(list);
  // c1 adds up u1 and u2, 110 + 55 = 165, and c2 adds up u3 and u4, 1001 + 501 = 1502. The list
  // runs from the latest activity to the earliest: 10 March, 5 March, 1 March.
  nlohmann::ordered_json j = *list;
  // c1: stored title and updated_at, model of its newest row, totals of both rows.
  // c3: never stored -> "Unknown", newest usage time. c2: deleted -> the same rule.
  EXPECT_EQ(j.dump(),
            R"([{"conversation_id":"c1","title":"First chat","last_active":"2025-03-10 12:00:00",)"
            R"("provider":"anthropic","model":"claude","input_tokens":110,"output_tokens":55,)"
            R"("total_tokens":165,"request_count":2},)"
            R"({"conversation_id":"c3","title":"Unknown","last_active":"2025-03-05 10:00:00",)"
            R"("provider":"google","model":"gemini","input_tokens":7,"output_tokens":0,)"
            R"("total_tokens":7,"request_count":1},)"
            R"({"conversation_id":"c2","title":"Unknown","last_active":"2025-03-01 23:59:59",)"
            R"("provider":"openai","model":"gpt-4o","input_tokens":1001,"output_tokens":501,)"
            R"("total_tokens":1502,"request_count":2}])");

  // The range limits the counted rows but not a stored conversation's updated_at.
  auto first_day = get_usage_per_conversation(*state, {"2025-03-01", "2025-03-01 23:59:59"});
  ASSERT_TRUE(first_day);
  ASSERT_EQ(first_day->size(), 2u);
  EXPECT_EQ((*first_day)[0].conversation_id, "c1");
  EXPECT_EQ((*first_day)[0].last_active, "2025-03-10 12:00:00");
  // u2, the newest row of c1, lies outside the range, so the latest model is sought among the
  // counted rows alone and is that of u1.
  EXPECT_EQ((*first_day)[0].model, "gpt-4o");
  EXPECT_EQ((*first_day)[0].request_count, 1);
  // c2 comes in through u3 without u4 of 28 February; c3 has no row on this day and is missing
  // from the list.
  EXPECT_EQ((*first_day)[1].conversation_id, "c2");
  EXPECT_EQ((*first_day)[1].last_active, "2025-03-01 23:59:59");
}

// The grouping reports against the plain statements, with no hint for the planner and the join
// made before grouping, on a table built to provoke every tie: stored, deleted and never-stored
// conversations, conversations whose updated_at is the same, usage rows of one conversation with
// the same created_at but another model, and two provider groups with equal totals. The rows must
// be the same, in the same order, for every range.
class UsageReportsTest : public UsageTest {
 protected:
  // plain_rows puts a WHERE clause or nothing in place of {filter}. The total is the sole sort
  // key, so equal totals come in whatever order SQLite gives this statement, and the report has to
  // give the same.
  static constexpr const char* kPlainByProvider = R"sql(SELECT provider, model,
      SUM(input_tokens) as input_tokens, SUM(output_tokens) as output_tokens,
      SUM(input_tokens + output_tokens) as total_tokens, COUNT(*) as request_count
      FROM token_usage {filter} GROUP BY provider, model ORDER BY total_tokens DESC)sql";
  // provider and model are neither grouped nor aggregated. Beside a single MAX(), SQLite takes
  // such columns from the row that holds the maximum, which makes them the latest ones.
  // MAX(tu.created_at) therefore has to stay, even where updated_at supplies last_active.
  static constexpr const char* kPlainPerConversation = R"sql(SELECT tu.conversation_id,
      COALESCE(c.title, 'Unknown') as title,
      COALESCE(c.updated_at, MAX(tu.created_at)) as last_active, tu.provider, tu.model,
      SUM(tu.input_tokens) as input_tokens, SUM(tu.output_tokens) as output_tokens,
      SUM(tu.input_tokens + tu.output_tokens) as total_tokens, COUNT(*) as request_count
      FROM token_usage tu LEFT JOIN conversations c ON tu.conversation_id = c.id
      {filter} GROUP BY tu.conversation_id ORDER BY last_active DESC)sql";

  void seed_many() {
    // The fixed seed repeats the sequence on each run. The picks inside one argument list are
    // drawn in an order the compiler chooses, so fixed totals could not be expected of these rows.
    std::mt19937 rng(20250301);
    // Gives 0 to n - 1; n has to be positive.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto stamp = [](int day, int hour) {
      char text[32];
      // The padding to two digits matters: it makes the order of the texts the order of the times.
      std::snprintf(text, sizeof text, "2025-03-%02d %02d:00:00", day, hour);
      return std::string(text);
    };
    // One transaction for all the inserts; otherwise each would be committed on its own, which is
    // far slower on disk.
    exec("BEGIN;");
    // c0..c59 stored (three share each updated_at), d0..d19 deleted, n0..n4 never stored.
    for (int i = 0; i < 60; ++i) {
      // 1 + i / 3 gives c0 to c2 the 1st and c57 to c59 the 20th, at 12 o'clock. Usage rows have
      // the hours 0, 8 and 16, so an updated_at ties with other conversations' updated_at but not
      // with a usage time.
      exec("INSERT INTO conversations VALUES ('c" + std::to_string(i) + "', 'Chat " +
           std::to_string(i) + "', 'p', 'm', '2025-03-01 00:00:00', '" + stamp(1 + i / 3, 12) +
           "');");
    }
    const char* providers[] = {"openai", "anthropic", "google", "ollama"};
    const char* models[] = {"a", "b", "c"};
    for (int k = 0; k < 3000; ++k) {
      // 0 to 59 name stored conversations, 60 to 79 become d0 to d19, and 80 to 84 become n0 to
      // n4; 83, for example, gives n3.
      const int which = pick(85);
      const std::string conversation = which < 60   ? "c" + std::to_string(which)
                                       : which < 80 ? "d" + std::to_string(which - 60)
                                                    : "n" + std::to_string(which - 80);
      // Few distinct times: many rows of one conversation share their newest created_at.
      row("u" + std::to_string(k), conversation, providers[pick(4)], models[pick(3)], pick(500),
          pick(200), stamp(1 + pick(20), pick(3) * 8));
    }
    // Two groups with the same total, 77 + 0 and 70 + 7. mistral is not among the random
    // providers, so no other row can join them and break the tie.
    row("tie1", "c1", "mistral", "x", 77, 0, stamp(5, 8));
    row("tie2", "c2", "mistral", "y", 70, 7, stamp(5, 8));
    exec("COMMIT;");
  }

  // The rows of a plain statement, as JSON objects keyed by column name.
  nlohmann::ordered_json plain_rows(const char* text, const DateRange& range,
                                    const std::string& column) {
    // Both bounds or none, the rule the reports follow: with one bound alone the statement runs
    // unfiltered and nothing is bound. The caller names the column because the joined statement
    // knows the table by its alias tu.
    const bool filter = range.from_date && range.to_date;
    const std::string where =
        filter ? "WHERE " + column + " >= ?1 AND " + column + " <= ?2" : std::string();
    std::string sql = text;
    // 8 is the length of "{filter}". A text without it would make replace throw, as find would
    // give npos.
    sql.replace(sql.find("{filter}"), 8, where);
    auto lock = state->lock();
    auto stmt = lock.db().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    if (filter) {
      EXPECT_TRUE(stmt->bind(1, *range.from_date) && stmt->bind(2, *range.to_date));
    }
    auto out = nlohmann::ordered_json::array();
    while (true) {
      auto more = stmt->step();
      // ASSERT macros need a function that returns void, so a failed step is recorded here and the
      // loop is left by hand on the next line.
      EXPECT_TRUE(more) << more.error();
      if (!more || !*more) break;
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      for (int c = 0; c < sqlite3_column_count(stmt->handle()); ++c) {
        const char* name = sqlite3_column_name(stmt->handle(), c);
        // Integers are tried first, then text. Anything else, such as NULL, a real, a blob or text
        // that is not UTF-8, becomes a marker that the test of odd values filters on.
        if (auto n = stmt->int64(c)) {
          row[name] = *n;
        } else {
          row[name] = stmt->text(c).value_or("<unreadable>");
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }
};

TEST_F(UsageReportsTest, GroupingReportsGiveThePlainStatementsRowsInTheirOrder) {
  seed_many();
  // Their usage rows stay, so both move to the title "Unknown" and the newest usage time, and
  // still count among the 85 below.
  exec("DELETE FROM conversations WHERE id IN ('c7', 'c8');");  // deleted after their usage
  using O = std::optional<std::string>;
  const DateRange ranges[] = {
      {},
      {"2025-03-04 08:00:00", "2025-03-12 16:00:00"},  // bounds equal to stored stamps
      {"2025-03-04", "2025-03-12"},                    // date-only: the 12th is left out
      {"2025-03-04 08:00:00", {}},                     // one bound alone: every row
      {O{}, "2025-03-02"},
      {"2025-03-20", "2025-03-01"},  // reversed: nothing
  };
  for (const auto& range : ranges) {
    const std::string label = range.from_date.value_or("-") + " .. " + range.to_date.value_or("-");
    auto per = get_usage_per_conversation(*state, range);
    ASSERT_TRUE(per) << per.error();
    // Comparing the dumped texts checks the field order, the values and the row order at once.
    EXPECT_EQ(nlohmann::ordered_json(*per).dump(),
              plain_rows(kPlainPerConversation, range, "tu.created_at").dump())
        << label;
    auto by = get_usage_by_provider(*state, range);
    ASSERT_TRUE(by) << by.error();
    EXPECT_EQ(nlohmann::ordered_json(*by).dump(),
              plain_rows(kPlainByProvider, range, "created_at").dump())
        << label;
    // Without a filter each conversation id has to appear: 60 + 20 + 5 = 85. This also rules out
    // that both sides agree by being empty or equally short.
    if (!range.from_date || !range.to_date) {
      EXPECT_EQ(per->size(), 85u) << label;
    }
  }
}

// Values the typed reads refuse, among the ordinary rows: each report is still the statement's
// rows without the groups it cannot read, whichever way it was summed.
TEST_F(UsageReportsTest, GroupsWithValuesOfAnotherKindAreLeftOutAsByTheStatements) {
  seed_many();
  // One odd value can cost a whole group: a single 1.5 turns SUM into a real number, which the
  // integer read refuses, so the group goes and not just the row.
  const char* odd[] = {
      "INSERT INTO token_usage VALUES ('o1', 42, 'openai', 'a', 1, 1, '2025-03-05 08:00:00');",
      "INSERT INTO token_usage VALUES ('o2', 'c3', x'6f70', 'a', 1, 1, '2025-03-05 08:00:00');",
      "INSERT INTO token_usage VALUES ('o3', 'c4', 'openai', CAST(x'ff' AS TEXT), 1, 1, "
      "'2025-03-05 08:00:00');",
      "INSERT INTO token_usage VALUES ('o4', 'c5', 'openai', 'a', 1.5, 1, '2025-03-05 08:00:00');",
      "INSERT INTO token_usage VALUES ('o5', 'c6', 'openai', 'a', 1, 1, x'32303235');",
      "UPDATE conversations SET title = CAST(x'c3' AS TEXT) WHERE id = 'c9';",
  };
  // The statement's rows whose every value has the kind the report's fields have.
  auto readable = [](const nlohmann::ordered_json& rows, std::size_t texts) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
      // Counts the columns passed so far. The first texts of them must be readable texts, 5 in the
      // conversation report and 2 in the provider report, and those behind must be integers. Once
      // ok is false the count stops, which does not matter as the row is already refused.
      std::size_t i = 0;
      bool ok = true;
      for (const auto& [name, value] : row.items()) {
        ok = ok && (i++ < texts ? value.is_string() && value != "<unreadable>"
                                : value.is_number_integer());
      }
      if (ok) out.push_back(row);
    }
    return out;
  };
  for (const char* change : odd) {
    // The changes are not undone, so each round runs on top of the earlier ones and the last has
    // all of them in place.
    exec(change);
    // The second range includes 5 March, the day of the added rows whose time is a text, so those
    // values are met with and without a filter.
    for (const DateRange& range : {DateRange{}, DateRange{"2025-03-04", "2025-03-12"}}) {
      auto per = get_usage_per_conversation(*state, range);
      ASSERT_TRUE(per) << per.error();
      EXPECT_EQ(nlohmann::ordered_json(*per).dump(),
                readable(plain_rows(kPlainPerConversation, range, "tu.created_at"), 5).dump())
          << change;
      auto by = get_usage_by_provider(*state, range);
      ASSERT_TRUE(by) << by.error();
      EXPECT_EQ(nlohmann::ordered_json(*by).dump(),
                readable(plain_rows(kPlainByProvider, range, "created_at"), 2).dump())
          << change;
    }
  }
}

TEST_F(UsageTest, ByConversationIgnoresOthersOldestFirst) {
  seed();
  auto rows = get_usage_by_conversation(*state, "c2");
  ASSERT_TRUE(rows);
  nlohmann::ordered_json j = *rows;
  // u4 was inserted after u3 but has the earlier time and so comes first: the order is by
  // created_at, not by insertion.
  EXPECT_EQ(j.dump(),
            R"([{"id":"u4","conversation_id":"c2","provider":"openai","model":"gpt-4o-mini",)"
            R"("input_tokens":1,"output_tokens":1,"created_at":"2025-02-28 00:00:00"},)"
            R"({"id":"u3","conversation_id":"c2","provider":"openai","model":"gpt-4o",)"
            R"("input_tokens":1000,"output_tokens":500,"created_at":"2025-03-01 23:59:59"}])");
}

TEST_F(UsageTest, ClearAllLeavesConversations) {
  seed();
  ASSERT_TRUE(clear_all_token_usage(*state));
  EXPECT_EQ(get_usage_summary(*state, {})->request_count, 0);
  // The one conversation is c1, which seed() stores.
  EXPECT_EQ(get_conversations(*state)->size(), 1u);
}

TEST_F(UsageTest, OverflowingTotalsAreErrorsNotEmptyReports) {
  // Both rows share conversation, provider and model, so kMax + 1 overflows in the grouped reports
  // as well as in the summary. Within each row, input plus output still fits.
  row("a", "c", "p", "m", kMax, 0, "2025-01-01 00:00:00");
  row("b", "c", "p", "m", 1, 0, "2025-01-01 00:00:01");
  auto s = get_usage_summary(*state, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "DB error: integer overflow");
  auto p = get_usage_by_provider(*state, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "DB error: integer overflow");
  auto c = get_usage_per_conversation(*state, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "DB error: integer overflow");
}

TEST_F(UsageTest, DamagedRowsAreLeftOutOfLists) {
  seed();
  // Both rows lie between u4 and u3 in time, so one that is readable shows up in the middle of the
  // list.
  exec(
      "INSERT INTO token_usage VALUES ('bad', 'c2', 'openai', 'gpt-4o', '12', 1, "
      "'2025-03-01 00:00:01');"
      "INSERT INTO token_usage VALUES ('bad2', 'c2', 'openai', CAST(x'ff' AS TEXT), 1, 1, "
      "'2025-03-01 00:00:02');");
  // '12' in an INTEGER column is stored as the integer 12 (column affinity): still readable.
  auto rows = get_usage_by_conversation(*state, "c2");
  ASSERT_TRUE(rows);
  // u4, bad and u3; bad2 is left out because its model is not valid UTF-8.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].id, "bad");
  EXPECT_EQ((*rows)[1].input_tokens, 12);
  // This text cannot be turned into a number, so the INTEGER column keeps it as text; the typed
  // read refuses it and the row drops out.
  exec("UPDATE token_usage SET input_tokens = 'twelve' WHERE id = 'bad';");
  rows = get_usage_by_conversation(*state, "c2");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // dump() would throw if the invalid bytes of bad2 had reached the list.
  EXPECT_NO_THROW((void)nlohmann::ordered_json(*rows).dump());
}

TEST_F(UsageTest, SummaryWithUnreadableTotalFails) {
  // input + output beyond 64 bits turns into a real number in SQLite, which no count can hold.
  row("a", "c", "p", "m", kMax, 1, "2025-01-01 00:00:00");
  auto s = get_usage_summary(*state, {});
  ASSERT_FALSE(s);
  // The index counts from 0: the input sum and the output sum fit on their own, and the third
  // value, the total, does not. Unlike SUM over integers, which raises an error on overflow, the +
  // operator goes over to a real number, hence a different message from the test of overflowing
  // sums.
  EXPECT_EQ(s.error().rfind("DB error: Invalid column type Real at index: 2", 0), 0u) << s.error();
}

}  // namespace
}  // namespace pv
