#include "platform/linux/posix/window_entry.hpp"

#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <memory>

#include "platform/linux/posix/desktop_entries.hpp"

namespace pv::xdg {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A GLib-allocated text as a string ("" for null), freed.
std::string taken(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "org.xfce.mousepad" is known as "mousepad" too.
bool stem_names(const std::string& stem, const std::string& lower_name) {
  if (lower_name.empty()) return false;
  if (stem == lower_name) return true;
  const auto dot = stem.rfind('.');
  return dot != std::string::npos && stem.compare(dot + 1, std::string::npos, lower_name) == 0;
}

}  // namespace

ApplicationIndex ApplicationIndex::load(const std::vector<std::filesystem::path>& dirs) {
  ApplicationIndex index;
  auto listed = list_applications(dirs);
  // A program's main entry first, its settings entries after it.
  std::stable_partition(listed.begin(), listed.end(),
                        [](const DesktopEntry& e) { return !e.settings; });
  for (const auto& listed_entry : listed) {
    std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(
        g_desktop_app_info_new_from_filename(listed_entry.file.c_str()), &g_object_unref);
    if (!info) continue;  // not a valid entry for GIO (its TryExec missing, say)
    Entry entry;
    entry.app.id = listed_entry.id;
    const char* name = g_app_info_get_name(G_APP_INFO(info.get()));
    entry.app.name = name ? name : listed_entry.name;
    const char* generic = g_desktop_app_info_get_generic_name(info.get());
    for (std::string text : {entry.app.name, std::string(generic ? generic : ""),
                             taken(g_desktop_app_info_get_string(info.get(), "Name")),
                             taken(g_desktop_app_info_get_string(info.get(), "GenericName"))}) {
      if (!text.empty() &&
          std::find(entry.app.names.begin(), entry.app.names.end(), text) == entry.app.names.end())
        entry.app.names.push_back(std::move(text));
    }
    entry.app.categories = listed_entry.categories;
    const char* wm_class = g_desktop_app_info_get_startup_wm_class(info.get());
    entry.wm_class = ascii_lower(wm_class ? wm_class : "");
    const char* program = g_app_info_get_executable(G_APP_INFO(info.get()));
    entry.program = file_name_of(program ? program : "");
    std::string stem = listed_entry.id;
    constexpr std::string_view kSuffix = ".desktop";
    if (stem.ends_with(kSuffix)) stem.resize(stem.size() - kSuffix.size());
    entry.stem = ascii_lower(stem);
    index.entries_.push_back(std::move(entry));
  }
  return index;
}

template <class Match>
std::optional<DesktopApp> ApplicationIndex::first(const Match& match) const {
  for (const auto& entry : entries_)
    if (match(entry)) return entry.app;
  return std::nullopt;
}

std::optional<DesktopApp> ApplicationIndex::for_window_class(std::string_view instance,
                                                             std::string_view class_name) const {
  const std::string a = ascii_lower(class_name), b = ascii_lower(instance);
  if (auto app = first([&](const Entry& e) {
        return !e.wm_class.empty() && (e.wm_class == a || e.wm_class == b);
      }))
    return app;
  return first([&](const Entry& e) { return stem_names(e.stem, a) || stem_names(e.stem, b); });
}

std::optional<DesktopApp> ApplicationIndex::for_executable(std::string_view file_name) const {
  if (file_name.empty()) return std::nullopt;
  if (auto app = first([&](const Entry& e) { return e.program == file_name; })) return app;
  const std::string lower = ascii_lower(file_name);
  return first([&](const Entry& e) { return stem_names(e.stem, lower); });
}

}  // namespace pv::xdg
