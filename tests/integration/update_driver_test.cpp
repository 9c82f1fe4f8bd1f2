// The updater's page operations through the bridge driver against a loopback update server: a
// package installs only when its signature's trusted comment names the version offered and that
// version is newer than the running one; a server that trickles its manifest is given up at the
// check's bound; a chunked package that passes the size limit is cut off while it still streams.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/driver_process.hpp"
#include "support/minisign_keys.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DriverProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const test::MinisignKeys& keys() {
  // One key pair for the whole run: the public key given to the driver must belong to the key that
  // signs the packages.
  static const test::MinisignKeys k;
  return k;
}

class UpdateDriver : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // driver starts. Tests compare with this exact text when nothing may be installed.
  UpdateDriver() { std::ofstream(program) << "old program"; }

  std::unique_ptr<DriverProcess> start(std::vector<std::string> options) {
    // The double braces are passed on as they stand; the driver receives them as placeholders in
    // the endpoint.
    std::vector<std::string> args{
        "--update-endpoint",
        server.url() + "/api/update/{{target}}/{{arch}}/{{current_version}}",
        "--update-pubkey",
        keys().public_key_base64(),
        "--update-install-path",
        program.string()};
    args.insert(args.end(), options.begin(), options.end());
    // The driver gets a directory of its own below root, apart from the program file it may
    // replace.
    return std::make_unique<DriverProcess>(root.path() / "driver", args);
  }
  // Downloads and installs the update that `checked`, the answer of a check, offers.
  static json install(DriverProcess& driver, const json& checked) {
    // The check must have offered an update: with a null "ok" there is no rid to read, so callers
    // assert an object first.
    return driver.call("plugin:updater|download_and_install",
                       {{"rid", checked["ok"]["rid"]}, {"onEvent", 1}});
  }
  // The manifest offering `version` with the package at /package.
  json manifest(const std::string& version, const std::string& signature) const {
    return {{"version", version},
            {"platforms",
             {{"linux-x86_64", {{"url", server.url() + "/package"}, {"signature", signature}}}}}};
  }

  test::TempDir root;
  // Built from root and therefore declared after it; the constructor then writes to this path.
  fs::path program = root / "pimvorra";
  test::RecordingServer server;
};

struct Release {
  const char* name;
  const char* trusted_comment;  // what the package's signature says
  const char* offered;          // the manifest's version
  const char* running;
  const char* refusal;  // nullptr: installed; "": no update offered
};
// GoogleTest finds this by the argument's namespace and shows the case's name in place of the raw
// bytes of the struct.
void PrintTo(const Release& r, std::ostream* out) {
  *out << r.name;
}

class SignedVersion : public UpdateDriver, public ::testing::WithParamInterface<Release> {};

TEST_P(SignedVersion, OnlyAPackageSignedAsTheOfferedNewerVersionInstalls) {
  const Release& c = GetParam();
  // The text differs with the version, so the file on disk shows which package was installed.
  const std::string package = std::string("program ") + c.offered;
  // The signature is made with the right key over the very package served, so the cases differ in
  // the trusted comment and the versions alone.
  const json offer = manifest(c.offered, keys().sign_base64(package, false, c.trusted_comment));
  server.respond([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/package") return res.set_content(package, "application/octet-stream");
    res.set_content(offer.dump(), "application/json");
  });
  auto driver = start({"--update-running-version", c.running});

  const json checked = driver->call("plugin:updater|check");
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
  // An empty refusal means that the check itself finds nothing: 1.2.0 offered to a running 1.3.0
  // answers null, and no install is tried. The null test must come first, since the pointer is
  // then read.
  if (c.refusal != nullptr && *c.refusal == '\0') {
    EXPECT_EQ(checked["ok"], nullptr);
  } else {
    ASSERT_TRUE(checked["ok"].is_object()) << checked.dump();
    EXPECT_EQ(checked["ok"]["version"], c.offered);
    const json installed = install(*driver, checked);
    if (c.refusal == nullptr) {
      // The default keeps an answer without "ok" from passing as null.
      EXPECT_EQ(installed.value("ok", json("no answer")), nullptr) << installed.dump();
    } else {
      EXPECT_EQ(installed.value("err", ""),
                std::string("the update package failed its signature check: ") + c.refusal)
          << installed.dump();
    }
  }
  // A refused package must leave the old file untouched, not merely report an error.
  EXPECT_EQ(read_all(program), c.refusal == nullptr ? package : "old program");
  ASSERT_EQ(driver->finish(), 0);
  // Checks both ways after the driver has ended: the log line is there for an install and absent
  // for a refusal.
  EXPECT_EQ(
      read_all(driver->log_dir() / "pimvorra.log").find("Installed version") != std::string::npos,
      c.refusal == nullptr);
}

// OldPackageOfferedAsNew shows the rule: 9.9.9 is newer than 1.1.0, so the check offers it, but
// the comment says 0.1.0 and the install is refused. The match is exact, so 1.2.0-beta.1 does not
// pass for 1.2.0, and a second version is refused even when the first one fits. Both tabs and
// blanks separate the comment's words.
INSTANTIATE_TEST_SUITE_P(
    Releases, SignedVersion,
    ::testing::Values(
        Release{"SignedAsOffered", "timestamp:1\tfile:pimvorra\tversion:1.2.0", "1.2.0", "1.1.0",
                nullptr},
        Release{"VersionAloneInTheComment", "version:2.0.0-rc.1", "2.0.0-rc.1", "1.1.0", nullptr},
        Release{"OldPackageOfferedAsNew", "timestamp:1\tversion:0.1.0", "9.9.9", "1.1.0",
                "it is signed as version 0.1.0, not as the offered 9.9.9"},
        Release{"RunningVersionOfferedAsNew", "version:1.1.0", "1.2.0", "1.1.0",
                "it is signed as version 1.1.0, not as the offered 1.2.0"},
        Release{"PreReleaseOfferedAsTheRelease", "version:1.2.0-beta.1", "1.2.0", "1.1.0",
                "it is signed as version 1.2.0-beta.1, not as the offered 1.2.0"},
        Release{"NoVersionSigned", "timestamp:1 file:package", "1.2.0", "1.1.0",
                "its trusted comment names no version (\"version:<version>\")"},
        Release{"TwoVersionsSigned", "version:1.2.0 version:0.1.0", "1.2.0", "1.1.0",
                "its trusted comment names more than one version"},
        Release{"NotAVersion", "version:latest", "1.2.0", "1.1.0",
                "its signed version is invalid: 'latest' is not a version"},
        Release{"SignedAndOfferedButNotNewer", "version:1.2.0", "1.2.0", "1.3.0", ""}));

// Two bytes a second: the manifest would take over a minute; the check gives up at its bound.
TEST_F(UpdateDriver, AManifestThatTricklesFailsAtTheChecksTimeLimit) {
  // The server's thread may still be in its pause when the test ends: what it reads is its own.
  const auto body = std::make_shared<const std::string>(
      manifest("1.2.0", keys().release_signature("x", "1.2.0")).dump());
  // Ends the provider at its next call once the check has answered, so the server does not trickle
  // out the rest of the body.
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  server.respond([body, stop](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [body, stop](std::size_t offset, httplib::DataSink& sink) {
                                       // offset is the number of body bytes already sent, so it
                                       // serves as the index of the next one.
                                       if (offset >= body->size() || *stop) {
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                       return sink.write(body->data() + offset, 1);
                                     });
  });
  // About three bytes arrive in 1500 ms. Something comes every half second, so the limit has to
  // cover the whole exchange and not the silence between two reads.
  auto driver = start({"--update-check-timeout-ms", "1500"});
  const json checked = driver->call("plugin:updater|check");
  *stop = true;
  EXPECT_THAT(checked.value("err", ""), StartsWith("the update server did not finish answering "))
      << checked.dump();
  EXPECT_THAT(checked.value("err", ""), HasSubstr(" within 1500 ms"));
  ASSERT_EQ(driver->finish(), 0);
}

// A chunked package announces no size. It is refused once what has come passes the limit, and
// the transfer ends there: the server sees its connection closed long before its 64 MiB are out.
TEST_F(UpdateDriver, AChunkedPackagePastTheSizeLimitIsCutOffWhileItStreams) {
  // 1 MiB, which is the 1048576 in the expected message. Sixteen pieces of 64 KiB reach it
  // exactly, and the seventeenth passes it.
  constexpr std::size_t kLimit = 1 << 20;
  constexpr std::size_t kServed = std::size_t{64} << 20;
  const std::string piece(64 * 1024, 'P');
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t written = 0;
  bool closed = false;
  // The signature is for "x" and not for the streamed pieces, but the expected error is the size
  // one, which must come before any signature check.
  const json offer = manifest("1.2.0", keys().release_signature("x", "1.2.0"));
  server.respond([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/package") return res.set_content(offer.dump(), "application/json");
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= kServed) {
                                         sink.done();
                                         return true;
                                       }
                                       // write() fails once the driver has closed the connection,
                                       // and returning that result ends the stream.
                                       const bool sent = sink.write(piece.data(), piece.size());
                                       // Taken after the write, so a write that blocks does not
                                       // hold the lock; written and closed are shared with the
                                       // test's thread.
                                       std::lock_guard lock(mutex);
                                       if (sent) written += piece.size();
                                       closed = !sent;
                                       changed.notify_all();
                                       return sent;
                                     });
  });
  auto driver = start({"--update-max-package-bytes", std::to_string(kLimit)});
  const json checked = driver->call("plugin:updater|check");
  ASSERT_TRUE(checked["ok"].is_object()) << checked.dump();
  const json installed = install(*driver, checked);
  EXPECT_THAT(installed.value("err", ""), HasSubstr("is larger than the 1048576 bytes allowed"))
      << installed.dump();
  EXPECT_EQ(read_all(program), "old program");

  std::unique_lock lock(mutex);
  // The refusal can reach the test before the server notices the closed connection, hence the
  // wait. The predicate also covers a close that came earlier.
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return closed; }))
      << "the server was still sending after the refusal";
  // The bound is 16 MiB and not the 1 MiB limit, because written also counts bytes that sat in
  // socket buffers and were not read by the driver.
  EXPECT_LT(written, kServed / 4) << "bytes sent before the connection closed";
  // The server's callback needs the same mutex, so it is let go before the driver is ended.
  lock.unlock();
  ASSERT_EQ(driver->finish(), 0);
}

}  // namespace
}  // namespace pv
