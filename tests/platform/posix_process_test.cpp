// Child processes without a shell: arguments as data, detached children in their own session
// with nothing of ours open and no zombie left, output collection.
#include "platform/linux/posix/posix_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "x_test_window.hpp"

namespace pv {
namespace {

using test::eventually;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Children of this process that have ended but were not collected.
int zombie_children() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
        ppid == getpid())
      ++count;
  }
  return count;
}

TEST(PosixProcess, ArgumentsReachTheProgramAsData) {
  auto out = posix::run_process({"printf", "%s|", "a b", "$(touch x)", ";", "'\"", ""});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->standard_output, "a b|$(touch x)|;|'\"||");
  EXPECT_EQ(out->exit_code, 0);

  auto failing = posix::run_process({"sh", "-c", "printf partial; echo noise >&2; exit 3"});
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->standard_output, "partial");  // standard error is not mixed in
  EXPECT_EQ(failing->exit_code, 3);
}

TEST(PosixProcess, AProgramThatCannotStartIsAnError) {
  // A search path with a folder this user may not enter reports "Permission denied" instead (as
  // execvp does); the test's own path holds only the system's folders.
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  for (const auto& argv : std::vector<std::vector<std::string>>{{"pv-no-such-program"}, {""}, {}}) {
    auto spawned = posix::spawn_detached(argv);
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), "No such file or directory");
    EXPECT_FALSE(posix::run_process(argv));
  }
}

TEST(PosixProcess, DetachedChildHasItsOwnSessionNothingOfOursAndIsReaped) {
  test::TempDir dir;
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const auto marker = dir / "child";
  const std::string script =
      "read -r line; echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) [$line]\"; "
      "[ -e /proc/$$/fd/" +
      std::to_string(leaked) + " ] && echo leaked || echo closed";
  ASSERT_TRUE(posix::spawn_detached({"sh", "-c",
                                     "{ " + script + "; } > " + marker.string() + ".part && mv " +
                                         marker.string() + ".part " + marker.string()}));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  close(leaked);
  std::istringstream lines(read_file(marker));
  std::string pid, sid, input, fd;
  lines >> pid >> sid >> input >> fd;
  EXPECT_EQ(pid, sid) << "the child leads a session of its own";
  EXPECT_EQ(input, "[]") << "standard input is empty";
  EXPECT_EQ(fd, "closed");
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

// Ending our children at exit reads /proc while processes come and go: one that ends (and is
// collected) between the opening of its stat file and the read must not end the caller.
TEST(PosixProcess, EndingChildrenWhileProcessesComeAndGoThrowsNothing) {
  std::atomic<bool> running{true};
  std::thread churn([&] {
    while (running) {
      const pid_t pid = fork();
      if (pid == 0) _exit(0);
      if (pid > 0) waitpid(pid, nullptr, 0);
    }
  });
  for (int i = 0; i < 600; ++i)
    EXPECT_NO_THROW(posix::end_child_processes(std::chrono::milliseconds(0)));
  running = false;
  churn.join();
}

TEST(PosixProcess, FindOnPathTakesOnlyExecutableFiles) {
  test::TempDir dir;
  auto make = [&](const char* name, mode_t mode) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    chmod((dir / name).c_str(), mode);
  };
  make("pv-runnable", 0755);
  make("pv-plain", 0644);
  std::filesystem::create_directory(dir / "pv-folder");
  const std::string old = std::getenv("PATH");
  setenv("PATH", ("/nonexistent:" + dir.path().string() + ":" + old).c_str(), 1);
  EXPECT_EQ(posix::find_on_path("pv-runnable"), (dir / "pv-runnable").string());
  EXPECT_EQ(posix::find_on_path("pv-plain"), "");
  EXPECT_EQ(posix::find_on_path("pv-folder"), "");
  EXPECT_EQ(posix::find_on_path(""), "");
  EXPECT_EQ(posix::find_on_path((dir / "pv-runnable").string()), (dir / "pv-runnable").string());
  EXPECT_EQ(posix::find_on_path("vs code"), "");
  setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace pv
