// The desktop-entry search that stands in for the Start menu's application list.
#include "platform/linux/posix/desktop_entries.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/linux/posix/desktop_defaults.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pv {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

TEST(DesktopEntries, ApplicationFoldersComeFromTheXdgVariables) {
  {
    ScopedEnv home("XDG_DATA_HOME", "/data/home");
    ScopedEnv dirs("XDG_DATA_DIRS", "/one:relative::/two/");
    EXPECT_EQ(xdg::application_dirs(),
              (std::vector<fs::path>{"/data/home/applications", "/one/applications",
                                     "/two/applications"}));
  }
  ScopedEnv home("XDG_DATA_HOME", "not/absolute");
  ScopedEnv dirs("XDG_DATA_DIRS", nullptr);
  ScopedEnv user("HOME", "/home/u");
  EXPECT_EQ(xdg::application_dirs(),
            (std::vector<fs::path>{"/home/u/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
}

class DesktopEntrySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    entry(first, "gadget.desktop", "Name=PimVorra Test Gadget\nName[de]=Dings\n");
    entry(first, "sub/tool.desktop", "Name=Ünïcode Tool\n");
    entry(first, "hidden.desktop", "Name=Hidden Gadget\nHidden=true\n");
    entry(first, "quiet.desktop", "Name=Quiet Gadget\nNoDisplay=true\n");
    entry(first, "link.desktop", "Name=Link Gadget\n", "Link");
    entry(first, "actions.desktop",
          "Name=Editor\n\n[Desktop Action new]\nName=New Window Gadget\n");
    entry(second, "gadget.desktop", "Name=Shadowed Other\n");
    entry(second, "hidden.desktop", "Name=Revealed Gadget\n");
    entry(second, "zzz.desktop", "Name=Gadget Z\n");
    std::ofstream(first / "notes.txt") << "Name=Gadget Notes\n";
  }

  void entry(const fs::path& root, const std::string& rel, const std::string& keys,
             const std::string& type = "Application") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "# comment\n[Desktop Entry]\nType=" << type << "\n" << keys;
  }

  std::optional<std::string> find(const std::string& name) {
    auto e = xdg::find_application_by_name({first, second, missing}, name);
    if (!e) return std::nullopt;
    return e->id;
  }

  test::TempDir tmp;
  fs::path first = tmp / "first", second = tmp / "second", missing = tmp / "missing";
};

TEST_F(DesktopEntrySearch, FirstShownEntryWhoseNameContainsTheText) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"gadget", "gadget.desktop"},          // several match: the first folder, first id
      {"test gadget", "gadget.desktop"},     // case is ignored
      {"ünïcode tool", "sub-tool.desktop"},  // beyond ASCII; a subfolder joins the id
      {"gadget z", "zzz.desktop"},           // the second folder
      {"revealed", std::nullopt},            // hidden by a Hidden=true entry of the same id
      {"shadowed", std::nullopt},            // an earlier folder's entry of the same id wins
      {"quiet", std::nullopt},               // NoDisplay
      {"link", std::nullopt},                // not an application
      {"dings", std::nullopt},               // names in other languages are not searched
      {"new window", std::nullopt},          // nor the names of actions
      {"notes", std::nullopt},               // nor other files
      {"editor", "actions.desktop"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(find(name), id) << name;
}

// Name, GenericName and Keywords, in English and in the user's language; a Name match before a
// GenericName one before a Keywords one, and among equals the entry made for this desktop.
TEST_F(DesktopEntrySearch, WordsMeetNameGenericNameAndKeywords) {
  entry(second, "kwrite-probe.desktop",
        "Name=KProbe\nGenericName=Probe Text Writer\nCategories=Qt;KDE;TextEditor;\n"
        "Keywords=scribble;notes;\n");
  entry(second, "mpad-probe.desktop",
        "Name=MProbe\nGenericName=Probe Text Writer\nGenericName[de]=Textschreiber\n"
        "Keywords=scribble;jot;\nKeywords[de]=kritzeln;\nX-MATE-DocPath=mpad\n");
  entry(second, "writer-named.desktop", "Name=Text Writer Probe Deluxe\nCategories=GNOME;\n");
  struct Case {
    const char* current;
    const char* language;  // LANGUAGE
    const char* words;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      // The Name wins over two GenericNames, even for another desktop.
      {"MATE", "", "text writer", "writer-named.desktop"},
      // Equal GenericNames: the entry of this desktop, by Categories or by a key of its own.
      {"KDE", "", "probe text writer", "kwrite-probe.desktop"},
      {"MATE", "", "probe text writer", "mpad-probe.desktop"},
      // Elsewhere a key of MATE's own makes no entry of another desktop, as KDE's Categories do.
      {"XFCE", "", "probe text writer", "mpad-probe.desktop"},
      {"XFCE", "", "scribble", "mpad-probe.desktop"},
      {"XFCE", "", "scrib jot", "mpad-probe.desktop"},  // each word begins a keyword
      {"XFCE", "", "jot notes", std::nullopt},
      {"XFCE", "", "textschreiber", std::nullopt},
      {"XFCE", "de_DE", "textschreiber", "mpad-probe.desktop"},
      {"XFCE", "de", "kritzeln", "mpad-probe.desktop"},
      {"XFCE", "de_DE", "dings", "gadget.desktop"},
      {"XFCE", "de", "scrib jot", "mpad-probe.desktop"},  // English still counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " " + c.language + " " + c.words);
    ScopedEnv current("XDG_CURRENT_DESKTOP", c.current);
    ScopedEnv language("LANGUAGE", c.language);
    EXPECT_EQ(find(c.words), c.id);
  }
  ScopedEnv language("LANGUAGE", "de");
  const auto gadget = xdg::find_application_by_name({first}, "gadget");
  ASSERT_TRUE(gadget);
  EXPECT_EQ(gadget->shown_name, "Dings");  // what the user's menu calls it
}

TEST_F(DesktopEntrySearch, LookUpById) {
  auto e = xdg::find_application_by_id({first, second}, "sub-tool.desktop");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file, first / "sub/tool.desktop");
  EXPECT_FALSE(xdg::find_application_by_id({first, second}, "hidden.desktop"));
  EXPECT_EQ(xdg::list_applications({first, second}).size(), 4u);
}

// OnlyShowIn and NotShowIn against XDG_CURRENT_DESKTOP (a colon-separated list, most specific
// first): the first of its names that a list holds decides, and an entry limited by OnlyShowIn
// is for other desktops when none is named. The name search and the listing leave such entries
// out, and the shortcut search knows them as not shown here.
TEST_F(DesktopEntrySearch, EntriesForOtherDesktopsAreLeftOut) {
  entry(first, "kde-only.desktop", "Name=Kde Only Probe\nOnlyShowIn=KDE;\n");
  entry(first, "not-xfce.desktop", "Name=Not Xfce Probe\nNotShowIn=XFCE;GNOME;\n");
  entry(first, "both.desktop", "Name=Both Lists Probe\nOnlyShowIn=X-Cinnamon;\nNotShowIn=XFCE;\n");
  struct Case {
    const char* current;  // XDG_CURRENT_DESKTOP; null: unset
    bool kde_only, not_xfce, both;
  };
  const Case cases[] = {
      {"XFCE", false, false, false},
      {"KDE", true, true, false},
      {"ubuntu:GNOME", false, false, false},
      {"X-Cinnamon:XFCE", false, false, true},  // the first name listed decides
      {"XFCE:X-Cinnamon", false, false, false},
      {"xfce", false, true, false},  // names are compared exactly
      {"", false, true, false},
      {nullptr, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "(unset)");
    ScopedEnv current("XDG_CURRENT_DESKTOP", c.current);
    const std::tuple<std::string, const char*, bool> probes[] = {
        {"kde-only.desktop", "kde only probe", c.kde_only},
        {"not-xfce.desktop", "not xfce probe", c.not_xfce},
        {"both.desktop", "both lists probe", c.both}};
    for (const auto& [id, name, shown] : probes) {
      EXPECT_EQ(find(name), shown ? std::optional<std::string>(id) : std::nullopt) << id;
      const auto facts = xdg::launcher_facts({first, second}, first / id);
      ASSERT_TRUE(facts) << id;
      EXPECT_EQ(facts->shown_here, shown) << id;
      EXPECT_EQ(xdg::find_application_by_id({first, second}, id).has_value(), shown) << id;
    }
  }
}

// A program's settings entry (Settings category, or a command asking for its preferences) comes
// after the programs the words find, wherever it comes in the folders, unless they ask for
// settings.
TEST_F(DesktopEntrySearch, AnApplicationsMainEntryWinsOverItsSettings) {
  entry(first, "a-term-settings.desktop",
        "Name=Term Probe Settings\nExec=term-probe --preferences\nCategories=GTK;Settings;\n");
  entry(first, "b-term-prefs.desktop",
        "Name=Term Probe Preferences\nExec=term-probe --preferences\n");
  entry(second, "term.desktop",
        "Name=Term Probe\nExec=term-probe\nCategories=GTK;System;TerminalEmulator;\n");
  entry(first, "only-settings.desktop",
        "Name=Lonely Probe Settings\nExec=lonely --settings\nCategories=Settings;\n");
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"term probe", "term.desktop"},
      {"probe settings", "a-term-settings.desktop"},  // asks for settings
      // Its settings and its preferences are one: the first of the two in the menu.
      {"term probe preferences", "a-term-settings.desktop"},
      {"lonely probe", "only-settings.desktop"},  // the only entry whose Name holds the words
      {"lonely probe settings", "only-settings.desktop"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(find(name), id) << name;
  const std::pair<const char*, bool> files[] = {
      {"a-term-settings.desktop", true},
      {"b-term-prefs.desktop", true},
      {"only-settings.desktop", true},
      {"gadget.desktop", false},
  };
  for (const auto& [file, settings] : files)
    EXPECT_EQ(xdg::launcher_facts({first, second}, first / file)->settings, settings) << file;
  EXPECT_FALSE(xdg::launcher_facts({first, second}, second / "term.desktop")->settings);
}

// The program a desktop uses for a job, with entries like the real ones: Mousepad with its
// settings entry named "Text Editor Settings", Pluma (MATE's keys), Kate (KDE), Caja's folder
// handler (NoDisplay, only on MATE), Dolphin, three terminals; and mimeapps lists in the
// configuration folder.
class DesktopJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    add("org.xfce.mousepad.desktop",
        "Name=Mousepad\nGenericName=Text Editor\nExec=mousepad %U\n"
        "Categories=Utility;TextEditor;GTK;\nMimeType=text/plain;\n");
    add("org.xfce.mousepad-settings.desktop",
        "Name=Text Editor Settings\nExec=mousepad --preferences\n"
        "Categories=XFCE;GTK;Settings;DesktopSettings;\nNotShowIn=GNOME;\n");
    add("pluma.desktop",
        "Name=Pluma\nGenericName=Text Editor\nExec=pluma %U\nCategories=GTK;Utility;TextEditor;\n"
        "MimeType=text/plain;\nX-MATE-DocPath=pluma/pluma.xml\n");
    add("org.kde.kate.desktop",
        "Name=Kate\nExec=kate -b %U\nCategories=Qt;KDE;Utility;TextEditor;\n"
        "MimeType=text/plain;inode/directory;\n");
    add("caja-folder-handler.desktop",
        "Name=Caja\nExec=/usr/bin/caja --no-desktop %U\nNoDisplay=true\n"
        "MimeType=inode/directory;\nOnlyShowIn=MATE;\n");
    add("org.kde.dolphin.desktop",
        "Name=Dolphin\nExec=dolphin %u\nCategories=Qt;KDE;System;FileManager;\n"
        "MimeType=inode/directory;\n");
    add("mate-terminal.desktop",
        "Name=MATE Terminal\nExec=mate-terminal\nCategories=GTK;System;TerminalEmulator;\n"
        "X-MATE-DocPath=mate-terminal/index.html\n");
    add("org.kde.konsole.desktop",
        "Name=Konsole\nExec=konsole\nCategories=Qt;KDE;System;TerminalEmulator;\n");
    add("xfce4-terminal.desktop",
        "Name=Xfce Terminal\nExec=xfce4-terminal\nCategories=GTK;System;TerminalEmulator;\n");
    add("xfce4-terminal-settings.desktop",
        "Name=Xfce Terminal Settings\nExec=xfce4-terminal --preferences\n"
        "Categories=XFCE;GTK;Settings;TerminalEmulator;\n");
    add("featherpad.desktop",
        "Name=FeatherPad\nGenericName=Text Editor\nExec=featherpad %U\n"
        "Categories=Qt;Utility;TextEditor;\nMimeType=text/plain;\nX-KDE-StartupNotify=false;\n");
  }
  void add(const std::string& id, const std::string& keys) {
    fs::create_directories(apps);
    std::ofstream(apps / id) << "[Desktop Entry]\nType=Application\n" << keys;
  }
  void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string job(std::string_view category, std::string_view mime_type) {
    const auto found = xdg::application_for_job(
        {apps}, category, mime_type,
        mime_type.empty() ? std::vector<std::string>() : xdg::default_application_ids(mime_type));
    return found ? found->entry.id : "(none)";
  }

  test::TempDir tmp;
  fs::path apps = tmp / "data/applications", config = tmp / "config";
  ScopedEnv data_home{"XDG_DATA_HOME", (tmp / "data").c_str()};
  ScopedEnv data_dirs{"XDG_DATA_DIRS", (tmp / "none").c_str()};
  ScopedEnv config_home{"XDG_CONFIG_HOME", config.c_str()};
  ScopedEnv config_dirs{"XDG_CONFIG_DIRS", (tmp / "etc").c_str()};
};

TEST_F(DesktopJobs, EachDesktopGetsItsOwnProgramForTheJob) {
  struct Case {
    const char* current;
    const char* editor;
    const char* files;
    const char* terminal;
  };
  const Case cases[] = {
      // This desktop's: by its keys (Pluma), OnlyShowIn (Caja), Categories (Kate, before
      // FeatherPad with a key of KDE's).
      {"MATE", "pluma.desktop", "caja-folder-handler.desktop", "mate-terminal.desktop"},
      {"KDE", "org.kde.kate.desktop", "org.kde.dolphin.desktop", "org.kde.konsole.desktop"},
      // Mousepad is Xfce's by its id, never its settings entry; Caja's handler is not shown.
      {"XFCE", "org.xfce.mousepad.desktop", "org.kde.dolphin.desktop", "mate-terminal.desktop"},
      // Made for no desktop before another's, in menu order: a key of KDE's own (FeatherPad's
      // X-KDE-StartupNotify) or MATE's makes no program of KDE or MATE elsewhere.
      {"ubuntu:GNOME", "featherpad.desktop", "org.kde.dolphin.desktop", "mate-terminal.desktop"},
      {"LXQt", "featherpad.desktop", "org.kde.dolphin.desktop", "mate-terminal.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    ScopedEnv current("XDG_CURRENT_DESKTOP", c.current);
    EXPECT_EQ(job("TextEditor", "text/plain"), c.editor);
    EXPECT_EQ(job("FileManager", "inode/directory"), c.files);
    EXPECT_EQ(job("TerminalEmulator", ""), c.terminal);
  }
}

// The mimeapps lists' defaults come first: the current desktop's list before the general one, the
// user's configuration before the system's, and within a list its order; an id that is not
// installed, or not shown here, gives way to the next.
TEST_F(DesktopJobs, TheDesktopsDefaultForTheTypeComesFirst) {
  write(tmp / "etc/mimeapps.list", "[Default Applications]\ntext/plain=org.kde.kate.desktop\n");
  write(tmp / "etc/gnome-mimeapps.list",
        "[Added Associations]\ntext/plain=org.xfce.mousepad.desktop;\n");
  write(config / "mimeapps.list",
        "[Default Applications]\ntext/plain=gone.desktop;pluma.desktop;\n"
        "inode/directory=caja-folder-handler.desktop;org.kde.kate.desktop\n");
  write(config / "kde-mimeapps.list",
        "[Default Applications]\ntext/plain=org.xfce.mousepad.desktop\n");
  struct Case {
    const char* current;
    const char* editor;
    const char* files;
  };
  const Case cases[] = {
      {"KDE", "org.xfce.mousepad.desktop", "org.kde.kate.desktop"},  // Caja is not shown on KDE
      {"MATE", "pluma.desktop", "caja-folder-handler.desktop"},
      {"GNOME", "pluma.desktop", "org.kde.kate.desktop"},  // associations are no defaults
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    ScopedEnv current("XDG_CURRENT_DESKTOP", c.current);
    EXPECT_EQ(job("TextEditor", "text/plain"), c.editor);
    EXPECT_EQ(job("FileManager", "inode/directory"), c.files);
  }
  ScopedEnv current("XDG_CURRENT_DESKTOP", "KDE");
  EXPECT_EQ(xdg::default_application_ids("text/plain"),
            (std::vector<std::string>{"org.xfce.mousepad.desktop", "gone.desktop", "pluma.desktop",
                                      "org.kde.kate.desktop"}));
}

// A folder or file opens with its handler shown on this desktop, the default first.
TEST_F(DesktopJobs, AFileOpensWithTheHandlerShownHere) {
  write(tmp / "notes.txt", "some text\n");
  fs::create_directories(tmp / "folder");
  struct Case {
    const char* current;
    fs::path file;
    std::optional<fs::path> handler;
  };
  const Case cases[] = {
      {"KDE", tmp / "folder", apps / "org.kde.dolphin.desktop"},
      {"MATE", tmp / "folder", apps / "caja-folder-handler.desktop"},
      {"MATE", tmp / "notes.txt", apps / "pluma.desktop"},
      {"KDE", tmp / "notes.txt", apps / "org.kde.kate.desktop"},
      {"KDE", tmp / "missing.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " " + c.file.string());
    ScopedEnv current("XDG_CURRENT_DESKTOP", c.current);
    EXPECT_EQ(xdg::handler_for_file(c.file), c.handler);
  }
}

// KDE's terminal setting (Konsole unless kdeglobals names another), and the entry of the program
// a setting or Debian's alternative names.
TEST_F(DesktopJobs, KdesTerminalSettingAndTheEntryOfAProgram) {
  ScopedEnv current("XDG_CURRENT_DESKTOP", "KDE");
  EXPECT_EQ(xdg::desktop_terminal_program(), "konsole");
  write(tmp / "etc/kdeglobals", "[General]\nTerminalApplication=mate-terminal\n");
  EXPECT_EQ(xdg::desktop_terminal_program(), "mate-terminal");
  write(config / "kdeglobals",
        "[KDE]\nTerminalApplication=wrong\n[General]\nTerminalApplication=xfce4-terminal -x\n");
  EXPECT_EQ(xdg::desktop_terminal_program(), "xfce4-terminal");
  {
    ScopedEnv xfce("XDG_CURRENT_DESKTOP", "XFCE");
    EXPECT_EQ(xdg::desktop_terminal_program(), std::nullopt);  // no setting of its own here
  }
  const std::pair<const char*, std::optional<std::string>> programs[] = {
      {"/usr/bin/xfce4-terminal.wrapper", "xfce4-terminal.desktop"},
      {"konsole", "org.kde.konsole.desktop"},
      {"mousepad", std::nullopt},  // not a terminal
      {"tilix", std::nullopt},
  };
  for (const auto& [program, id] : programs) {
    const auto found = xdg::find_application_running({apps}, "TerminalEmulator", program);
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, id) << program;
  }
}

// LXQt names its terminal in the environment of its session settings (the user's file before
// the system's), and a terminal's own entry comes before the entries named after it that run the
// same program (QTerminal's drop-down terminal).
TEST_F(DesktopJobs, LxqtsSessionNamesItsTerminal) {
  add("qterminal-drop.desktop",
      "Name=QTerminal drop down\nExec=qterminal --drop\nCategories=Qt;System;TerminalEmulator;\n");
  add("qterminal.desktop",
      "Name=QTerminal\nExec=qterminal\nCategories=Qt;System;TerminalEmulator;\n");
  // Each step writes its file (none for the first), then asks for the terminal.
  const std::tuple<fs::path, const char*, const char*, std::optional<std::string>> steps[] = {
      {{}, "", "LXQt", std::nullopt},
      {tmp / "etc/lxqt/session.conf", "[General]\nTERM=wrong\n[Environment]\nTERM=xterm -e\n",
       "LXQt", "xterm"},
      {config / "lxqt/session.conf",
       "[General]\nleave_confirmation=true\n\n[Environment]\nGTK_CSD=0\nTERM=qterminal\n", "LXQt",
       "qterminal"},
      {{}, "", "XFCE", std::nullopt},  // LXQt's setting is no other desktop's
  };
  for (const auto& [file, text, desktop, program] : steps) {
    if (!file.empty()) write(file, text);
    ScopedEnv current("XDG_CURRENT_DESKTOP", desktop);
    EXPECT_EQ(xdg::desktop_terminal_program(), program) << desktop << " " << file;
  }
  const auto found = xdg::find_application_running({apps}, "TerminalEmulator", "qterminal");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "qterminal.desktop");
}

// MATE, Cinnamon and GNOME name their terminal in GSettings, read only where the schema is
// installed: a desktop whose schema is missing has no setting, and the next name of
// XDG_CURRENT_DESKTOP is asked. (GSettings reads its schema folders once a process; ctest runs
// each test in one of its own.)
TEST_F(DesktopJobs, GSettingsDesktopsNameTheirTerminal) {
  const auto schema = [&](const char* id) {
    write(tmp / "schemas" / (std::string(id) + ".gschema.xml"),
          std::string("<schemalist><schema id='") + id + "' path='/" + id +
              "/'><key name='exec' type='s'><default>'packaged-terminal'</default></key>"
              "<key name='exec-arg' type='s'><default>'-x'</default></key></schema></schemalist>");
  };
  schema("org.mate.applications-terminal");
  schema("org.gnome.desktop.default-applications.terminal");
  ASSERT_EQ(std::system(("glib-compile-schemas " + (tmp / "schemas").string()).c_str()), 0);
  ScopedEnv schemas("GSETTINGS_SCHEMA_DIR", (tmp / "schemas").c_str());
  ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  {
    GSettings* mate = g_settings_new("org.mate.applications-terminal");
    g_settings_set_string(mate, "exec", "  tilix --maximize ");
    g_object_unref(mate);
  }
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"MATE", "tilix"},
      {"GNOME", "packaged-terminal"},
      {"X-Cinnamon", std::nullopt},  // not installed here
      {"X-Cinnamon:GNOME", "packaged-terminal"},
      {"XFCE", std::nullopt},
  };
  for (const auto& [current, program] : cases) {
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", current);
    EXPECT_EQ(xdg::desktop_terminal_program(), program) << current;
  }
}

TEST(UnicodeLower, LowersBeyondAsciiAndKeepsBadBytes) {
  EXPECT_EQ(xdg::unicode_lower("ÀÉÎ Straße ДОМ ΣΑ"), "àéî straße дом σα");
  EXPECT_EQ(xdg::unicode_lower("A\xFF"
                               "B"),
            "a\xFF"
            "b");
}

}  // namespace
}  // namespace pv
