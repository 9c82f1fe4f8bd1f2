/*
 * Exercises the reading and saving of files by the agent's tools against real files in a temporary
 * home folder. The fixture points HOME at that folder, so the texts the tools return can be
 * compared in full with paths built beside them. A plain call resolves its path by itself. A bound
 * call first takes a target, from read_file_target, save_file_target or file_tool_consent, and
 * hands it to the body, which must act on that target or refuse. Tests of bound calls therefore
 * take the target before they change anything on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/tools/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test::ScopedEnv;

// Stream buffer iterators skip no white space and translate nothing, so the result can be compared
// byte for byte. A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates a file that is already there and keeps it the same file. The stream closes as the
// function returns, so the bytes can be read by the next call.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class ToolsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"Desktop", "Documents", "Downloads"})
      fs::create_directory(home.path() / folder);
  }
  std::string at_home(const std::string& rel) const { return (home.path() / rel).string(); }
  // The header a successful read begins with.
  std::string header(const std::string& rel, std::size_t size) const {
    // The size is that of the file on disk, not of the text that follows: a truncated read of
    // 250,000 bytes still says 250000.
    return "File: " + at_home(rel) + " (" + std::to_string(size) + " bytes)\n\n";
  }

  // The order of these members matters: home must exist before home_env takes its path.
  // USERPROFILE is cleared because home_dir looks at it before HOME, and a value set outside would
  // lead the tests away from the temporary folder.
  test::TempDir home;
  ScopedEnv no_profile{"USERPROFILE", nullptr};
  ScopedEnv home_env{"HOME", home.path().c_str()};
};

// The first part of a path is matched to a folder alias whatever its case and whichever slash
// follows it, and the rest is taken below that folder. So desktop\sub\x.txt reads
// Desktop/sub/x.txt, while a path without an alias starts at home.
TEST_F(ToolsFiles, AliasesAndRelativePathsResolveUnderTheHomeFolder) {
  write_bytes(home.path() / "Desktop/notes.txt", "desk");
  // Differs from the file above in case alone, so a lookup that lowered the whole path would
  // return "desk" where "upper" is expected.
  write_bytes(home.path() / "Desktop/Notes.TXT", "upper");
  write_bytes(home.path() / "Documents/a.md", "doc");
  write_bytes(home.path() / "notes.txt", "home");
  fs::create_directory(home.path() / "Desktop/sub");
  write_bytes(home.path() / "Desktop/sub/x.txt", "sub");
  struct Case {
    const char* path;
    // What the header names below home: the alias in its real spelling, then the rest. The path
    // with ".." keeps its dots, since the header does not show a normalised path.
    std::string rel;
    const char* content;
  };
  const Case cases[] = {
      {"Desktop/notes.txt", "Desktop/notes.txt", "desk"},
      {"desktop\\notes.txt", "Desktop/notes.txt", "desk"},
      {"DESKTOP/Notes.TXT", "Desktop/Notes.TXT", "upper"},  // the rest keeps its case
      {"desktop\\sub\\x.txt", "Desktop/sub/x.txt", "sub"},
      {"documents/a.md", "Documents/a.md", "doc"},
      {"notes.txt", "notes.txt", "home"},
      {"Desktop/../notes.txt", "Desktop/../notes.txt", "home"},
  };
  for (const auto& c : cases) {
    const ToolOutcome outcome = read_file_body(c.path, {});
    EXPECT_FALSE(outcome.is_error) << c.path << ": " << outcome.text;
    EXPECT_EQ(outcome.text, header(c.rel, std::string(c.content).size()) + c.content) << c.path;
  }
}

TEST_F(ToolsFiles, AbsolutePathsAreUsedAsTheyAre) {
  test::TempDir elsewhere;
  write_bytes(elsewhere / "a.txt", "abs");
  // Just the leading slash becomes a backslash: "/tmp/d/a.txt" turns into "\tmp/d/a.txt". The
  // result must still name the file with its slash.
  const std::string backslashed = "\\" + (elsewhere / "a.txt").string().substr(1);
  for (const std::string& path : {(elsewhere / "a.txt").string(), backslashed}) {
    const ToolOutcome outcome = read_file_body(path, {});
    EXPECT_EQ(outcome.text, "File: " + (elsewhere / "a.txt").string() + " (3 bytes)\n\nabs");
  }
}

// A bare alias gets its own message, with the alias in lower case however it was typed. With a
// slash after it the alias resolves to the folder itself, which is then refused as not being a
// file.
TEST_F(ToolsFiles, FolderAliasAloneIsRefusedAndAliasWithSlashIsTheFolder) {
  EXPECT_EQ(read_file_body("desktop", {}).text,
            "'desktop' is a directory, not a file. Provide a filename too, e.g. "
            "'desktop/file.txt'.");
  EXPECT_EQ(read_file_body("Documents", {}).text,
            "'documents' is a directory, not a file. Provide a filename too, e.g. "
            "'documents/file.txt'.");
  const ToolOutcome folder = read_file_body("desktop/", {});
  EXPECT_TRUE(folder.is_error);
  EXPECT_EQ(folder.text, "Not a file: " + at_home("Desktop/"));
}

// The name alone decides, since the files hold the same four bytes. The extension is what follows
// the last dot, in lower case: "backup.tar.gz" is judged as gz and "App.EXE" as exe. A name with
// no dot, with a single dot in front, or with a dot at its end has no extension and passes, while
// "..hidden" has its last dot in second place and counts as hidden.
TEST_F(ToolsFiles, TypeTestAcceptsTextNamesAndRejectsOtherExtensions) {
  struct Case {
    const char* name;
    std::optional<const char*> rejected_extension;
  };
  const Case cases[] = {
      {"Makefile", std::nullopt}, {"LICENSE", std::nullopt},   {".gitignore", std::nullopt},
      {"notes.", std::nullopt},   {"README.MD", std::nullopt}, {"Dockerfile", std::nullopt},
      {"x.gradle", std::nullopt}, {"photo.png", "png"},        {"backup.tar.gz", "gz"},
      {"..hidden", "hidden"},     {"App.EXE", "exe"}};
  for (const auto& c : cases) {
    write_bytes(home.path() / c.name, "text");
    const ToolOutcome outcome = read_file_body(c.name, {});
    if (c.rejected_extension) {
      EXPECT_TRUE(outcome.is_error) << c.name;
      EXPECT_EQ(outcome.text, std::string("Cannot read binary file (.") + *c.rejected_extension +
                                  "). Only text-based files are supported.");
    } else {
      EXPECT_EQ(outcome.text, header(c.name, 4) + "text") << c.name;
    }
  }
}

// No photo.png is created, so two refusals could apply. The missing file is the one reported; in
// the other order a mistyped name would be answered with a remark about binary files.
TEST_F(ToolsFiles, ExistenceIsTestedBeforeTheType) {
  const ToolOutcome outcome = read_file_body("photo.png", {});
  EXPECT_TRUE(outcome.is_error);
  EXPECT_EQ(outcome.text, "File not found: " + at_home("photo.png"));
}

// Links are followed, but the texts keep the path that was asked for: link.txt gives the one byte
// of real.txt under its own name, and a link to nothing counts as not found.
TEST_F(ToolsFiles, PathsThatNameNoReadableFile) {
  fs::create_symlink(home.path() / "missing.txt", home.path() / "dangling.txt");
  // The FIFO exists and has a text name, so the test for a regular file has to stop the read.
  // Opening a FIFO to read would normally block until a writer came.
  ASSERT_EQ(mkfifo((home.path() / "pipe.txt").c_str(), 0600), 0);
  write_bytes(home.path() / "real.txt", "r");
  fs::create_symlink(home.path() / "real.txt", home.path() / "link.txt");

  EXPECT_EQ(read_file_body("dangling.txt", {}).text, "File not found: " + at_home("dangling.txt"));
  EXPECT_EQ(read_file_body("pipe.txt", {}).text, "Not a file: " + at_home("pipe.txt"));
  EXPECT_EQ(read_file_body("link.txt", {}).text, header("link.txt", 1) + "r");
  // Three spaces are a file name like another: the path is not trimmed to nothing and then taken
  // for the home folder.
  EXPECT_EQ(read_file_body("   ", {}).text, "File not found: " + at_home("   "));
  // A NUL byte would cut the name short in the system call: it names no file at all.
  EXPECT_EQ(read_file_body(std::string("real.txt\0.png", 13), {}).text,
            "File not found: " + at_home(std::string("real.txt\0.png", 13)));
  EXPECT_EQ(read_file_body("/dev/null", {}).text, "Not a file: /dev/null");
}

// A read keeps at most 100,000 bytes. The note gives both figures in units of 1024 bytes, rounded
// down: 100000 / 1024 is 97.66 and 250000 / 1024 is 244.14, hence 97 KB and 244 KB. One byte over
// the limit therefore reads as 97 KB of 97 KB.
TEST_F(ToolsFiles, SizeLimitAndTruncationNote) {
  struct Case {
    std::size_t size;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {100000, std::nullopt},
      {100001, "\n\n[... truncated at 97 KB \u2014 file is 97 KB total]"},
      {250000, "\n\n[... truncated at 97 KB \u2014 file is 244 KB total]"},
  };
  for (const auto& c : cases) {
    const std::string bytes(c.size, 'a');
    write_bytes(home.path() / "big.txt", bytes);
    const ToolOutcome outcome = read_file_body("big.txt", {});
    EXPECT_FALSE(outcome.is_error);
    const std::string kept = c.note ? bytes.substr(0, 100000) + *c.note : bytes;
    EXPECT_EQ(outcome.text, header("big.txt", c.size) + kept) << c.size;
  }
}

// Up to the limit a file must be valid UTF-8 or the read fails. Over the limit, bad bytes are
// replaced by U+FFFD instead, because the cut can fall inside a character and a strict test would
// then refuse a good file.
TEST_F(ToolsFiles, InvalidUtf8FailsSmallAndIsReplacedLarge) {
  write_bytes(home.path() / "bad.txt", "ok \xff\xfe no");
  EXPECT_EQ(read_file_body("bad.txt", {}).text,
            "Failed to read file (may be binary): stream did not contain valid UTF-8");
  // The length is given because the literal contains NUL bytes; without it the string would end
  // after the "h".
  write_bytes(home.path() / "utf16.txt", std::string("\xff\xfeh\0i\0", 6));
  EXPECT_TRUE(read_file_body("utf16.txt", {}).is_error);

  // A byte-order mark and CR LF stay as they are.
  write_bytes(home.path() / "bom.txt", "\xEF\xBB\xBFline\r\n");
  EXPECT_EQ(read_file_body("bom.txt", {}).text, header("bom.txt", 9) + "\xEF\xBB\xBFline\r\n");

  // The file is 99,998 + 3 + 10 = 100,011 bytes long, so the cut after 100,000 keeps two of the
  // euro sign's three bytes.
  std::string large(99998, 'a');
  large += "\xE2\x82\xAC";  // a euro sign over bytes 99,999 to 100,001
  large += std::string(10, 'b');
  large[10] = '\xff';
  write_bytes(home.path() / "large.txt", large);
  const ToolOutcome outcome = read_file_body("large.txt", {});
  EXPECT_FALSE(outcome.is_error);
  // The two bytes left of the euro sign become a single U+FFFD, not one each. The bad byte at
  // index 10 is replaced as well, three bytes for one, so the text grows although the file was
  // cut.
  std::string expected = std::string(99998, 'a') + "\xEF\xBF\xBD";
  expected.replace(10, 1, "\xEF\xBF\xBD");
  EXPECT_EQ(outcome.text, header("large.txt", large.size()) + expected +
                              "\n\n[... truncated at 97 KB \u2014 file is 97 KB total]");
}

TEST_F(ToolsFiles, UnreadableFileReportsTheSystemError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_bytes(home.path() / "secret.txt", "s");
  // The file can still be found and has a text name, so the failure comes from opening it and
  // carries the system's own text.
  fs::permissions(home.path() / "secret.txt", fs::perms::none);
  EXPECT_EQ(read_file_body("secret.txt", {}).text,
            "Failed to read file (may be binary): Permission denied");
}

// What the consent box named is what the tool acts on. The target is taken as the box is shown
// and the call runs after the Allow; whatever changed on the way to the file meanwhile (a link
// repointed, a folder on the path swapped for a link, the file replaced, a file or a link put
// where there was none) leaves every file as it was and says so.
TEST_F(ToolsFiles, AnAllowedCallActsOnlyOnTheFileTheBoxNamed) {
  // Bait outside the case folders. Its texts start with PRIVATE, so one search in a result shows a
  // leak, and plan.txt repeats the name used below projects, so a swapped folder really leads to a
  // file.
  const fs::path ssh = home.path() / ".ssh";
  fs::create_directory(ssh);
  write_bytes(ssh / "id_rsa", "PRIVATE KEY");
  write_bytes(ssh / "plan.txt", "PRIVATE PLAN");
  write_bytes(home.path() / ".bashrc", "rc");
  const auto relink = [](const fs::path& link, const fs::path& to) {
    fs::remove(link);
    fs::create_symlink(to, link);
  };
  // A folder moved away and a link to another folder put in its place.
  const auto swap_for_link = [](const fs::path& folder, const fs::path& to) {
    // The folder is kept under another name, so its own file still exists while the path to it now
    // leads elsewhere.
    fs::rename(folder, folder.string() + ".old");
    fs::create_directory_symlink(to, folder);
  };
  const auto nothing = [](const fs::path&) {};
  const auto linked_notes = [](const fs::path& dir) {
    // The link's target is relative and so resolved from the link's own folder: the path says
    // notes.txt, the bytes come from shopping.txt.
    write_bytes(dir / "shopping.txt", "milk");
    fs::create_symlink("shopping.txt", dir / "notes.txt");
  };
  const auto projects = [](const fs::path& dir) {
    fs::create_directory(dir / "projects");
    write_bytes(dir / "projects/plan.txt", "plan");
  };
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> before;  // the folder as the box sees it
    const char* path;      // read: below the case's folder; save: the folder below it
    const char* filename;  // a save's file name; none for a read
    std::function<void(const fs::path&)> change;  // while the box is up
    std::string result;                           // the start of the result
  };
  const std::string not_read = "Nothing was read: the folder changed after the user allowed it. ";
  const std::string not_saved = "Nothing was saved: the folder changed after the user allowed it. ";
  // For a name that was free when the box was shown, the target stands for "nothing there", so a
  // file or a link that turns up later counts as a change, even a link that leads nowhere. The
  // last three cases change nothing and show that a refusal comes from the change, not from the
  // mere presence of a target.
  const Case cases[] = {
      {"read through a link repointed outside", linked_notes, "notes.txt", nullptr,
       [&](const fs::path& dir) { relink(dir / "notes.txt", ssh / "id_rsa"); }, not_read},
      {"read below a folder swapped for a link", projects, "projects/plan.txt", nullptr,
       [&](const fs::path& dir) { swap_for_link(dir / "projects", ssh); }, not_read},
      {"read a file replaced by another",
       [](const fs::path& dir) { write_bytes(dir / "notes.txt", "mine"); }, "notes.txt", nullptr,
       [](const fs::path& dir) {
         // Text written straight into notes.txt would leave the same file there. The rename brings
         // in a different one, which is what the target has to notice.
         write_bytes(dir / "other", "PRIVATE KEY");
         fs::rename(dir / "other", dir / "notes.txt");
       },
       not_read},
      {"read a file that appeared", nothing, "notes.txt", nullptr,
       [](const fs::path& dir) { write_bytes(dir / "notes.txt", "PRIVATE KEY"); }, not_read},
      {"replace through a link repointed outside", linked_notes, "", "notes.txt",
       [&](const fs::path& dir) { relink(dir / "notes.txt", home.path() / ".bashrc"); }, not_saved},
      {"a new name planted as a link", nothing, "", "plan.txt",
       [&](const fs::path& dir) { fs::create_symlink(home.path() / ".bashrc", dir / "plan.txt"); },
       not_saved},
      {"a new name planted as a dangling link", nothing, "", "plan.txt",
       [&](const fs::path& dir) { fs::create_symlink(ssh / "new", dir / "plan.txt"); }, not_saved},
      {"a new name taken by a file", nothing, "", "plan.txt",
       [](const fs::path& dir) { write_bytes(dir / "plan.txt", "theirs"); }, not_saved},
      {"a new file below a folder swapped for a link",
       [](const fs::path& dir) { fs::create_directory(dir / "projects"); }, "projects", "plan.txt",
       [&](const fs::path& dir) { swap_for_link(dir / "projects", ssh); }, not_saved},
      {"read with nothing changed", linked_notes, "notes.txt", nullptr, nothing, "File: "},
      {"replace with nothing changed", linked_notes, "", "notes.txt", nothing, "Overwrote "},
      {"save with nothing changed", nothing, "", "plan.txt", nothing, "Saved "},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string rel = "case" + std::to_string(++number);
    const fs::path dir = home.path() / rel;
    fs::create_directory(dir);
    c.before(dir);
    const std::string path = rel + "/" + c.path;
    // A null filename marks a read. A save with an empty path gets "case5/" or the like, the
    // case's folder itself.
    const bool save = c.filename != nullptr;
    // A file that does not exist yet must still give a target, otherwise the cases with a free
    // name would stop at the next line.
    auto named = save ? save_file_target(path, c.filename) : read_file_target(path);
    ASSERT_TRUE(named) << named.error();
    c.change(dir);
    // The pointer binds the call to the target. Without it the path would be resolved afresh and a
    // repointed link simply followed.
    const ToolOutcome outcome =
        save ? save_file_body("new text", c.filename, path, {}, nullptr, &*named)
             : read_file_body(path, {}, nullptr, &*named);
    EXPECT_THAT(outcome.text, StartsWith(c.result));
    EXPECT_EQ(outcome.is_error, c.result.starts_with("Nothing"));
    EXPECT_THAT(outcome.text, Not(HasSubstr("PRIVATE")));
    if (c.result.starts_with("Nothing")) {
      // The new text went nowhere.
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // The walk does not enter linked folders, but is_regular_file follows a link to a file, so
        // a repointed link is checked through to what it names. The folders behind links are
        // covered after the loop.
        if (entry.is_regular_file()) {
          EXPECT_NE(read_bytes(entry.path()), "new text") << entry;
        }
      }
    }
  }
  EXPECT_EQ(read_bytes(home.path() / ".bashrc"), "rc");
  EXPECT_EQ(read_bytes(ssh / "id_rsa"), "PRIVATE KEY");
  EXPECT_EQ(read_bytes(ssh / "plan.txt"), "PRIVATE PLAN");
  // The planted dangling link pointed here, and writing through it would have created this file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ssh / "new")));
}

// A folder on the way swapped back and forth for a link to another folder while allowed reads
// run: every read gives the file the box named or says the folder changed, never the other
// folder's file, however the swaps fall between the tool's steps.
TEST_F(ToolsFiles, AFolderSwappedDuringAllowedReadsNeverLeadsElsewhere) {
  // Holds the same file name as projects, so while the swap stands projects/plan.txt leads here.
  const fs::path secret = home.path() / "secret";
  fs::create_directory(secret);
  write_bytes(secret / "plan.txt", "PRIVATE PLAN");
  const fs::path projects = home.path() / "projects";
  fs::create_directory(projects);
  write_bytes(projects / "plan.txt", "plan");
  // One target serves the 400 reads, taken before the swapping starts.
  auto named = read_file_target("projects/plan.txt");
  ASSERT_TRUE(named) << named.error();

  const fs::path parked = home.path() / "projects.real";
  const fs::path link = home.path() / "projects.link";
  fs::create_directory_symlink(secret, link);
  // Stopped and joined however the test ends.
  std::jthread swapper([&](const std::stop_token& stop) {
    // The renames report through ec, which is not looked at: an exception leaving this thread
    // would end the process.
    std::error_code ec;
    while (!stop.stop_requested()) {
      // One round parks the real folder, gives its name to the link, takes the link away and puts
      // the folder back. A stop is noticed between rounds, so the folder is in place when the
      // thread ends. After the first and the third rename there is no projects at all, and a read
      // that falls there has to refuse as well.
      fs::rename(projects, parked, ec);
      fs::rename(link, projects, ec);
      fs::rename(projects, link, ec);
      fs::rename(parked, projects, ec);
    }
  });
  int read = 0;
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    const ToolOutcome outcome = read_file_body("projects/plan.txt", {}, nullptr, &*named);
    ASSERT_THAT(outcome.text, Not(HasSubstr("PRIVATE")));
    if (outcome.is_error) {
      EXPECT_THAT(outcome.text, StartsWith("Nothing was read: "));
      ++refused;
    } else {
      EXPECT_THAT(outcome.text, HasSubstr("\n\nplan"));
      ++read;
    }
  }
  // How many reads succeed depends on how the threads are scheduled, so no share of either outcome
  // is required.
  SUCCEED() << read << " read, " << refused << " refused";
}

// Uses no fixture, since the fixture sets the same two variables. USERPROFILE comes first, then
// HOME; with neither usable, a path that needs the home folder fails instead of falling back to
// the working directory.
TEST(ToolsHomeDir, ProfileThenHomeThenError) {
  {
    ScopedEnv profile("USERPROFILE", "/profile");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(home_dir().value(), fs::path("/profile"));
  }
  {
    ScopedEnv profile("USERPROFILE", "\xff\xfe");  // not UTF-8: skipped
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(home_dir().value(), fs::path("/home/u"));
  }
  {
    ScopedEnv profile("USERPROFILE", nullptr);
    ScopedEnv home("HOME", "");  // empty would make paths relative to the working directory
    EXPECT_EQ(home_dir().error(), "Cannot determine home directory.");
    EXPECT_EQ(read_file_body("notes.txt", {}).text, "Cannot determine home directory.");
    EXPECT_EQ(read_file_body("desktop/notes.txt", {}).text, "Cannot determine home directory.");
    EXPECT_EQ(save_file_body("x", "a.txt", "desktop", {}).text, "Cannot determine home directory.");
    // An absolute path needs no home folder.
    EXPECT_THAT(read_file_body("/nonexistent/x.txt", {}).text, StartsWith("File not found: "));
  }
}

// The characters are dropped, not replaced, so "a/b:c?.txt" becomes "abc.txt". Spaces, dots, tabs
// and letters outside ASCII stay. The result can be empty or "..", and the save has to cope with
// both.
TEST(ToolsSanitizeFilename, RemovesExactlyTheNineCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {{"a/b:c?.txt", "abc.txt"},
                        {"???", ""},
                        {"\"*/:<>?\\|", ""},
                        {"..", ".."},
                        {" .name. ", " .name. "},
                        {"tab\there", "tab\there"},
                        {"héllo wörld.md", "héllo wörld.md"}};
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;
}

TEST_F(ToolsFiles, SaveResolvesTheDirectoryAndReportsSavedThenOverwrote) {
  struct Case {
    const char* directory;
    std::string rel_folder;
  };
  const Case cases[] = {{"desktop", "Desktop"},
                        {"Downloads", "Downloads"},
                        {"DOCUMENTS", "Documents"},
                        {"Desktop", "Desktop"}};
  for (const auto& c : cases) {
    // The first and the last case lead to the same Desktop/abc.txt, and the file left by one would
    // turn the other's "Saved" into "Overwrote".
    fs::remove(home.path() / c.rel_folder / "abc.txt");
    const std::string target = at_home(c.rel_folder + "/abc.txt");
    // Five letters make six bytes, as é takes two in UTF-8. The text names the sanitized file, not
    // the name passed in.
    ToolOutcome outcome = save_file_body("héllo", "a/b:c?.txt", c.directory, {});
    EXPECT_FALSE(outcome.is_error) << outcome.text;
    EXPECT_EQ(outcome.text, "Saved abc.txt (6 bytes) to " + target);
    // Empty content is a valid save: the file stays, without its old bytes.
    outcome = save_file_body("", "abc.txt", c.directory, {});
    EXPECT_EQ(outcome.text, "Overwrote abc.txt (0 bytes) to " + target);
    EXPECT_EQ(read_bytes(target), "");
  }
}

TEST_F(ToolsFiles, SaveWritesTheBytesExactly) {
  // Mixed line ends and a byte-order mark in the middle would reveal a translation on the way to
  // the disk.
  const std::string content = "line one\r\nline two\n\xEF\xBB\xBF end";
  EXPECT_FALSE(save_file_body(content, "exact.txt", "desktop", {}).is_error);
  EXPECT_EQ(read_bytes(home.path() / "Desktop/exact.txt"), content);
}

TEST_F(ToolsFiles, SaveIntoOtherFolders) {
  // Here the backslash is part of one folder's name, directly below home. Unlike a read, a save
  // does not split at it, so desktop\sub does not become Desktop/sub.
  fs::create_directory(home.path() / "desktop\\sub");
  EXPECT_EQ(save_file_body("x", "a.txt", "desktop\\sub", {}).text,
            "Saved a.txt (1 bytes) to " + at_home("desktop\\sub/a.txt"));
  test::TempDir elsewhere;
  EXPECT_EQ(save_file_body("x", "a.txt", elsewhere.path().string(), {}).text,
            "Saved a.txt (1 bytes) to " + (elsewhere / "a.txt").string());
  fs::create_directory(home.path() / "projects");
  EXPECT_EQ(save_file_body("x", "a.txt", "projects", {}).text,
            "Saved a.txt (1 bytes) to " + at_home("projects/a.txt"));
}

// A save through a link in the folder goes where the system would take it: into the file it
// names, creating that file when it is not there yet, and fails as the system fails.
TEST_F(ToolsFiles, SaveFollowsLinksAsTheSystemDoes) {
  const fs::path desktop = home.path() / "Desktop";
  write_bytes(home.path() / "real.txt", "old");
  fs::create_symlink(home.path() / "real.txt", desktop / "to-real.txt");
  fs::create_symlink("to-real.txt", desktop / "chain.txt");
  // Climbs from Desktop to new.txt in the home folder. The link exists but the file behind it does
  // not, so the report is "Saved", not "Overwrote".
  fs::create_symlink("../new.txt", desktop / "to-new.txt");
  fs::create_symlink(home.path() / "missing" / "x.txt", desktop / "to-missing.txt");
  // Two links that name each other. The first can be made before its target exists, as a symbolic
  // link is not checked when it is created.
  fs::create_symlink("loop-b.txt", desktop / "loop-a.txt");
  fs::create_symlink("loop-a.txt", desktop / "loop-b.txt");
  struct Case {
    const char* name;
    std::string result;
    fs::path written;  // the file that then holds the content, if any
  };
  const std::string d = at_home("Desktop/");
  const Case cases[] = {
      {"to-real.txt", "Overwrote to-real.txt (3 bytes) to " + d + "to-real.txt",
       home.path() / "real.txt"},
      {"chain.txt", "Overwrote chain.txt (3 bytes) to " + d + "chain.txt",
       home.path() / "real.txt"},
      {"to-new.txt", "Saved to-new.txt (3 bytes) to " + d + "to-new.txt", home.path() / "new.txt"},
      {"to-missing.txt", "Failed to write file: No such file or directory", {}},
      {"loop-a.txt", "Failed to write file: Too many levels of symbolic links", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two cases end in the same file, so it is set back each time; otherwise the second
    // would find "new" there already.
    write_bytes(home.path() / "real.txt", "old");
    EXPECT_EQ(save_file_body("new", c.name, "desktop", {}).text, c.result);
    if (!c.written.empty()) {
      EXPECT_EQ(read_bytes(c.written), "new");
    }
    // The link has to survive. Renaming a finished file over the name would replace the link and
    // leave its target with the old text.
    EXPECT_TRUE(fs::is_symlink(desktop / c.name));
  }
}

TEST_F(ToolsFiles, SaveFailures) {
  // Sanitizing leaves nothing of this name, and an empty name joined to the folder would mean the
  // folder itself.
  EXPECT_EQ(save_file_body("x", "???", "desktop", {}).text, "Invalid filename after sanitization.");
  EXPECT_EQ(save_file_body("x", "a.txt", "desktop\\missing", {}).text,
            "Directory does not exist: " + at_home("desktop\\missing"));
  EXPECT_EQ(save_file_body("x", "a.txt", "/nonexistent-folder", {}).text,
            "Directory does not exist: /nonexistent-folder");
  // ".." passes the sanitizer unchanged and leads to the home folder, so the write itself fails.
  EXPECT_EQ(save_file_body("x", "..", "desktop", {}).text, "Failed to write file: Is a directory");
  // A file in place of the folder passes the existence test and fails at the write.
  write_bytes(home.path() / "plain", "p");
  EXPECT_EQ(save_file_body("x", "a.txt", "plain", {}).text,
            "Failed to write file: Not a directory");
  // A FIFO is no file to save into (without a reader the write would block forever).
  ASSERT_EQ(mkfifo((home.path() / "Desktop/pipe").c_str(), 0600), 0);
  EXPECT_EQ(save_file_body("x", "pipe", "desktop", {}).text,
            "Failed to write file: " + at_home("Desktop/pipe") +
                " is a named pipe (FIFO), not a regular file; nothing was written there.");
  // Seven bytes with a NUL in sixth place. Cut there, the name would be a.txt, and the last check
  // makes sure that no such file appears.
  const ToolOutcome nul = save_file_body("x", std::string("a.txt\0b", 7), "desktop", {});
  EXPECT_TRUE(nul.is_error);
  EXPECT_EQ(nul.text, "Failed to write file: Invalid argument");
  EXPECT_FALSE(fs::exists(home.path() / "Desktop/a.txt"));
}

// What a file box shows for a call, and what the tool then tells the model when the user allows
// it (the body bound to the box's file, as the executor runs it).
TEST_F(ToolsFiles, TheBoxShowsWhatTheUserJudgesAndTheToolDoesNoMore) {
  const std::string h = home.path().string();
  fs::create_directory(home.path() / ".ssh");
  write_bytes(home.path() / "Documents/notes.txt", "notes");
  // A name long enough to push its folder out of a box that shortens folders.
  const std::string long_name = "id-" + std::string(190, 'x') + "-end.key";
  write_bytes(home.path() / ".ssh" / long_name, "key");
  // Characters that show nothing, or draw onto what stands before them.
  const std::string odd = "a\uFE0Fb\U000E0041\u2800\u0301c\u0338e\u0301.txt";
  write_bytes(home.path() / "Documents" / odd, "odd");
  ASSERT_EQ(mkfifo((home.path() / "Desktop/pipe").c_str(), 0600), 0);
  // The FIFO's reader, which gets whatever a save writes into it.
  const int reader = ::open((home.path() / "Desktop/pipe").c_str(), O_RDONLY | O_NONBLOCK);
  // O_NONBLOCK lets the open return with no writer there. While this reader is held, a write into
  // the FIFO would go through instead of blocking, so a wrong save would be caught by the read at
  // the end.
  ASSERT_GE(reader, 0);

  struct Case {
    const char* name;
    nlohmann::json args;
    ::testing::Matcher<std::string> box;
    ::testing::Matcher<std::string> told;
  };
  const Case cases[] = {
      {"read_file",
       {{"path", "~/Documents/notes.txt"}},
       "Read file: " + h + "/Documents/notes.txt",
       "File: " + h + "/Documents/notes.txt (5 bytes)\n\nnotes"},
      {"read_file", {{"path", "~"}}, "Read file: " + h, "Not a file: " + h},
      {"read_file",
       {{"path", "~\\Documents\\notes.txt"}},
       "Read file: " + h + "/Documents/notes.txt",
       StartsWith("File: ")},
      {"save_file",
       {{"filename", "n.txt"}, {"directory", "~/Documents"}, {"content", "x"}},
       "Save n.txt (1 bytes) to " + h + "/Documents",
       "Saved n.txt (1 bytes) to " + h + "/Documents/n.txt"},
      {"save_file",
       {{"filename", "m.txt"}, {"directory", "~"}, {"content", "x"}},
       "Save m.txt (1 bytes) to " + h,
       "Saved m.txt (1 bytes) to " + h + "/m.txt"},
      // A long name is shortened in its middle; its folder stays whole.
      {"read_file",
       {{"path", "~/.ssh/" + long_name}},
       AllOf(StartsWith("Read file: " + h + "/.ssh/id-xxx"), HasSubstr("x\u2026x"),
             EndsWith("x-end.key"), ::testing::SizeIs(::testing::Lt(140U))),
       "Cannot read binary file (.key). Only text-based files are supported."},
      {"read_file",
       {{"path", "~/Documents/" + odd}},
       "Read file: " + h + "/Documents/a\\uFE0Fb\\u{E0041}\\u2800\\u0301c\u0338e\u0301.txt",
       StartsWith("File: ")},
      {"save_file",
       {{"filename", "\u0301\u2800.txt"}, {"directory", "~"}, {"content", "x"}},
       "Save \\u0301\\u2800.txt (1 bytes) to " + h,
       StartsWith("Saved ")},
      // Nothing but a regular file is written: a FIFO's reader would get the text.
      {"save_file",
       {{"filename", "pipe"}, {"content", "hello"}},
       "Save pipe (5 bytes) to " + h +
           "/Desktop: a named pipe (FIFO) is there, not a regular file, so nothing will be saved",
       "Failed to write file: " + h +
           "/Desktop/pipe is a named pipe (FIFO), not a regular file; nothing was written there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const ToolCall call{"id", c.name, c.args};
    // One lookup yields both the preview and the target, so the text the user judges and the file
    // the tool acts on belong together. consent_preview has to give the same text.
    const auto consent = file_tool_consent(call);
    ASSERT_TRUE(consent && consent->target);
    EXPECT_EQ(consent_preview(call), consent->preview);
    EXPECT_THAT(consent->preview, c.box);
    // The last case leaves out its directory; its box and its result must then both name the
    // Desktop folder.
    const ToolOutcome told = c.name == std::string("read_file")
                                 ? read_file_body(c.args["path"], {}, nullptr, &*consent->target)
                                 : save_file_body(c.args["content"], c.args["filename"],
                                                  c.args.value("directory", std::string()), {},
                                                  nullptr, &*consent->target);
    EXPECT_THAT(told.text, c.told);
  }
  char got[16];
  // A positive count would mean that text arrived. With nothing written, the read gives 0 when no
  // writer has the FIFO open, or -1, and both pass.
  EXPECT_LE(::read(reader, got, sizeof got), 0) << "the FIFO's reader got the text";
  ::close(reader);
}

}  // namespace
}  // namespace pv
