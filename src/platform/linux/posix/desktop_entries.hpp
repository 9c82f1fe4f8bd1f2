#pragma once
// Desktop entries (the freedesktop.org menu's applications) stand in for the Start menu: the
// folders they live in, the search of their names, and the choice of the program the desktop
// uses for a job (the text editor, the file manager, the terminal, a file's handler).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/desktop.hpp"

namespace pv::xdg {

// $XDG_DATA_HOME/applications (default $HOME/.local/share/applications), then
// DIR/applications for each absolute DIR of $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::filesystem::path> application_dirs();

struct DesktopEntry {
  std::string id;                       // "org.example.App.desktop"; a subfolder adds "sub-"
  std::filesystem::path file;           // where it was found
  std::string name;                     // the Name key of the [Desktop Entry] group
  std::string shown_name;               // Name in the user's language (Name where none is)
  std::vector<std::string> categories;  // its Categories list
  // It configures a program rather than starting it: it is of the Settings category, or its
  // command asks for a program's preferences ("--preferences", "--settings"), as
  // xfce4-terminal-settings.desktop does.
  bool settings = false;
  bool no_display = false;  // NoDisplay=true: a handler the menu does not list
  // What a search by words compares: Name, GenericName and Keywords, each in English and in the
  // user's language (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), lower-cased.
  std::vector<std::string> names, generic_names, keywords;
  // The names its program goes by, lower-cased: its StartupWMClass with blanks for dashes
  // ("gnome terminal" for Gnome-terminal).
  std::vector<std::string> program_names;
  std::vector<std::string> mime_types;    // MimeType
  std::string exec;                       // Exec, as written
  std::vector<std::string> only_show_in;  // OnlyShowIn
  // The desktops it belongs to: those its OnlyShowIn lists, the desktop names among its
  // Categories (GNOME, KDE, MATE, XFCE, LXQt...) and the desktop whose project its reverse-DNS
  // id names ("org.xfce.mousepad.desktop": XFCE).
  std::vector<std::string> made_for;
  // The desktops whose own keys it carries (X-KDE-..., X-MATE-...: "KDE", "MATE"): it works
  // with them, which puts it before the programs made for none there, but makes it no program
  // of another desktop elsewhere (FeatherPad carries X-KDE-StartupNotify).
  std::vector<std::string> key_desktops;
};

// The shown applications under `dirs`: the first file of each id counts (earlier folders hide
// later ones), within a folder in menu order (the byte order of the ids without ".desktop", so a
// program's entry comes before those named after it: qterminal before qterminal-drop); entries that
// are not of Type=Application, carry NoDisplay=true or Hidden=true, or are for other desktops
// (OnlyShowIn not naming one of XDG_CURRENT_DESKTOP's, or NotShowIn naming it) are left out (a
// hidden one still hides later ones).
std::vector<DesktopEntry> list_applications(const std::vector<std::filesystem::path>& dirs);

// The best shown application for the words of `lower_name`, compared after Unicode
// lower-casing, ranked by pv::rank_app_entry (this desktop's own entries first, then one that
// the words name as a whole, a settings entry after the programs unless the words ask for
// settings, a Name that holds them before a GenericName before Keywords that each word begins,
// then one made for this desktop, for none, for another), then menu order.
std::optional<DesktopEntry> find_application_by_name(const std::vector<std::filesystem::path>& dirs,
                                                     const std::string& lower_name);

// What the launcher's shortcut search weighs in the entry in `file` (a file under one of
// `dirs`; a file under none of them is judged by its own keys), or none where the menu leaves it
// out on every desktop: another file of its id counts (one in an earlier folder overrides it),
// it is not of Type=Application, or it is Hidden=true (deleted the XDG way) or NoDisplay=true.
// Whether it is shown on the current desktop (OnlyShowIn, NotShowIn) is `shown_here`.
std::optional<AppEntryFacts> launcher_facts(const std::vector<std::filesystem::path>& dirs,
                                            const std::filesystem::path& file);

// The entry that opens in `file` (of any of `dirs`, or a file of its own), as the launcher names
// it; none when it cannot be read.
std::optional<DesktopEntry> read_entry(const std::filesystem::path& file);

// The application of that id, shown on this desktop (NoDisplay handlers included), or none.
std::optional<DesktopEntry> find_application_by_id(const std::vector<std::filesystem::path>& dirs,
                                                   const std::string& id);

// How close an entry stands to the user's desktop, best first.
enum class Preference {
  desktop_default,  // the desktop's default for the job (mimeapps lists, its own setting)
  this_desktop,     // made for the current desktop
  works_here,       // it carries keys of the current desktop's own (key_desktops)
  any_desktop,      // made for no desktop in particular
  other_desktop,    // made for another desktop
};

struct RankedEntry {
  DesktopEntry entry;
  Preference preference = Preference::any_desktop;
};

// The program the desktop uses for a job: among the entries shown here (settings entries never)
// that are of `category` and offered by the menu, or that open `mime_type` (NoDisplay handlers
// included), or whose id is in `default_ids`: the first default that is one of them or at least
// shown here, else the best by Preference, an entry of the category before a handler of the
// type only, then menu order. An empty category or type counts for nothing.
std::optional<RankedEntry> application_for_job(const std::vector<std::filesystem::path>& dirs,
                                               std::string_view category,
                                               std::string_view mime_type,
                                               const std::vector<std::string>& default_ids);

// The first shown entry in menu order of `category` whose command runs `program` (a name on
// PATH or a path, its file name compared; "xfce4-terminal.wrapper", Debian's wrapper, names
// "xfce4-terminal"), or none.
std::optional<DesktopEntry> find_application_running(const std::vector<std::filesystem::path>& dirs,
                                                     std::string_view category,
                                                     const std::string& program);

// Lower-cases UTF-8 text by Unicode simple case mapping; invalid bytes are kept as they are.
std::string unicode_lower(const std::string& text);

}  // namespace pv::xdg
