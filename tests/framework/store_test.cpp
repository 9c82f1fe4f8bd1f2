#include "framework/store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    StoreRegistry stores(dir.path(), &runtime, 100ms);
    auto store = *stores.open("s.json");
    store->set("zeta", 1);
    store->set("alpha", {{"b", true}, {"a", "x"}});
    EXPECT_FALSE(std::filesystem::exists(dir / "s.json")) << "saved before the delay";
    for (int i = 0; i < 100 && !std::filesystem::exists(dir / "s.json"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(read_file(dir / "s.json"),
              "{\n  \"alpha\": {\n    \"a\": \"x\",\n    \"b\": true\n  },\n  \"zeta\": 1\n}");
    store->set("zeta", 2);  // pending at exit: written by the registry's flush
  }
  EXPECT_NE(read_file(dir / "s.json").find("\"zeta\": 2"), std::string::npos);
}

TEST(StoreSave, RepeatedChangesRestartTheDelay) {
  test::TempDir dir;
  Runtime runtime(2, 1);
  StoreRegistry stores(dir.path(), &runtime, 150ms);
  auto store = *stores.open("s.json");
  for (int i = 0; i < 5; ++i) {
    store->set("k", i);
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json"));
  std::this_thread::sleep_for(400ms);
  EXPECT_NE(read_file(dir / "s.json").find("\"k\": 4"), std::string::npos);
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
