/*
 * Runs the minisign program as a child process and reads back the files it writes. The constructor
 * makes the key pair that every later signature uses. All signatures of one object go through the
 * same two file names in its directory, so calls on one object must not overlap.
 */
#include "support/minisign_keys.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "framework/base64.hpp"

namespace pv::test {
namespace {

// Runs a command to its end and throws unless it exits with 0. At least two arguments are needed,
// as the error text names the second.
void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // minisign talks on its standard streams; tests need none of it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptor 2 is left alone, so error messages still reach the test's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The spawn result is tested first because pid means nothing after a failed spawn. Death by a
  // signal counts as failure too.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("minisign failed: " + args[1]);
  }
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

MinisignKeys::MinisignKeys() {
  run({"minisign", "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s",
       (dir_ / "key.sec").string()});
  public_key_file_ = read_all(dir_ / "key.pub");
}

std::string MinisignKeys::public_key_base64() const {
  // Encodes the whole file, comment line included, not just the key line.
  return base64_encode(public_key_file_);
}

std::string MinisignKeys::sign(const std::string& data, bool legacy,
                               const std::string& trusted_comment) const {
  const auto file = dir_ / "data.bin";
  {
    // The inner block closes the stream, so the data is on disk before minisign opens the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
  }
  std::vector<std::string> args{"minisign", "-S"};
  if (legacy) args.push_back("-l");
  args.push_back("-s");
  args.push_back((dir_ / "key.sec").string());
  args.push_back("-t");
  args.push_back(trusted_comment);
  args.push_back("-m");
  args.push_back(file.string());
  args.push_back("-x");
  args.push_back((dir_ / "data.minisig").string());
  run(args);
  return read_all(dir_ / "data.minisig");
}

std::string MinisignKeys::sign_base64(const std::string& data, bool legacy,
                                      const std::string& trusted_comment) const {
  return base64_encode(sign(data, legacy, trusted_comment));
}

std::string MinisignKeys::release_signature(const std::string& data, const std::string& version,
                                            bool legacy) const {
  return sign_base64(data, legacy, "timestamp:1\tfile:package\tversion:" + version);
}

}  // namespace pv::test
