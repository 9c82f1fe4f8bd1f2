#include "framework/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace pv {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Process, OwnArgumentsAreThisProcesssArgv) {
  auto args = own_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("test_framework"), std::string::npos) << args[0];
}

// The restart replaces the process image, so it runs in a death-test child.
TEST(ProcessDeathTest, RestartStartsTheProgramWithoutTheOldDescriptors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe child runs this test again from its start, so the file is named after the
  // parent process, which both sides can tell.
  const auto out_for = [](pid_t parent) {
    return (std::filesystem::temp_directory_path() / ("pimvorra-restart-" + std::to_string(parent)))
        .string();
  };
  const std::string out = out_for(::getpid());
  std::filesystem::remove(out);
  EXPECT_EXIT(
      {
        const int fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec
        ::dup2(fd, 57);
        const std::string child_out = out_for(::getppid());
        const std::string script =
            "if [ -e /proc/self/fd/57 ]; then echo inherited; else echo closed; fi > '" +
            child_out + "'; echo \"$0 $1\" >> '" + child_out + "'";
        auto failed = restart_process({"/bin/sh", {"sh", "-c", script, "restarted", "arg1"}});
        std::fprintf(stderr, "%s", failed.error().c_str());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(out), "closed\nrestarted arg1\n");
  std::filesystem::remove(out);
}

TEST(Process, ARestartThatCannotStartReportsIt) {
  auto failed = restart_process({"/nonexistent/pimvorra", {"pimvorra"}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("cannot restart /nonexistent/pimvorra"), std::string::npos);
}

}  // namespace
}  // namespace pv
