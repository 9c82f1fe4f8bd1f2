#pragma once
// Token usage: the page saves one row per model turn that reported counts, and reads reports.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/database.hpp"
#include "framework/result.hpp"

namespace pv {

// One row of `token_usage`.
struct TokenUsageRecord {
  std::string id;
  std::string conversation_id;
  std::string provider;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string created_at;
};

// Totals of one provider and model.
struct UsageByProvider {
  std::string provider;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t request_count = 0;
};

// Totals of one conversation id; title "Unknown" once the conversation is deleted.
struct UsagePerConversation {
  std::string conversation_id;
  std::string title;
  std::string last_active;
  std::string provider;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t request_count = 0;
};

// Totals over all selected rows.
struct UsageSummary {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t request_count = 0;
};

// JSON objects with the fields in record order.
void to_json(nlohmann::ordered_json& j, const TokenUsageRecord& r);
void to_json(nlohmann::ordered_json& j, const UsageByProvider& r);
void to_json(nlohmann::ordered_json& j, const UsagePerConversation& r);
void to_json(nlohmann::ordered_json& j, const UsageSummary& r);

// Optional report bounds: rows are limited to from <= created_at <= to (text comparison) only when
// both are given; one bound alone is ignored.
struct DateRange {
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
};

// Commands. Each takes the DbState lock for its whole run and fails with "DB error: {}".
Result<void> save_token_usage(DbState& state, const std::string& conversation_id,
                              const std::string& provider, const std::string& model,
                              std::int64_t input_tokens, std::int64_t output_tokens);
Result<UsageSummary> get_usage_summary(DbState& state, const DateRange& range);
Result<std::vector<UsageByProvider>> get_usage_by_provider(DbState& state, const DateRange& range);
Result<std::vector<UsagePerConversation>> get_usage_per_conversation(DbState& state,
                                                                     const DateRange& range);
Result<std::vector<TokenUsageRecord>> get_usage_by_conversation(DbState& state,
                                                                const std::string& conversation_id);
Result<void> clear_all_token_usage(DbState& state);

}  // namespace pv
