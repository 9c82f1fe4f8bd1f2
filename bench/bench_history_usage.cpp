// History and token-usage commands at scale, side by side with the same SQL run two other ways:
//
//   ours  the command body as the dispatcher calls it (lock, prepare, bind, step, typed reads into
//         records); "+json" adds what the bridge does with the result (to ordered_json and dump)
//   C     the bare C API on the same connection: prepare, bind, step, read every column, finalize,
//         nothing kept; the floor any wrapper can reach
//   cli   the sqlite3 shell on the same file, the statement repeated K times in one script with
//         its rows printed to /dev/null; the shell's start-up (measured with an empty script) is
//         subtracted and the rest divided by K
//
// The machine is shared, so the primary figure is CPU time (the calling thread's for ours and C,
// the shell process's user+sys from wait4 for the shell), which time-sharing does not inflate;
// wall time of ours is printed beside it. The three ways run interleaved, one of each per round,
// and each figure is the median over the rounds, on a warm page cache. The database holds 10,000
// conversations with 20 messages each and grows its token_usage table through 10k, 100k and 1M
// rows; every query is timed at each point.
//
// Usage: bench_history_usage [--dir DIR] [--quick] [--sqlite3 PATH] [--points N,N,...]
//                            [--rounds N] [--keep-heap]
// --mmap BYTES sets PRAGMA mmap_size on our connection and in the shell's scripts.
// --keep-heap raises glibc's trim and mmap thresholds, so freed list memory stays in the heap
// instead of going back to the kernel after every call (see docs/performance.md).
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "commands/database.hpp"
#include "commands/history.hpp"
#include "commands/usage.hpp"
#include "framework/uuid.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using pv::DbState;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_history_usage: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(pv::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}
void must(pv::Result<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};

// One timed call of `fn`, repeated `reps` times, per call.
Sample time_calls(const std::function<void()>& fn, int reps) {
  const auto w0 = Clock::now();
  const double c0 = thread_cpu_seconds();
  for (int i = 0; i < reps; ++i) fn();
  return {seconds_since(w0) / reps, (thread_cpu_seconds() - c0) / reps};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// ---- data ---------------------------------------------------------------------------------------

const char* const kProviders[][3] = {{"openai", "gpt-4o", "gpt-4o-mini"},
                                     {"anthropic", "claude-sonnet", "claude-haiku"},
                                     {"google", "gemini-pro", "gemini-flash"},
                                     {"grok", "grok-3", "grok-3-mini"},
                                     {"mistral", "mistral-large", "mistral-small"},
                                     {"ollama", "llama3", "qwen"},
                                     {"lmstudio", "phi", "gemma"}};

// "2025-MM-DD HH:MM:SS" for a second of the year 2025.
std::string stamp(long second_of_year) {
  std::time_t t = 1735689600 + second_of_year;  // 2025-01-01 00:00:00 UTC
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

struct Seeded {
  std::vector<std::string> conversation_ids;
  std::string largest_conversation;
};

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    die("exec: " + std::string(err ? err : "?"));
  }
}

Seeded seed_history(DbState& state, int conversations, int messages_each, std::mt19937_64& rng) {
  Seeded out;
  auto lock = state.lock();
  sqlite3* db = lock.db().handle();
  exec(db, "BEGIN");
  auto conv = must(lock.db().prepare("INSERT INTO conversations VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
                   "prepare");
  auto msg = must(lock.db().prepare("INSERT INTO messages VALUES (?1, ?2, ?3, ?4, ?5)"), "prepare");
  std::uniform_int_distribution<int> len(40, 1500);
  std::uniform_int_distribution<long> when(0, 364L * 86400);
  std::size_t largest = 0;
  const std::string filler =
      "The quick brown fox jumps over the lazy dog; grüße, 你好, ünïcödé text of a chat answer. ";
  for (int c = 0; c < conversations; ++c) {
    const std::string id = pv::random_uuid_v4();
    out.conversation_ids.push_back(id);
    const long created = when(rng);
    const auto& p = kProviders[c % 7];
    must(conv.bind(1, id), "bind");
    must(conv.bind(2, "Conversation " + std::to_string(c) + " about something"), "bind");
    must(conv.bind(3, std::string_view(p[0])), "bind");
    must(conv.bind(4, std::string_view(p[1 + c % 2])), "bind");
    must(conv.bind(5, stamp(created)), "bind");
    must(conv.bind(6, stamp(created + messages_each * 30)), "bind");
    must(conv.run(), "insert conversation");
    conv.reset();
    std::size_t bytes = 0;
    for (int m = 0; m < messages_each; ++m) {
      std::string content;
      const int n = len(rng);
      while (static_cast<int>(content.size()) < n) content += filler;
      bytes += content.size();
      must(msg.bind(1, pv::random_uuid_v4()), "bind");
      must(msg.bind(2, id), "bind");
      must(msg.bind(3, std::string_view(m % 2 == 0 ? "user" : "assistant")), "bind");
      must(msg.bind(4, content), "bind");
      must(msg.bind(5, stamp(created + m * 30)), "bind");
      must(msg.run(), "insert message");
      msg.reset();
    }
    if (bytes > largest) {
      largest = bytes;
      out.largest_conversation = id;
    }
  }
  exec(db, "COMMIT");
  return out;
}

// Adds usage rows until the table holds `target` rows, spread over the year and over the
// conversations (one in twenty names a conversation that no longer exists).
void grow_usage(DbState& state, const Seeded& seeded, long target, std::mt19937_64& rng) {
  auto lock = state.lock();
  sqlite3* db = lock.db().handle();
  auto count = must(lock.db().prepare("SELECT COUNT(*) FROM token_usage"), "prepare");
  must(count.step(), "count");
  long have = static_cast<long>(count.int64(0).value_or(0));
  count.reset();
  exec(db, "BEGIN");
  {
    auto ins =
        must(lock.db().prepare("INSERT INTO token_usage VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
             "prepare");
    std::uniform_int_distribution<std::size_t> which(0, seeded.conversation_ids.size() - 1);
    std::uniform_int_distribution<int> provider(0, 6);
    std::uniform_int_distribution<std::int64_t> tokens(10, 20000);
    std::uniform_int_distribution<long> when(0, 364L * 86400);
    for (; have < target; ++have) {
      const bool deleted = have % 20 == 19;
      const auto& p = kProviders[provider(rng)];
      must(ins.bind(1, pv::random_uuid_v4()), "bind");
      must(ins.bind(2, deleted ? "deleted-" + std::to_string(which(rng))
                               : seeded.conversation_ids[which(rng)]),
           "bind");
      must(ins.bind(3, std::string_view(p[0])), "bind");
      must(ins.bind(4, std::string_view(p[1 + have % 2])), "bind");
      must(ins.bind(5, tokens(rng)), "bind");
      must(ins.bind(6, tokens(rng) / 4), "bind");
      must(ins.bind(7, stamp(when(rng))), "bind");
      must(ins.run(), "insert usage");
      ins.reset();
    }
  }
  exec(db, "COMMIT");
  // Move everything into the main file so the shell reads the same pages we do.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// ---- the three ways ---------------------------------------------------------------------------

struct Query {
  std::string name;
  std::string sql;                  // the statement the command runs, exactly
  std::vector<std::string> params;  // texts bound to ?1, ?2
  std::function<std::size_t()> ours;
  std::function<std::size_t()> ours_json;
};

std::size_t bare_c(sqlite3* db, const Query& q) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, q.sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die("prepare");
  for (std::size_t i = 0; i < q.params.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), q.params[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  std::size_t rows = 0;
  std::size_t sink = 0;
  const int cols = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < cols; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
        sink += static_cast<std::size_t>(sqlite3_column_int64(stmt, c));
      } else {
        sink += sqlite3_column_bytes(stmt, c);
        if (const auto* t = sqlite3_column_text(stmt, c)) sink += t[0];
      }
    }
  }
  sqlite3_finalize(stmt);
  static volatile std::size_t keep;
  keep = sink;
  return rows;
}

std::string quote_sql(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "''";
    else
      out += c;
  }
  return out + "'";
}

Sample run_process(const std::string& sqlite3_path, const std::filesystem::path& db,
                   const std::filesystem::path& script) {
  std::vector<std::string> args = {sqlite3_path, "-init",     script.string(),
                                   "-batch",     db.string(), ".quit"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, sqlite3_path.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + sqlite3_path);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const double wall = seconds_since(t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sqlite3 shell failed");
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return {wall, secs(ru.ru_utime) + secs(ru.ru_stime)};
}

// Writes a shell script that runs the statement `k` times with its rows going to /dev/null.
// Statements every shell script starts with, to give the shell the connection settings of ours.
std::string g_shell_prelude;

std::filesystem::path write_cli_script(const std::filesystem::path& dir, const Query& q, int k) {
  const auto script = dir / ("query-" + std::to_string(k) + ".sql");
  std::ofstream f(script);
  f << g_shell_prelude << ".output /dev/null\n";
  for (std::size_t i = 0; i < q.params.size(); ++i) {
    f << ".parameter set ?" << (i + 1) << ' ' << quote_sql(q.params[i]) << "\n";
  }
  std::string one = q.sql;
  std::replace(one.begin(), one.end(), '\n', ' ');
  for (int i = 0; i < k; ++i) f << one << ";\n";
  return script;
}

// The shell's own start-up and teardown on this file (opening, schema, one trivial statement).
Sample cli_startup(const std::string& sqlite3_path, const std::filesystem::path& db,
                   const std::filesystem::path& dir) {
  const auto script = dir / "empty.sql";
  {
    std::ofstream f(script);
    f << g_shell_prelude << ".output /dev/null\n.parameter set ?1 'x'\nSELECT 1;\n";
  }
  std::vector<double> wall, cpu;
  for (int r = 0; r < 9; ++r) {
    auto s = run_process(sqlite3_path, db, script);
    wall.push_back(s.wall);
    cpu.push_back(s.cpu);
  }
  return {median_of(wall), median_of(cpu)};
}

std::string fmt_ms(double s) {
  char buf[32];
  const double ms = s * 1000.0;
  if (ms < 1.0)
    std::snprintf(buf, sizeof buf, "%.3f", ms);
  else if (ms < 100.0)
    std::snprintf(buf, sizeof buf, "%.2f", ms);
  else
    std::snprintf(buf, sizeof buf, "%.0f", ms);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "pimvorra-bench-history";
  std::string sqlite3_path = "/usr/bin/sqlite3";
  bool quick = false;
  bool keep_heap = false;
  int rounds = 7;
  long long mmap_bytes = 0;
  std::vector<long> chosen_points;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) {
      dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--sqlite3") && i + 1 < argc) {
      sqlite3_path = argv[++i];
    } else if (!std::strcmp(argv[i], "--quick")) {
      quick = true;
    } else if (!std::strcmp(argv[i], "--keep-heap")) {
      keep_heap = true;
    } else if (!std::strcmp(argv[i], "--mmap") && i + 1 < argc) {
      mmap_bytes = std::atoll(argv[++i]);
    } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--points") && i + 1 < argc) {
      for (char* tok = std::strtok(argv[++i], ","); tok; tok = std::strtok(nullptr, ",")) {
        chosen_points.push_back(std::atol(tok));
      }
    } else {
      die(std::string("unknown argument ") + argv[i]);
    }
  }
  const int conversations = quick ? 1000 : 10000;
  const int messages_each = 20;
  std::vector<long> points =
      quick ? std::vector<long>{10000, 100000} : std::vector<long>{10000, 100000, 1000000};
  if (!chosen_points.empty()) points = chosen_points;
  if (keep_heap) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
  }

  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto db_path = dir / pv::kDatabaseFileName;
  auto db = must(pv::open_database(db_path), "open");
  must(pv::init_database(db), "init");
  DbState state(std::move(db));
  if (mmap_bytes > 0) {
    // Memory-mapped reads on our connection and, for a fair comparison, in every shell script.
    const std::string pragma = "PRAGMA mmap_size=" + std::to_string(mmap_bytes) + ";";
    auto lock = state.lock();
    exec(lock.db().handle(), pragma);
    g_shell_prelude = ".output /dev/null\n" + pragma + "\n";
  }
  std::mt19937_64 rng(20250101);

  auto t0 = Clock::now();
  const Seeded seeded = seed_history(state, conversations, messages_each, rng);
  std::printf("seeded %d conversations x %d messages in %.1f s\n", conversations, messages_each,
              seconds_since(t0));

  const pv::DateRange all{};
  const pv::DateRange june{"2025-06-01", "2025-06-30 23:59:59"};
  const std::string some_conversation = seeded.conversation_ids[seeded.conversation_ids.size() / 2];

  auto json_size = [](const auto& value) { return nlohmann::ordered_json(value).dump().size(); };
  std::vector<Query> queries = {
      {"get_conversations",
       "SELECT id, title, provider, model, created_at, updated_at\n"
       "             FROM conversations ORDER BY updated_at DESC",
       {},
       [&] { return must(pv::get_conversations(state), "q").size(); },
       [&] { return json_size(must(pv::get_conversations(state), "q")); }},
      {"get_messages (largest)",
       "SELECT id, conversation_id, role, content, created_at\n"
       "             FROM messages WHERE conversation_id = ?1 ORDER BY created_at ASC",
       {seeded.largest_conversation},
       [&] { return must(pv::get_messages(state, seeded.largest_conversation), "q").size(); },
       [&] { return json_size(must(pv::get_messages(state, seeded.largest_conversation), "q")); }},
      {"get_usage_summary",
       "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
       "COALESCE(SUM(input_tokens + output_tokens), 0), COUNT(*) FROM token_usage",
       {},
       [&] { return must(pv::get_usage_summary(state, all), "q").request_count > 0 ? 1u : 0u; },
       [&] { return json_size(must(pv::get_usage_summary(state, all), "q")); }},
      {"get_usage_summary (June)",
       "SELECT COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
       "COALESCE(SUM(input_tokens + output_tokens), 0), COUNT(*) FROM token_usage "
       "WHERE created_at >= ?1 AND created_at <= ?2",
       {*june.from_date, *june.to_date},
       [&] { return must(pv::get_usage_summary(state, june), "q").request_count > 0 ? 1u : 0u; },
       [&] { return json_size(must(pv::get_usage_summary(state, june), "q")); }},
      {"get_usage_by_provider",
       "SELECT provider, model, SUM(input_tokens) as input_tokens, SUM(output_tokens) as "
       "output_tokens, SUM(input_tokens + output_tokens) as total_tokens, COUNT(*) as "
       "request_count FROM token_usage NOT INDEXED GROUP BY provider, model ORDER BY total_tokens "
       "DESC",
       {},
       [&] { return must(pv::get_usage_by_provider(state, all), "q").size(); },
       [&] { return json_size(must(pv::get_usage_by_provider(state, all), "q")); }},
      {"get_usage_by_provider (June)",
       "SELECT provider, model, SUM(input_tokens) as input_tokens, SUM(output_tokens) as "
       "output_tokens, SUM(input_tokens + output_tokens) as total_tokens, COUNT(*) as "
       "request_count FROM token_usage NOT INDEXED WHERE created_at >= ?1 AND created_at <= ?2 "
       "GROUP BY provider, model ORDER BY total_tokens DESC",
       {*june.from_date, *june.to_date},
       [&] { return must(pv::get_usage_by_provider(state, june), "q").size(); },
       [&] { return json_size(must(pv::get_usage_by_provider(state, june), "q")); }},
      {"get_usage_per_conversation",
       "SELECT u.conversation_id, COALESCE(c.title, 'Unknown') as title, "
       "COALESCE(c.updated_at, u.newest) as last_active, u.provider, u.model, u.input_tokens, "
       "u.output_tokens, u.total_tokens, u.request_count FROM (SELECT conversation_id, "
       "MAX(created_at) as newest, provider, model, SUM(input_tokens) as input_tokens, "
       "SUM(output_tokens) as output_tokens, SUM(input_tokens + output_tokens) as total_tokens, "
       "COUNT(*) as request_count FROM token_usage NOT INDEXED GROUP BY conversation_id) u "
       "LEFT JOIN conversations c ON u.conversation_id = c.id ORDER BY last_active DESC",
       {},
       [&] { return must(pv::get_usage_per_conversation(state, all), "q").size(); },
       [&] { return json_size(must(pv::get_usage_per_conversation(state, all), "q")); }},
      {"get_usage_per_conversation (June)",
       "SELECT u.conversation_id, COALESCE(c.title, 'Unknown') as title, "
       "COALESCE(c.updated_at, u.newest) as last_active, u.provider, u.model, u.input_tokens, "
       "u.output_tokens, u.total_tokens, u.request_count FROM (SELECT conversation_id, "
       "MAX(created_at) as newest, provider, model, SUM(input_tokens) as input_tokens, "
       "SUM(output_tokens) as output_tokens, SUM(input_tokens + output_tokens) as total_tokens, "
       "COUNT(*) as request_count FROM token_usage NOT INDEXED "
       "WHERE created_at >= ?1 AND created_at <= ?2 GROUP BY conversation_id) u "
       "LEFT JOIN conversations c ON u.conversation_id = c.id ORDER BY last_active DESC",
       {*june.from_date, *june.to_date},
       [&] { return must(pv::get_usage_per_conversation(state, june), "q").size(); },
       [&] { return json_size(must(pv::get_usage_per_conversation(state, june), "q")); }},
      {"get_usage_by_conversation",
       "SELECT id, conversation_id, provider, model, input_tokens, output_tokens, created_at\n"
       "             FROM token_usage\n             WHERE conversation_id = ?1\n"
       "             ORDER BY created_at ASC",
       {some_conversation},
       [&] { return must(pv::get_usage_by_conversation(state, some_conversation), "q").size(); },
       [&] {
         return json_size(must(pv::get_usage_by_conversation(state, some_conversation), "q"));
       }},
  };

  for (long point : points) {
    t0 = Clock::now();
    grow_usage(state, seeded, point, rng);
    std::printf("\n### token_usage = %ld rows (grown in %.1f s)\n\n", point, seconds_since(t0));
    const Sample startup = cli_startup(sqlite3_path, db_path, dir);
    std::printf("sqlite3 shell start-up (subtracted): %s ms wall, %s ms CPU; %d rounds%s%s\n\n",
                fmt_ms(startup.wall).c_str(), fmt_ms(startup.cpu).c_str(), rounds,
                keep_heap ? "; --keep-heap" : "", mmap_bytes > 0 ? "; --mmap" : "");
    std::printf(
        "| query | rows | ours | ours+json | C API | sqlite3 shell | ours/C | ours/shell "
        "| ours wall |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& q : queries) {
      std::size_t rows = 0;
      sqlite3* handle = nullptr;
      {
        auto lock = state.lock();
        handle = lock.db().handle();
      }
      // Warm-up, and the repetition counts that make one sample last about 50 ms.
      const Sample probe = time_calls([&] { rows = q.ours(); }, 1);
      const int reps = std::clamp(static_cast<int>(0.05 / std::max(probe.cpu, 1e-7)), 1, 2000);
      const int k = std::clamp(static_cast<int>(0.3 / std::max(probe.cpu, 1e-7)), 1, 3000);
      const auto script = write_cli_script(dir, q, k);
      std::vector<double> ours_cpu, ours_wall, json_cpu, c_cpu, cli_cpu;
      for (int r = 0; r < rounds; ++r) {
        const Sample o = time_calls([&] { rows = q.ours(); }, reps);
        ours_cpu.push_back(o.cpu);
        ours_wall.push_back(o.wall);
        json_cpu.push_back(time_calls([&] { (void)q.ours_json(); }, reps).cpu);
        {
          auto lock = state.lock();  // the C loop uses the same connection, under the same lock
          c_cpu.push_back(time_calls([&] { (void)bare_c(handle, q); }, reps).cpu);
        }
        const Sample cli = run_process(sqlite3_path, db_path, script);
        cli_cpu.push_back(std::max(0.0, cli.cpu - startup.cpu) / k);
      }
      const double ours = median_of(ours_cpu), c = median_of(c_cpu), cli = median_of(cli_cpu);
      std::printf("| %s | %zu | %s | %s | %s | %s | %.2f | %.2f | %s |\n", q.name.c_str(), rows,
                  fmt_ms(ours).c_str(), fmt_ms(median_of(json_cpu)).c_str(), fmt_ms(c).c_str(),
                  fmt_ms(cli).c_str(), c > 0 ? ours / c : 0.0, cli > 0 ? ours / cli : 0.0,
                  fmt_ms(median_of(ours_wall)).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
