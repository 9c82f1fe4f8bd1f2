#include "commands/usage.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "framework/uuid.hpp"

namespace pv {

namespace {

constexpr const char* kInsertUsage =
    "INSERT INTO token_usage (id, conversation_id, provider, model, input_tokens, output_tokens)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

constexpr const char* kSummary = R"sql(SELECT COALESCE(SUM(input_tokens), 0),
                    COALESCE(SUM(output_tokens), 0),
                    COALESCE(SUM(input_tokens + output_tokens), 0),
                    COUNT(*)
             FROM token_usage)sql";

constexpr const char* kSummaryRange = R"sql(SELECT COALESCE(SUM(input_tokens), 0),
                    COALESCE(SUM(output_tokens), 0),
                    COALESCE(SUM(input_tokens + output_tokens), 0),
                    COUNT(*)
             FROM token_usage
             WHERE created_at >= ?1 AND created_at <= ?2)sql";

// The two grouping reports read the table in storage order (NOT INDEXED) and sort it for the
// GROUP BY. Left to itself SQLite walks an index in group order instead and looks every usage row
// up in the table from there, one random page read per row: about twice the time at 100,000 rows.
constexpr const char* kByProvider = R"sql(SELECT provider, model,
                    SUM(input_tokens) as input_tokens,
                    SUM(output_tokens) as output_tokens,
                    SUM(input_tokens + output_tokens) as total_tokens,
                    COUNT(*) as request_count
             FROM token_usage NOT INDEXED
             GROUP BY provider, model
             ORDER BY total_tokens DESC)sql";

constexpr const char* kByProviderRange = R"sql(SELECT provider, model,
                    SUM(input_tokens) as input_tokens,
                    SUM(output_tokens) as output_tokens,
                    SUM(input_tokens + output_tokens) as total_tokens,
                    COUNT(*) as request_count
             FROM token_usage NOT INDEXED
             WHERE created_at >= ?1 AND created_at <= ?2
             GROUP BY provider, model
             ORDER BY total_tokens DESC)sql";

// The usage rows are summed per conversation first and only then joined with their conversation,
// so the join looks up one row per conversation instead of one per usage row. provider and model
// come from the row with the newest created_at: SQLite takes bare columns beside a single max()
// from the row that gave the maximum (the first such row in scan order on a tie, as in a join of
// every row). The title and updated_at of the conversation are the same for all its rows.
constexpr const char* kPerConversation = R"sql(SELECT u.conversation_id,
                    COALESCE(c.title, 'Unknown') as title,
                    COALESCE(c.updated_at, u.newest) as last_active,
                    u.provider, u.model,
                    u.input_tokens, u.output_tokens, u.total_tokens, u.request_count
             FROM (SELECT conversation_id, MAX(created_at) as newest, provider, model,
                          SUM(input_tokens) as input_tokens,
                          SUM(output_tokens) as output_tokens,
                          SUM(input_tokens + output_tokens) as total_tokens,
                          COUNT(*) as request_count
                   FROM token_usage NOT INDEXED
                   GROUP BY conversation_id) u
             LEFT JOIN conversations c ON u.conversation_id = c.id
             ORDER BY last_active DESC)sql";

constexpr const char* kPerConversationRange = R"sql(SELECT u.conversation_id,
                    COALESCE(c.title, 'Unknown') as title,
                    COALESCE(c.updated_at, u.newest) as last_active,
                    u.provider, u.model,
                    u.input_tokens, u.output_tokens, u.total_tokens, u.request_count
             FROM (SELECT conversation_id, MAX(created_at) as newest, provider, model,
                          SUM(input_tokens) as input_tokens,
                          SUM(output_tokens) as output_tokens,
                          SUM(input_tokens + output_tokens) as total_tokens,
                          COUNT(*) as request_count
                   FROM token_usage NOT INDEXED
                   WHERE created_at >= ?1 AND created_at <= ?2
                   GROUP BY conversation_id) u
             LEFT JOIN conversations c ON u.conversation_id = c.id
             ORDER BY last_active DESC)sql";

constexpr const char* kByConversation =
    R"sql(SELECT id, conversation_id, provider, model, input_tokens, output_tokens, created_at
             FROM token_usage
             WHERE conversation_id = ?1
             ORDER BY created_at ASC)sql";

// The usage rows the two grouping reports count, in storage order.
constexpr const char* kCountedRows =
    R"sql(SELECT conversation_id, created_at, provider, model, input_tokens, output_tokens
             FROM token_usage NOT INDEXED)sql";

constexpr const char* kCountedRowsRange =
    R"sql(SELECT conversation_id, created_at, provider, model, input_tokens, output_tokens
             FROM token_usage NOT INDEXED
             WHERE created_at >= ?1 AND created_at <= ?2)sql";

constexpr const char* kConversationsOfUsage = "SELECT id, title, updated_at FROM conversations";

bool has_range(const DateRange& r) {
  return r.from_date.has_value() && r.to_date.has_value();
}

// Prepares the filtered or the plain text of a range report and binds the bounds.
Result<sql::Statement> prepare_range_report(sql::Database& db, const char* plain,
                                            const char* filtered, const DateRange& range) {
  const bool filter = has_range(range);
  auto stmt = db.prepare(filter ? filtered : plain);
  if (!stmt) return fail(db_error(stmt.error()));
  if (filter) {
    if (auto b = stmt->bind(1, *range.from_date); !b) return fail(db_error(b.error()));
    if (auto b = stmt->bind(2, *range.to_date); !b) return fail(db_error(b.error()));
  }
  return stmt;
}

bool read_token_usage_row(const sql::Statement& s, TokenUsageRecord& r) {
  return s.read(0, r.id) && s.read(1, r.conversation_id) && s.read(2, r.provider) &&
         s.read(3, r.model) && s.read(4, r.input_tokens) && s.read(5, r.output_tokens) &&
         s.read(6, r.created_at);
}

bool read_usage_by_provider_row(const sql::Statement& s, UsageByProvider& r) {
  return s.read(0, r.provider) && s.read(1, r.model) && s.read(2, r.input_tokens) &&
         s.read(3, r.output_tokens) && s.read(4, r.total_tokens) && s.read(5, r.request_count);
}

bool read_usage_per_conversation_row(const sql::Statement& s, UsagePerConversation& r) {
  return s.read(0, r.conversation_id) && s.read(1, r.title) && s.read(2, r.last_active) &&
         s.read(3, r.provider) && s.read(4, r.model) && s.read(5, r.input_tokens) &&
         s.read(6, r.output_tokens) && s.read(7, r.total_tokens) && s.read(8, r.request_count);
}

// The grouping reports are summed here, from one scan of the rows in storage order: SQLite groups
// by sorting every counted row (at 100,000 rows of ids, times, names and counts that sort was most
// of each report's time), where a hash of the groups needs no sort. The statements above stay the
// reports' definition and answer whenever the sums here could differ from theirs: a counted value
// of another storage class or invalid UTF-8 (the statement's typed reads leave such a group out),
// or a sum or a row's total beyond 64 bits (an error, or a real number, in SQLite). Groups come out
// in the statements' order: by the grouping key's bytes, then stably by the ORDER BY, as SQLite's
// sorter gives them (UsageReportsTest holds the two to the same rows on ties of every kind).
struct CountedRow {
  std::string conversation_id, created_at, provider, model;
  std::int64_t input_tokens = 0, output_tokens = 0;
};

struct Sums {
  std::int64_t input_tokens = 0, output_tokens = 0, total_tokens = 0, request_count = 0;
  // False when a sum or the row's total leaves 64 bits.
  bool add(const CountedRow& r) {
    std::int64_t total = 0;
    ++request_count;
    return !__builtin_add_overflow(r.input_tokens, r.output_tokens, &total) &&
           !__builtin_add_overflow(input_tokens, r.input_tokens, &input_tokens) &&
           !__builtin_add_overflow(output_tokens, r.output_tokens, &output_tokens) &&
           !__builtin_add_overflow(total_tokens, total, &total_tokens);
  }
};

// Calls `take` (const CountedRow& -> bool) for each counted row of the range. Gives false when a
// row cannot be read exactly or `take` refuses it: the statement is to answer instead.
template <class Take>
Result<bool> scan_counted_rows(sql::Database& db, const DateRange& range, Take take) {
  auto stmt = prepare_range_report(db, kCountedRows, kCountedRowsRange, range);
  if (!stmt) return fail(stmt.error());
  CountedRow row;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(db_error(more.error()));
    if (!*more) return true;
    if (!stmt->read(0, row.conversation_id) || !stmt->read(1, row.created_at) ||
        !stmt->read(2, row.provider) || !stmt->read(3, row.model) ||
        !stmt->read(4, row.input_tokens) || !stmt->read(5, row.output_tokens) || !take(row)) {
      return false;
    }
  }
}

// The provider report summed here; nothing when the statement is to answer.
Result<std::optional<std::vector<UsageByProvider>>> summed_by_provider(sql::Database& db,
                                                                       const DateRange& range) {
  std::map<std::pair<std::string, std::string>, Sums> groups;
  std::pair<std::string, std::string> key;
  Sums* last = nullptr;
  auto scanned = scan_counted_rows(db, range, [&](const CountedRow& r) {
    // Rows of one provider and model often follow each other.
    if (last == nullptr || key.first != r.provider || key.second != r.model) {
      key.first = r.provider;
      key.second = r.model;
      last = &groups[key];
    }
    return last->add(r);
  });
  if (!scanned) return fail(scanned.error());
  if (!*scanned) return std::nullopt;
  std::vector<UsageByProvider> out;
  out.reserve(groups.size());
  for (const auto& [names, sums] : groups) {
    out.push_back({names.first, names.second, sums.input_tokens, sums.output_tokens,
                   sums.total_tokens, sums.request_count});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.total_tokens > b.total_tokens; });
  return out;
}

// The per-conversation report summed here; nothing when the statement is to answer.
Result<std::optional<std::vector<UsagePerConversation>>> summed_per_conversation(
    sql::Database& db, const DateRange& range) {
  struct Group {
    std::string newest, provider, model, title, updated_at;
    bool stored = false;
    Sums sums;
  };
  std::unordered_map<std::string, Group> groups;
  std::string last_id;
  Group* last = nullptr;
  auto scanned = scan_counted_rows(db, range, [&](const CountedRow& r) {
    // A conversation's rows often follow each other (one chat's turns).
    const bool fresh = last == nullptr || r.conversation_id != last_id;
    bool added = false;
    if (fresh) {
      auto [at, inserted] = groups.try_emplace(r.conversation_id);
      last = &at->second;
      last_id = r.conversation_id;
      added = inserted;
    }
    Group& g = *last;
    // provider and model of the newest row, the first of equally new ones (max()'s bare columns).
    if (added || r.created_at > g.newest) {
      g.newest = r.created_at;
      g.provider = r.provider;
      g.model = r.model;
    }
    return g.sums.add(r);
  });
  if (!scanned) return fail(scanned.error());
  if (!*scanned) return std::nullopt;
  // The conversations in one pass (a look-up per group cost more than the sums at 10,000 groups).
  // An id that is not readable text matches no group: every group's id was read as text.
  auto conversations = db.prepare(kConversationsOfUsage);
  if (!conversations) return fail(db_error(conversations.error()));
  std::string id;
  for (;;) {
    auto more = conversations->step();
    if (!more) return fail(db_error(more.error()));
    if (!*more) break;
    if (!conversations->read(0, id)) continue;
    auto at = groups.find(id);
    if (at == groups.end()) continue;
    Group& g = at->second;
    if (!conversations->read(1, g.title) || !conversations->read(2, g.updated_at)) {
      return std::nullopt;
    }
    g.stored = true;
  }
  std::vector<std::pair<const std::string, Group>*> order;
  order.reserve(groups.size());
  for (auto& entry : groups) order.push_back(&entry);
  std::sort(order.begin(), order.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<UsagePerConversation> out;
  out.reserve(order.size());
  for (auto* entry : order) {
    Group& g = entry->second;
    UsagePerConversation& row = out.emplace_back();
    row.conversation_id = entry->first;
    row.title = g.stored ? std::move(g.title) : "Unknown";
    row.last_active = g.stored ? std::move(g.updated_at) : std::move(g.newest);
    row.provider = std::move(g.provider);
    row.model = std::move(g.model);
    row.input_tokens = g.sums.input_tokens;
    row.output_tokens = g.sums.output_tokens;
    row.total_tokens = g.sums.total_tokens;
    row.request_count = g.sums.request_count;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.last_active > b.last_active; });
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TokenUsageRecord& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["conversation_id"] = r.conversation_id;
  j["provider"] = r.provider;
  j["model"] = r.model;
  j["input_tokens"] = r.input_tokens;
  j["output_tokens"] = r.output_tokens;
  j["created_at"] = r.created_at;
}

void to_json(nlohmann::ordered_json& j, const UsageByProvider& r) {
  j = nlohmann::ordered_json::object();
  j["provider"] = r.provider;
  j["model"] = r.model;
  j["input_tokens"] = r.input_tokens;
  j["output_tokens"] = r.output_tokens;
  j["total_tokens"] = r.total_tokens;
  j["request_count"] = r.request_count;
}

void to_json(nlohmann::ordered_json& j, const UsagePerConversation& r) {
  j = nlohmann::ordered_json::object();
  j["conversation_id"] = r.conversation_id;
  j["title"] = r.title;
  j["last_active"] = r.last_active;
  j["provider"] = r.provider;
  j["model"] = r.model;
  j["input_tokens"] = r.input_tokens;
  j["output_tokens"] = r.output_tokens;
  j["total_tokens"] = r.total_tokens;
  j["request_count"] = r.request_count;
}

void to_json(nlohmann::ordered_json& j, const UsageSummary& r) {
  j = nlohmann::ordered_json::object();
  j["input_tokens"] = r.input_tokens;
  j["output_tokens"] = r.output_tokens;
  j["total_tokens"] = r.total_tokens;
  j["request_count"] = r.request_count;
}

Result<void> save_token_usage(DbState& state, const std::string& conversation_id,
                              const std::string& provider, const std::string& model,
                              std::int64_t input_tokens, std::int64_t output_tokens) {
  auto lock = state.lock();
  const std::string id = random_uuid_v4();
  auto stmt = lock.db().prepare(kInsertUsage);
  if (!stmt) return fail(db_error(stmt.error()));
  Result<void> b;
  if (b = stmt->bind(1, id); !b) return fail(db_error(b.error()));
  if (b = stmt->bind(2, conversation_id); !b) return fail(db_error(b.error()));
  if (b = stmt->bind(3, provider); !b) return fail(db_error(b.error()));
  if (b = stmt->bind(4, model); !b) return fail(db_error(b.error()));
  if (b = stmt->bind(5, input_tokens); !b) return fail(db_error(b.error()));
  if (b = stmt->bind(6, output_tokens); !b) return fail(db_error(b.error()));
  if (auto r = stmt->run(); !r) return fail(db_error(r.error()));
  return {};
}

Result<UsageSummary> get_usage_summary(DbState& state, const DateRange& range) {
  auto lock = state.lock();
  auto stmt = prepare_range_report(lock.db(), kSummary, kSummaryRange, range);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(db_error(row.error()));
  if (!*row) return fail(db_error("Query returned no rows"));
  UsageSummary out;
  std::int64_t* fields[] = {&out.input_tokens, &out.output_tokens, &out.total_tokens,
                            &out.request_count};
  for (int i = 0; i < 4; ++i) {
    auto v = stmt->int64(i);
    if (!v) return fail(db_error(stmt->column_type_error(i, "Integer")));
    *fields[i] = *v;
  }
  return out;
}

Result<std::vector<UsageByProvider>> get_usage_by_provider(DbState& state, const DateRange& range) {
  auto lock = state.lock();
  auto summed = summed_by_provider(lock.db(), range);
  if (!summed) return fail(summed.error());
  if (*summed) return std::move(**summed);
  auto stmt = prepare_range_report(lock.db(), kByProvider, kByProviderRange, range);
  if (!stmt) return fail(stmt.error());
  auto rows = sql::collect_rows<UsageByProvider>(*stmt, read_usage_by_provider_row);
  if (!rows) return fail(db_error(rows.error()));
  return rows;
}

Result<std::vector<UsagePerConversation>> get_usage_per_conversation(DbState& state,
                                                                     const DateRange& range) {
  auto lock = state.lock();
  auto summed = summed_per_conversation(lock.db(), range);
  if (!summed) return fail(summed.error());
  if (*summed) return std::move(**summed);
  auto stmt = prepare_range_report(lock.db(), kPerConversation, kPerConversationRange, range);
  if (!stmt) return fail(stmt.error());
  auto rows = sql::collect_rows<UsagePerConversation>(*stmt, read_usage_per_conversation_row);
  if (!rows) return fail(db_error(rows.error()));
  return rows;
}

Result<std::vector<TokenUsageRecord>> get_usage_by_conversation(
    DbState& state, const std::string& conversation_id) {
  auto lock = state.lock();
  auto stmt = lock.db().prepare(kByConversation);
  if (!stmt) return fail(db_error(stmt.error()));
  if (auto b = stmt->bind(1, conversation_id); !b) return fail(db_error(b.error()));
  auto rows = sql::collect_rows<TokenUsageRecord>(*stmt, read_token_usage_row);
  if (!rows) return fail(db_error(rows.error()));
  return rows;
}

Result<void> clear_all_token_usage(DbState& state) {
  auto lock = state.lock();
  auto stmt = lock.db().prepare("DELETE FROM token_usage");
  if (!stmt) return fail(db_error(stmt.error()));
  if (auto r = stmt->run(); !r) return fail(db_error(r.error()));
  return {};
}

}  // namespace pv
