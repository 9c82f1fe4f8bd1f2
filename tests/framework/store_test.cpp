#include "framework/store.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/log.hpp"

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

// Records the store's log lines while alive.
class StoreLog {
 public:
  StoreLog() {
    log::init({.page_sink = [this](log::Level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      if (target == "pimvorra_lib::framework::store") lines_.emplace_back(message);
    }});
  }
  ~StoreLog() { log::shutdown(); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& dir,
                                              const std::string& name) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(name + ".unreadable-")) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A damaged file reads as an empty store and stays as it is while nothing changes; the first
// write keeps it aside under a name that says so, and says where, instead of replacing it.
TEST(StoreLoad, DamagedFilesGiveAnEmptyStoreAndAreKeptAsideByTheFirstWrite) {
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
    StoreLog log;
    write_text(dir / "s.json", c.contents);
    StoreRegistry stores(dir.path(), nullptr);
    auto store = stores.open("s.json");
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->has("app_settings"));
    stores.flush_all();
    EXPECT_EQ(read_file(dir / "s.json"), c.contents) << "an unchanged store must not rewrite";
    EXPECT_TRUE(kept_aside(dir.path(), "s.json").empty());

    (*store)->set("k", 1);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(read_file(dir / "s.json"), "{\n  \"k\": 1\n}");
    auto aside = kept_aside(dir.path(), "s.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), c.contents);
    auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("Kept the unreadable store file") != std::string::npos &&
             line.find(aside[0].string()) != std::string::npos;
    })) << ::testing::PrintToString(lines);

    // Kept once: later writes replace the file the store wrote itself.
    (*store)->set("k", 2);
    ASSERT_TRUE((*store)->save());
    EXPECT_EQ(kept_aside(dir.path(), "s.json").size(), 1u);
  }
}

TEST(StoreLoad, AKeptFileNeverReplacesAnotherKeptOne) {
  test::TempDir dir;
  for (int run = 0; run < 3; ++run) {
    write_text(dir / "s.json", "not json " + std::to_string(run));
    StoreRegistry stores(dir.path(), nullptr);
    (*stores.open("s.json"))->set("k", run);
  }
  auto aside = kept_aside(dir.path(), "s.json");
  ASSERT_EQ(aside.size(), 3u);
  std::vector<std::string> contents;
  for (const auto& p : aside) contents.push_back(read_file(p));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"not json 0", "not json 1", "not json 2"}));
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

// Ways to make the file system refuse a large write, without any seam in the code: a file size
// limit on this process (writes past it fail with EFBIG, for any user) and, where this process may
// mount one, a tiny tmpfs that runs full (ENOSPC). Each gives what ends it, or null when it is
// not possible here.
struct Undo {
  std::function<void()> undo;
  ~Undo() { undo(); }
};

std::unique_ptr<Undo> limit_file_size(const std::filesystem::path&) {
  rlimit old{};
  if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return nullptr;
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending us
  rlimit small{64 * 1024, old.rlim_max};
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return nullptr;
  auto undo = std::make_unique<Undo>();
  undo->undo = [old, old_handler] {
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  };
  return undo;
}

std::unique_ptr<Undo> mount_tiny_tmpfs(const std::filesystem::path& dir) {
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return nullptr;
  auto undo = std::make_unique<Undo>();
  undo->undo = [dir] { ::umount2(dir.c_str(), MNT_DETACH); };
  return undo;
}

Result<void> written(Store& store, std::uint64_t change) {
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto future = answer->get_future();
  store.when_written(change, [answer](Result<void> r) { answer->set_value(std::move(r)); });
  if (future.wait_for(20s) != std::future_status::ready) return fail("no answer");
  return future.get();
}

// A refused write is reported to whoever waits for its changes, and takes them back: the store
// holds what the file holds, the file is unchanged, and what fits is written afterwards.
TEST(StoreSave, AWriteTheFileSystemRefusesIsReportedAndItsChangesTakenBack) {
  struct Case {
    const char* name;
    std::unique_ptr<Undo> (*refuse_large_writes)(const std::filesystem::path&);
    const char* error;
  };
  const Case cases[] = {
      {"file size limit", limit_file_size, "File too large"},
      {"full tmpfs", mount_tiny_tmpfs, "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto folder = dir / "data";
    std::filesystem::create_directory(folder);
    auto refusal = c.refuse_large_writes(folder);
    if (!refusal) {
      std::cout << "[  SKIP    ] " << c.name << ": not possible for this user\n";
      continue;
    }
    Runtime runtime(2, 1);
    // The removal and the large value must fall into one write: a pause long enough that a
    // loaded machine does not flush between the two calls.
    StoreRegistry stores(folder, &runtime, 500ms);
    auto store = *stores.open("s.json");
    ASSERT_TRUE(written(*store, store->set("kept", "small")));
    const std::string before = read_file(folder / "s.json");

    const auto removed = store->remove("kept");
    const auto large = store->set("large", std::string(200'000, 'x'));
    auto refused = written(*store, large);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find((folder / "s.json").string()), std::string::npos)
        << refused.error();
    EXPECT_EQ(written(*store, removed).error(), refused.error()) << "one write, one outcome";
    EXPECT_FALSE(store->has("large"));
    EXPECT_EQ(store->get("kept"), nlohmann::json("small"));
    EXPECT_EQ(read_file(folder / "s.json"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1)
        << "a temporary file was left behind";

    ASSERT_TRUE(written(*store, store->set("after", 1)));
    EXPECT_EQ(nlohmann::json::parse(read_file(folder / "s.json")),
              (nlohmann::json{{"after", 1}, {"kept", "small"}}));
  }
}

TEST(StoreSave, WhenWrittenAnswersAtOnceForNoChangeAndOnceForAWrittenOne) {
  test::TempDir dir;
  StoreRegistry stores(dir.path(), nullptr);
  auto store = *stores.open("s.json");
  EXPECT_TRUE(written(*store, store->remove("absent")));
  EXPECT_FALSE(std::filesystem::exists(dir / "s.json"));
  // Without a timer the wait itself writes.
  EXPECT_TRUE(written(*store, store->set("k", 1)));
  EXPECT_EQ(read_file(dir / "s.json"), "{\n  \"k\": 1\n}");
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
