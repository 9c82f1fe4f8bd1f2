#include "framework/store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "framework/runtime.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a condition that a timer on another thread makes true, without assuming how soon.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(StoreLoad, DamagedFilesGiveAnEmptyStoreAndStayUntouchedUntilAChange) {
  struct Case {
    const char* name;
    std::string contents;
  };
  const Case cases[] = {
      {"truncated", R"({"app_settings": {"hotkey": "Alt+Sp)"},
      {"not an object", R"([1, 2, 3])"},
      {"invalid utf-8", "{\"k\": \"\xff\xfe\"}"},
      {"empty", ""},
      {"nested deeper than any record",
       R"({"app_settings": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    write_text(dir / "s.json", c.contents);
    StoreRegistry stores(dir.path(), nullptr);
    auto store = stores.open("s.json");
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->has("app_settings"));
    stores.flush_all();
    EXPECT_EQ(read_file(dir / "s.json"), c.contents) << "an unchanged store must not rewrite";
  }
}

TEST(StoreLoad, OneSharedStorePerFileAndCopiesOnRead) {
  test::TempDir dir;
  StoreRegistry stores(dir.path(), nullptr);
  auto a = stores.open("x.json");
  auto b = stores.open(dir / "x.json");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("k", {{"n", 1}});
  auto copy = (*b)->get("k");
  ASSERT_TRUE(copy);
  (*copy)["n"] = 2;
  EXPECT_EQ((*a)->get("k")->at("n"), 1);
}

TEST(StoreLoad, AFolderWhereTheFileShouldBeIsAnError) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "settings.json");
  StoreRegistry stores(dir.path(), nullptr);
  auto store = stores.open("settings.json");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("settings.json"), std::string::npos);
}

TEST(StoreSave, WritesTwoSpaceIndentedSortedJsonAfterTheDelay) {
  test::TempDir dir;
  Runtime runtime(2, 1);
  {
    StoreRegistry stores(dir.path(), &runtime, 300ms);
    auto store = *stores.open("s.json");
    const auto changed = std::chrono::steady_clock::now();
    store->set("zeta", 1);
    store->set("alpha", {{"b", true}, {"a", "x"}});
    const bool exists_early = std::filesystem::exists(dir / "s.json");
    // A thread held off the processor past the delay may rightly see the file already.
    if (std::chrono::steady_clock::now() - changed < 300ms) {
      EXPECT_FALSE(exists_early) << "saved before the delay";
    }
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "s.json"); }));
    EXPECT_EQ(read_file(dir / "s.json"),
              "{\n  \"alpha\": {\n    \"a\": \"x\",\n    \"b\": true\n  },\n  \"zeta\": 1\n}");
    store->set("zeta", 2);  // pending at exit: written by the registry's flush
  }
  EXPECT_NE(read_file(dir / "s.json").find("\"zeta\": 2"), std::string::npos);
}

TEST(StoreSave, RepeatedChangesRestartTheDelay) {
  test::TempDir dir;
  Runtime runtime(2, 1);
  constexpr auto delay = 400ms;
  StoreRegistry stores(dir.path(), &runtime, delay);
  auto store = *stores.open("s.json");
  // Changes 50 ms apart over more than the delay: none may be saved while they keep coming. The
  // claim holds only where no gap outgrew the delay, which a loaded machine can make happen.
  auto longest_gap = std::chrono::steady_clock::duration::zero();
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < 12; ++i) {
    store->set("k", i);
    std::this_thread::sleep_for(50ms);
    const auto now = std::chrono::steady_clock::now();
    longest_gap = std::max(longest_gap, now - last);
    last = now;
  }
  const bool saved_meanwhile = std::filesystem::exists(dir / "s.json");
  if (std::chrono::steady_clock::now() - last + longest_gap < delay) {
    EXPECT_FALSE(saved_meanwhile) << "a change did not restart the delay";
  }
  EXPECT_TRUE(eventually([&] {
    return read_file(dir / "s.json").find("\"k\": 11") != std::string::npos;
  })) << read_file(dir / "s.json");
}

TEST(StoreSave, InvalidUtf8InAValueIsReplacedRatherThanLosingTheSave) {
  test::TempDir dir;
  StoreRegistry stores(dir.path(), nullptr);
  auto store = *stores.open("s.json");
  store->set("k", std::string("a\xff"
                              "b"));
  ASSERT_TRUE(store->save());
  EXPECT_NE(read_file(dir / "s.json")
                .find("a\xEF\xBF\xBD"
                      "b"),
            std::string::npos);
}

// A writer killed at any moment leaves either the old complete file or a new complete one.
TEST(AtomicWrite, KilledWriterNeverLeavesATruncatedFile) {
  test::TempDir dir;
  auto target = dir / "keys.json";
  const std::string old_contents = nlohmann::json{{"v", std::string(200000, 'o')}}.dump(2);
  ASSERT_TRUE(write_file_atomically(target, old_contents));
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        auto text = nlohmann::json{{"v", std::string(200000 + i, 'n')}}.dump(2);
        (void)write_file_atomically(target, text);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto text = read_file(target);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round << ": " << text.size() << " bytes";
    auto v = parsed.at("v").get<std::string>();
    EXPECT_TRUE(v == std::string(200000, 'o') || v.find_first_not_of('n') == std::string::npos);
  }
  // Killed writers may leave their temporary files behind, but never the target half-written.
}

}  // namespace
}  // namespace pv
