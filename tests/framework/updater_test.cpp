/*
 * Takes an update from signed package to installed program, against a loopback server and a
 * throwaway program file. The fixture prepares a config aimed at that server; a test scripts the
 * server's answer, builds an Updater from the config, calls check for an UpdateInfo and passes
 * that to download or download_and_install. Signature verification, version ordering, endpoint
 * filling and file replacement are also tested alone, without a server. Signatures come from the
 * key pair shared through keys(), and a test that needs a foreign signature makes a second pair.
 */
#include "framework/updater.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/minisign.hpp"
#include "support/minisign_keys.hpp"
#include "support/other_user.hpp"
#include "support/recording_server.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with the expected
// contents fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream closes on return, so the caller can read the text back at once. A failed write is not
// reported here.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

// One key pair for the whole suite: minisign takes a moment to make one.
const test::MinisignKeys& keys() {
  // Made on the first call and shared from then on, so a run that selects no signing test does not
  // pay for it.
  static const test::MinisignKeys k;
  return k;
}

TEST(Minisign, VerifiesBothAlgorithmsAndTheTrustedComment) {
  auto key = parse_minisign_public_key(keys().public_key_base64());
  ASSERT_TRUE(key) << key.error();
  const std::string data = "the new program\n";
  for (bool legacy : {false, true}) {
    const std::string sig = keys().sign(data, legacy);
    auto verified = verify_minisign(bytes_of(data), sig, *key);
    ASSERT_TRUE(verified) << legacy;
    EXPECT_EQ(*verified, "timestamp:1 file:package") << "the signed trusted comment";
    // The signature stays well formed and only the data grows by one byte, so the refusal must
    // come from comparing the two.
    auto wrong = verify_minisign(bytes_of(data + "x"), sig, *key);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "the signature does not match the data");
  }

  // A trusted comment swapped after signing breaks the global signature.
  std::string sig = keys().sign(data, false, "timestamp:1 file:package");
  // Both texts are 11 characters long, so the layout of the signature stays intact and only the
  // comment's content changes. The data is untouched, which leaves the altered comment as the sole
  // reason to refuse.
  const auto at = sig.find("timestamp:1");
  ASSERT_NE(at, std::string::npos);
  sig.replace(at, 11, "timestamp:2");
  auto swapped = verify_minisign(bytes_of(data), sig, *key);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error(), "the signature's trusted comment has been altered");

  // A signature of another key names that key.
  const test::MinisignKeys other;
  auto foreign = verify_minisign(bytes_of(data), other.sign(data), *key);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().find("not with the trusted key"), std::string::npos) << foreign.error();
}

TEST(Minisign, ReadsEveryFormOfThePublicKeyAndRefusesOthers) {
  const std::string file = keys().public_key_file();
  // A key file is a comment line followed by the key line. The 56 base64 characters after the
  // first line break hold 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  const std::string line = file.substr(file.find('\n') + 1, 56);
  auto from_file = parse_minisign_public_key(file);
  auto from_base64 = parse_minisign_public_key(keys().public_key_base64());
  auto from_line = parse_minisign_public_key(line);
  ASSERT_TRUE(from_file && from_base64 && from_line);
  EXPECT_EQ(from_file->key, from_base64->key);
  EXPECT_EQ(from_line->key_id, from_base64->key_id);
  EXPECT_EQ(keys().public_key_base64().size(), 152u);
  // minisign prints the id in the comment line, without leading zeros (one key in 16 has one).
  std::string id = minisign_key_id_hex(from_file->key_id);
  // Strips leading zeros but keeps at least one digit: "0A1B" becomes "A1B". For an id of zeros
  // alone the search gives npos, and the minimum with size - 1 leaves the last zero standing.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(file.find("minisign public key " + id + "\n"), std::string::npos) << file;

  // The last entry is a valid file with one more line, so the parser must refuse surplus text and
  // not stop at the first key it finds.
  for (const std::string& bad : {std::string(), std::string("not a key"), line.substr(0, 40),
                                 std::string("untrusted comment: x\n"), file + "extra line\n"}) {
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
  }
  auto key = *from_file;
  // The last entry has the four lines of a signature file, but its base64 fields hold only two
  // bytes and one byte, far too few for a signature. It must be refused without reading past them.
  for (const std::string& bad :
       {std::string(), std::string("garbage"),
        std::string("untrusted comment: a\nRUQ=\ntrusted comment: b\nAA==\n")}) {
    EXPECT_FALSE(verify_minisign(bytes_of("x"), bad, key)) << bad;
  }
}

TEST(UpdaterVersions, OrderSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    // The expected sign of comparing a with b: 1 when a is newer, -1 when it is older, 0 when
    // neither comes first.
    int sign;
  };
  // Numeric parts compare as numbers, so beta.2 comes before beta.10 although text order says the
  // reverse. A leading v is accepted, a pre-release comes before its release, a numeric identifier
  // before a word, and build metadata after the plus sign does not count.
  const Case cases[] = {
      {"1.1.0", "1.1.0", 0},
      {"1.2.0", "1.1.0", 1},
      {"1.1.0", "1.10.0", -1},
      {"v2.0.0", "1.9.9", 1},
      {"1.1.0-beta.1", "1.1.0", -1},
      {"1.1.0-beta.2", "1.1.0-beta.10", -1},
      {"1.1.0-alpha", "1.1.0-beta", -1},
      {"1.1.0-1", "1.1.0-alpha", -1},
      {"1.1.0+build.5", "1.1.0", 0},
  };
  for (const auto& c : cases) {
    auto order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order) << c.a;
    // Reduces the result to -1, 0 or 1, so the test depends on its sign alone: a negative order
    // gives 0 - 1 = -1.
    EXPECT_EQ((*order > 0) - (*order < 0), c.sign) << c.a << " vs " << c.b;
  }
  // Three numbers are required, and a hyphen must be followed by identifiers that are not empty,
  // which rules out "1.1.0-" and "1.1.0-a..b".
  for (const char* bad :
       {"", "1", "1.1", "1.1.x", "1..1", "1.1.0-", "1.1.0-a..b", "one.two.three"}) {
    EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
  }
}

// An update server on loopback, a program file to replace, and the updater pointed at both.
class UpdaterFixture : public ::testing::Test {
 protected:
  UpdaterFixture() {
    program = dir / "pimvorra";
    // This text marks an untouched program: the tests of refused updates read the file back and
    // expect exactly it.
    write_file(program, "old program");
    ::chmod(program.c_str(), 0750);
    // The placeholders stay as they are here; check fills them in when it makes the request.
    config.endpoints = {server.url() + "/api/update/{{target}}/{{arch}}/{{current_version}}"};
    config.pubkey = keys().public_key_base64();
    config.current_version = "1.1.0";
    config.install_path = program;
    // The test server speaks plain HTTP, which the updater refuses unless this is set and the host
    // is loopback.
    config.allow_loopback_http = true;
  }

  // The server offers `package` as version 1.2.0 with `signature`.
  void offer(const std::string& package, const std::string& signature) {
    // The handler runs on later requests, after offer has returned, so it holds its own copies of
    // the package and the signature.
    server.respond([this, package, signature](const httplib::Request& req, httplib::Response& res) {
      // Any other path gets the manifest, so a wrongly filled endpoint would still be answered. A
      // test that cares about the path looks at server.requests().
      if (req.path == "/package.bin") {
        res.set_content(package, "application/octet-stream");
        return;
      }
      nlohmann::json manifest = {
          {"version", "1.2.0"},
          {"notes", "Faster answers"},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms",
           {{"linux-x86_64", {{"url", server.url() + "/package.bin"}, {"signature", signature}}}}}};
      res.set_content(manifest.dump(), "application/json");
    });
  }

  // Names everything in the folder except the program. An installation writes its new file beside
  // the program, so a temporary file left behind shows up here.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path() != program) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  test::TempDir dir;
  test::RecordingServer server;
  fs::path program;
  UpdaterConfig config;
};

TEST_F(UpdaterFixture, ChecksTheFilledEndpointAndInstallsASignedPackage) {
  const std::string package(300 * 1024, 'N');
  offer(package, keys().release_signature(package, "1.2.0"));
  Updater updater(config);

  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  // Two layers: the result says whether the check worked, the optional inside it whether there is
  // a newer version.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(server.requests().at(0).target, "/api/update/linux/x86_64/1.1.0");
  const UpdateInfo& info = **found;
  // The page sees other names than the manifest uses: notes become body and pub_date becomes date.
  // The current version is not in the manifest and comes from the config.
  auto page = update_info_json(info);
  EXPECT_EQ(page["version"], "1.2.0");
  EXPECT_EQ(page["currentVersion"], "1.1.0");
  EXPECT_EQ(page["body"], "Faster answers");
  EXPECT_EQ(page["date"], "2026-12-01T10:00:00Z");

  std::vector<nlohmann::ordered_json> events;
  ASSERT_TRUE(updater.download_and_install(
      info, [&](const DownloadEvent& e) { events.push_back(download_event_json(e)); }));
  EXPECT_EQ(read_file(program), package);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The mask drops the file type, which st_mode also carries: a regular file with mode 0750 reads
  // as 0100750.
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the program keeps its permissions";
  EXPECT_TRUE(leftovers().empty());

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], package.size());
  // Comparing the whole dump also shows that the last event carries no data.
  EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
  std::size_t received = 0;
  // Skips Started at the front and Finished at the back: of five events it visits 1, 2 and 3. The
  // chunk lengths must add up to the full package, with nothing lost or counted twice.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());
}

TEST_F(UpdaterFixture, LegacySignaturesInstallToo) {
  const std::string package = "legacy-signed program";
  offer(package, keys().release_signature(package, "1.2.0", /*legacy=*/true));
  Updater updater(config);
  auto found = updater.check();
  ASSERT_TRUE(found && found->has_value());
  // Progress reporting is optional: a null callback must not stop the installation.
  ASSERT_TRUE(updater.download_and_install(**found, nullptr));
  EXPECT_EQ(read_file(program), package);
}

TEST_F(UpdaterFixture, APackageThatFailsItsSignatureIsNeverInstalled) {
  const std::string package = "the real package";
  const test::MinisignKeys stranger;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
  };
  // The altered package has the length of the real one and differs in its last letter, so a size
  // comparison could not catch it.
  const Case cases[] = {
      {"altered package", "the real packagf", keys().release_signature(package, "1.2.0")},
      {"another key", package, stranger.release_signature(package, "1.2.0")},
      {"no signature text", package, "not a signature"},
  };
  for (const auto& c : cases) {
    offer(c.served, c.signature);
    Updater updater(config);
    auto found = updater.check();
    // The check succeeds even with a useless signature, because the package it belongs to has not
    // been fetched yet. The refusal comes from download_and_install.
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto installed = updater.download_and_install(**found, nullptr);
    ASSERT_FALSE(installed) << c.name;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix; the
    // reason after the colon differs by case.
    EXPECT_EQ(installed.error().rfind("the update package failed its signature check: ", 0), 0u)
        << installed.error();
    EXPECT_EQ(read_file(program), "old program") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(UpdaterFixture, OversizedDownloadsAreRefused) {
  const std::string package(64 * 1024, 'B');
  offer(package, keys().release_signature(package, "1.2.0"));
  // The package is 65536 bytes and correctly signed, so its size against the limit of 16384 is the
  // only reason to refuse it.
  config.max_package_bytes = 16 * 1024;
  Updater updater(config);
  auto found = updater.check();
  ASSERT_TRUE(found && found->has_value());
  auto installed = updater.download_and_install(**found, nullptr);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("larger than the 16384 bytes allowed"), std::string::npos)
      << installed.error();
  EXPECT_EQ(read_file(program), "old program");

  // A manifest beyond its own limit is refused the same way.
  server.respond(200, std::string(4096, ' ') + "{}");
  config.max_manifest_bytes = 1024;
  auto checked = Updater(config).check();
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().find("larger than the 1024 bytes allowed"), std::string::npos);
}

TEST_F(UpdaterFixture, NothingNewerMeansNoUpdate) {
  Updater updater(config);
  // Status 204 with no body is the server's way of saying there is no update, and counts as a
  // successful check.
  server.respond(204, "");
  auto none = updater.check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  // The same version, an older one and a pre-release of the current one. The URL and signature are
  // placeholders that would be of no use, which does not matter when the version is not newer.
  for (const char* version : {"1.1.0", "1.0.9", "1.1.0-rc.1"}) {
    server.respond(200,
                   nlohmann::json{{"version", version}, {"url", "x"}, {"signature", "y"}}.dump());
    auto same = updater.check();
    ASSERT_TRUE(same) << version;
    EXPECT_FALSE(same->has_value()) << version;
  }
}

TEST_F(UpdaterFixture, MalformedManifestsAndServerErrorsAreRefused) {
  struct Case {
    int status;
    std::string body;
    // The start of the expected error, not all of it: the HTTP 500 message goes on with further
    // text.
    std::string error;
  };
  const Case cases[] = {
      {200, "not json", "the update manifest is not a JSON object"},
      {200, "[1,2]", "the update manifest is not a JSON object"},
      {200, R"({"url":"u","signature":"s"})", "the update manifest has no version"},
      {200, R"({"version":7})", "the update manifest has no version"},
      {200, R"({"version":"banana"})",
       "the update manifest's version is invalid: 'banana' is not a version"},
      {200, R"({"version":"2.0.0","signature":"s"})", "the update manifest has no package URL"},
      {200, R"({"version":"2.0.0","url":"https://h/p"})", "the update manifest has no signature"},
      {200, R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the update manifest offers nothing for linux-x86_64"},
      {200, R"({"version":"2.0.0","platforms":[]})",
       "the update manifest's platforms are not an object"},
      {500, "oops", "the update server answered HTTP 500 for "},
      // Nesting no manifest has: copying or dumping it would overflow the stack.
      {200,
       R"({"version":"2.0.0","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "the update manifest is not a JSON object"},
  };
  // One updater serves every case, so a refused manifest must not affect the next check.
  Updater updater(config);
  for (const auto& c : cases) {
    server.respond(c.status, c.body);
    auto checked = updater.check();
    ASSERT_FALSE(checked) << c.body;
    EXPECT_EQ(checked.error().rfind(c.error, 0), 0u) << checked.error();
  }
}

TEST_F(UpdaterFixture, OnlyHttpsOutsideLoopbackAndAKeyIsRequired) {
  config.allow_loopback_http = false;
  auto plain = Updater(config).check();
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("does not use HTTPS"), std::string::npos);
  EXPECT_TRUE(server.requests().empty()) << "nothing was sent";

  // A package URL outside loopback over plain HTTP is refused even in the loopback mode.
  config.allow_loopback_http = true;
  // Filled by hand to reach download without a check. The host lies in a range reserved for
  // documentation, so a request that did go out would reach no real server.
  UpdateInfo info;
  info.url = "http://192.0.2.1/package.bin";
  info.signature = "x";
  auto download = Updater(config).download(info, nullptr);
  ASSERT_FALSE(download);
  EXPECT_NE(download.error().find("does not use HTTPS"), std::string::npos);

  config.pubkey = "not a key";
  // An unreadable key is reported by the check itself, before there is an update to install.
  auto unusable = Updater(config).check();
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().rfind("the updater's public key is unusable", 0), 0u);
}

// A build without the key setting accepts no update: nothing is fetched, nothing is installed.
TEST_F(UpdaterFixture, WithoutATrustedKeyNoUpdateIsAccepted) {
  config.pubkey.clear();
  const Updater updater(config);
  const std::string expected =
      "no update is accepted: this build trusts no update key (the build setting "
      "PIMVORRA_UPDATER_PUBKEY)";
  auto checked = updater.check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), expected);
  // An UpdateInfo made by hand bypasses check, which shows that download asks for the key on its
  // own account.
  UpdateInfo info;
  info.url = server.url() + "/package.bin";
  info.signature = "x";
  auto downloaded = updater.download(info, nullptr);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), expected);
  EXPECT_TRUE(server.requests().empty());
}

TEST(UpdaterEndpoint, FillsEveryPlaceholder) {
  EXPECT_EQ(fill_endpoint("https://u.example/api/update/{{target}}/{{arch}}/{{current_version}}",
                          "linux", "x86_64", "1.1.0"),
            "https://u.example/api/update/linux/x86_64/1.1.0");
  // A placeholder is filled wherever it occurs, and values the template does not mention are
  // ignored.
  EXPECT_EQ(fill_endpoint("{{arch}}-{{arch}}", "t", "a", "v"), "a-a");
}

TEST(ReplaceFile, FailsCleanlyWhereItCannotWrite) {
  test::TempDir dir;
  auto missing = replace_file_atomically(dir / "no-such-folder" / "pimvorra", bytes_of("x"));
  ASSERT_FALSE(missing);
  fs::create_directory(dir / "a-folder");
  // The parent folder is writable here; it is the folder standing in the target's place that must
  // make the replacement fail, and it must survive.
  EXPECT_FALSE(replace_file_atomically(dir / "a-folder", bytes_of("x")));
  EXPECT_TRUE(fs::is_directory(dir / "a-folder"));
}

// The desktop user updating a program installed for the whole system (its folder not theirs) is
// told who updates it, not only that permission was denied.
TEST(ReplaceFile, AProgramTheUserMayNotReplaceNamesThePackageManager) {
  test::TempDir dir;
  // The other user has to pass through this folder to reach bin; without that the denial would
  // come from the wrong place.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::create_directory(dir / "bin");
  write_file(dir / "bin" / "pimvorra", "old");
  // Replacing a file atomically creates a new one in its folder, so the folder's write permission
  // decides, whatever the program's own mode is.
  fs::permissions(dir / "bin", fs::perms(0555));
  // Root is not held back by permission bits, so the denial can only be seen as an ordinary user.
  const std::string answer = test::run_as_other_user([&] {
    auto replaced = replace_file_atomically(dir / "bin" / "pimvorra", bytes_of("new"));
    return replaced ? std::string("replaced") : replaced.error();
  });
  EXPECT_EQ(answer, "cannot write beside " + (dir / "bin" / "pimvorra").string() +
                        ": Permission denied; a system installation is updated by its package "
                        "manager");
  EXPECT_EQ(read_file(dir / "bin" / "pimvorra"), "old");
  // Gives the write permission back, since nothing inside bin could be deleted by an ordinary user
  // without it.
  fs::permissions(dir / "bin", fs::perms(0755));
}

}  // namespace
}  // namespace pv
