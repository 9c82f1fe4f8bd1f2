// The XDG user directories as the file tools' folder aliases read them: user-dirs.dirs in its
// own format (found through XDG_CONFIG_HOME), then the XDG_*_DIR variables.
#include "platform/linux/posix/xdg_user_dirs.hpp"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

class XdgUserDirs : public ::testing::Test {
 protected:
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  test::TempDir tmp;
  const fs::path home = tmp / "home";
  ScopedEnv no_config{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv no_desktop{"XDG_DESKTOP_DIR", nullptr};
  ScopedEnv no_documents{"XDG_DOCUMENTS_DIR", nullptr};
  ScopedEnv no_download{"XDG_DOWNLOAD_DIR", nullptr};
};

TEST_F(XdgUserDirs, TheFileNamesTheFoldersInTheUsersLanguage) {
  struct Case {
    const char* what;
    std::string file;                                         // ~/.config/user-dirs.dirs
    std::optional<std::string> desktop, documents, download;  // under home, or absolute
  };
  const Case cases[] = {
      {"German, as xdg-user-dirs-update writes it",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n",
       "Schreibtisch", "Dokumente", "Downloads"},
      {"French, beyond ASCII",
       "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/T\u00e9l\u00e9chargements\"\n",
       "Bureau", "Documents", "T\u00e9l\u00e9chargements"},
      {"blanks, an absolute folder, trailing slashes, a folder set to the home itself",
       "  XDG_DESKTOP_DIR = \"$HOME/\"\n\tXDG_DOCUMENTS_DIR=\"/srv/papers//\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Net/Loads/\"\n",
       "", "/srv/papers", "Net/Loads"},
      {"shell escapes inside the quotes; the last line of a name counts",
       "XDG_DESKTOP_DIR=\"$HOME/Old\"\nXDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\" \\$1\"\n",
       "My \"Desk\" $1", std::nullopt, std::nullopt},
      {"lines the format does not allow are no answer",
       "XDG_DESKTOP_DIR=Desktop\nXDG_DOCUMENTS_DIR=\"Documents\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/unclosed\n#XDG_DOWNLOAD_DIR=\"$HOME/Commented\"\n"
       "XDG_DESKTOP_DIRX=\"$HOME/Other\"\n",
       std::nullopt, std::nullopt, std::nullopt},
  };
  const auto expected = [&](const std::optional<std::string>& v) -> std::optional<fs::path> {
    if (!v) return std::nullopt;
    if (v->starts_with('/')) return fs::path(*v);
    return v->empty() ? home : home / *v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(home / ".config/user-dirs.dirs", c.file);
    EXPECT_EQ(xdg::user_dir("DESKTOP", home), expected(c.desktop));
    EXPECT_EQ(xdg::user_dir("DOCUMENTS", home), expected(c.documents));
    EXPECT_EQ(xdg::user_dir("DOWNLOAD", home), expected(c.download));
  }
}

TEST_F(XdgUserDirs, TheFileIsFoundThroughXdgConfigHomeAndTheVariablesFillIn) {
  write(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Default Place\"\n");
  write(tmp / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n");
  {
    ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").c_str());
    EXPECT_EQ(xdg::user_dir("DESKTOP", home), home / "Escritorio");
    // The file names no documents folder: the variable does, when it is absolute.
    ScopedEnv documents("XDG_DOCUMENTS_DIR", "/data/Documentos/");
    ScopedEnv download("XDG_DOWNLOAD_DIR", "relative/Descargas");
    EXPECT_EQ(xdg::user_dir("DOCUMENTS", home), fs::path("/data/Documentos"));
    EXPECT_EQ(xdg::user_dir("DOWNLOAD", home), std::nullopt);
    // As xdg-user-dir reads them: the file's line wins over the variable.
    ScopedEnv desktop("XDG_DESKTOP_DIR", "/elsewhere");
    EXPECT_EQ(xdg::user_dir("DESKTOP", home), home / "Escritorio");
  }
  ScopedEnv relative("XDG_CONFIG_HOME", "config");  // not absolute: the default folder
  EXPECT_EQ(xdg::user_dir("DESKTOP", home), home / "Default Place");
  fs::remove(home / ".config/user-dirs.dirs");
  EXPECT_EQ(xdg::user_dir("DESKTOP", home), std::nullopt);
}

}  // namespace
}  // namespace pv
