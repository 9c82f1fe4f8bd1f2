// One running copy per user, display and data folder: the key that names a copy, the hold the
// first start takes, the hand-over of a later one, and what an ended or killed copy leaves.
#include "platform/linux/posix/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using posix::claim_instance;
using posix::HandedOver;
using posix::instance_key;
using posix::InstanceAsk;
using posix::InstanceHold;
using posix::InstanceKey;
using posix::NoAnswer;

InstanceKey key_in(const test::TempDir& runtime, const char* display = ":0",
                   const char* data = "/home/u/.local/share/com.pimvorra.app") {
  auto key = instance_key(display, data, runtime.path());
  EXPECT_TRUE(key) << key.error();
  return key.value_or(InstanceKey{});
}

std::unique_ptr<InstanceHold> take_hold(const InstanceKey& key) {
  auto claimed = claim_instance(key, 1s);
  EXPECT_TRUE(claimed) << claimed.error();
  if (!claimed) return nullptr;
  auto* hold = std::get_if<std::unique_ptr<InstanceHold>>(&*claimed);
  EXPECT_NE(hold, nullptr) << "the lock was held";
  return hold ? std::move(*hold) : nullptr;
}

// Serves the hold's socket on a thread as the running copy does: each request is answered.
class Server {
 public:
  explicit Server(int listen_fd)
      : thread_([this, listen_fd] {
          while (!stop_) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
              std::this_thread::sleep_for(2ms);
              continue;
            }
            posix::InstanceRequest request(fd);
            for (;;) {
              auto read = request.read_available();
              if (read.done) {
                if (read.ask) {
                  ++(*read.ask == InstanceAsk::Toggle ? toggled_ : shown_);
                  request.answer(*read.ask);
                }
                break;
              }
              std::this_thread::sleep_for(1ms);
            }
          }
        }) {}
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  int shown() const { return shown_; }
  int toggled() const { return toggled_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> shown_{0};
  std::atomic<int> toggled_{0};
  std::thread thread_;
};

// A runtime folder of the user's own (0700, as the session's is) and the key of a copy in it.
class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance() { chmod(runtime.path().c_str(), 0700); }
  test::TempDir runtime;
  const InstanceKey key = key_in(runtime);
};

TEST_F(SingleInstance, TheKeyNamesTheDisplayAndTheDataFolder) {
  const InstanceKey& base = key;
  EXPECT_EQ(base.lock.parent_path(), runtime.path());
  EXPECT_EQ(base.socket.parent_path(), runtime.path());
  EXPECT_EQ(key_in(runtime, ":0.0").lock, base.lock) << "the screen number does not count";
  EXPECT_EQ(key_in(runtime, ":0", "/home/u/.local/share/com.pimvorra.app/").lock, base.lock);
  EXPECT_NE(key_in(runtime, ":1").lock, base.lock);
  EXPECT_NE(key_in(runtime, ":0", "/tmp/pimvorra-home.x/data/com.pimvorra.app").lock, base.lock);
}

// Without a runtime folder of the user's own the lock goes into the data folder, made when it is
// missing: never into a folder of a place that every user may write into.
TEST_F(SingleInstance, WithoutAUsableRuntimeFolderTheKeyIsInTheDataFolder) {
  const test::TempDir home;
  const fs::path data = home / "data" / "com.pimvorra.app";
  for (const char* runtime_dir : {"", "/tmp", "run/relative"}) {
    SCOPED_TRACE(runtime_dir);
    auto key = instance_key(":0", data, runtime_dir);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->lock.parent_path(), data / "instance");
    EXPECT_EQ(key->socket.parent_path(), data / "instance");
    struct stat st {};
    ASSERT_EQ(lstat((data / "instance").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(take_hold(*key));
  }
}

// Another user of the machine who made the folder a start once used (/tmp/pimvorra-<uid>) before
// this user started: the check still holds, so a second start does not run beside the first on
// the one database. Here root is that other user and "nobody" the one who starts the program.
TEST(SingleInstanceOtherUser, AFolderAnotherUserMadeInTmpDoesNotLetTwoCopiesRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start as a second user";
  const test::TempDir home;
  ASSERT_EQ(chown(home.path().c_str(), 65534, 65534), 0);
  const fs::path squatted = "/tmp/pimvorra-65534";
  const bool made = mkdir(squatted.c_str(), 0755) == 0;
  const std::string answer = test::run_as_other_user([&] {
    auto key = instance_key(":0", home / "data" / "com.pimvorra.app", "");
    if (!key) return "no key: " + key.error();
    auto first = claim_instance(*key, 1s);
    if (!first) return "first start: " + first.error();
    if (!std::holds_alternative<std::unique_ptr<InstanceHold>>(*first))
      return std::string("not held");
    auto second = claim_instance(*key, 100ms);
    if (!second) return "second start: " + second.error();
    return std::string(std::holds_alternative<NoAnswer>(*second) ? "one copy" : "two copies");
  });
  if (made) rmdir(squatted.c_str());
  EXPECT_EQ(answer, "one copy");
}

TEST_F(SingleInstance, ALaterClaimHandsOverToTheHolderAndTakesTheHoldOnceItIsGone) {
  auto hold = take_hold(key);
  ASSERT_TRUE(hold);
  {
    // The holder learns what each later start asks: to show itself, or to toggle its overlay.
    Server server(hold->listen_fd());
    const InstanceAsk asks[] = {InstanceAsk::Show, InstanceAsk::Toggle, InstanceAsk::Show,
                                InstanceAsk::Toggle, InstanceAsk::Toggle};
    for (InstanceAsk ask : asks) {
      auto claimed = claim_instance(key, 5s, ask);
      ASSERT_TRUE(claimed) << claimed.error();
      EXPECT_TRUE(std::holds_alternative<HandedOver>(*claimed));
    }
    EXPECT_EQ(server.shown(), 2);
    EXPECT_EQ(server.toggled(), 3);
  }
  // Held, and nobody answers: the later start gives up instead of starting beside it.
  auto silent = claim_instance(key, 200ms);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(*silent));

  // The holder goes and takes its files with it; the next claim holds.
  hold.reset();
  EXPECT_FALSE(fs::exists(key.lock));
  EXPECT_FALSE(fs::exists(key.socket));
  EXPECT_TRUE(take_hold(key));
}

// Without the session's runtime folder, a data folder deep enough that the socket's path does
// not fit in a socket's address: the lock still guards, and a later claim still hands over.
TEST(SingleInstanceDeepFolder, TheLockGuardsAndALaterClaimHandsOverWhateverTheSocketsPath) {
  const test::TempDir home;
  const fs::path data = home / std::string(120, 'd') / "com.pimvorra.app";
  auto key = instance_key(":0", data, "");
  ASSERT_TRUE(key) << key.error();
  ASSERT_GE(key->socket.native().size(), sizeof(sockaddr_un{}.sun_path));
  auto hold = take_hold(*key);
  ASSERT_TRUE(hold);
  {
    Server server(hold->listen_fd());
    auto claimed = claim_instance(*key, 5s);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*claimed));
    EXPECT_EQ(server.shown(), 1);
  }
  // The socket gone: the lock still says that a copy runs.
  ASSERT_TRUE(fs::remove(key->socket));
  auto unreachable = claim_instance(*key, 200ms);
  ASSERT_TRUE(unreachable) << unreachable.error();
  EXPECT_TRUE(std::holds_alternative<NoAnswer>(*unreachable));
}

TEST_F(SingleInstance, AClaimWaitingOnACopyThatEndsTakesTheHold) {
  auto hold = take_hold(key);
  ASSERT_TRUE(hold);
  // The copy accepts nothing (it is ending) and is gone a little later.
  std::thread ending([&] {
    std::this_thread::sleep_for(300ms);
    hold.reset();
  });
  auto claimed = claim_instance(key, 5s);
  ending.join();
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceHold>>(*claimed));
}

TEST_F(SingleInstance, AKilledCopysSocketIsReplaced) {
  // What a killed copy leaves: both files, nobody listening, no lock held.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, key.socket.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(stale);
  { std::ofstream(key.lock.string()) << ""; }
  auto hold = take_hold(key);
  ASSERT_TRUE(hold);
  Server server(hold->listen_fd());
  auto claimed = claim_instance(key, 5s);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*claimed));
}

}  // namespace
}  // namespace pv
