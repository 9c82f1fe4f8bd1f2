// The allow-list of framework operations for the pages.
#include "lib/page_permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace pv {
namespace {

TEST(PagePermissions, GrantsEachAreaItsOperationsOnly) {
  // Counting per area makes a grant added to or dropped from the list fail here, with the area
  // visible in the output; the expected table has to be changed together with the list.
  std::map<std::string, int> per_area;
  std::set<std::string_view> unique;
  for (std::string_view key : granted_page_operations()) {
    ASSERT_EQ(key.substr(0, 7), "plugin:") << key;
    auto bar = key.find('|');
    // This has to hold before the next line cuts out the area. In "plugin:window|set_size" the bar
    // is at index 13, so substr(7, 6) gives "window".
    ASSERT_NE(bar, std::string_view::npos) << key;
    per_area[std::string(key.substr(7, bar - 7))]++;
    EXPECT_TRUE(unique.insert(key).second) << "twice: " << key;
  }
  std::map<std::string, int> expected = {
      {"app", 7},    {"event", 4},   {"image", 5},   {"log", 1},       {"menu", 22},
      {"opener", 2}, {"path", 8},    {"process", 1}, {"resources", 1}, {"store", 3},
      {"tray", 11},  {"updater", 4}, {"webview", 5}, {"window", 37}};
  EXPECT_EQ(per_area, expected);
  // 111 is the sum of the per-area counts above; a key listed twice would make the set smaller
  // than that sum.
  EXPECT_EQ(unique.size(), 111u);
}

// An operation passes only if the key is granted, the window is a known one and the request comes
// from the program's own origin. Keys are compared exactly, so "SET_SIZE" and a trailing space are
// refused, and so is a name without the plugin prefix.
TEST(PagePermissions, ChecksKeyWindowAndOrigin) {
  struct Case {
    const char* key;
    const char* window;
    bool own_origin;
    bool allowed;
  } cases[] = {
      {"plugin:window|set_size", "overlay", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:store|get", "overlay", true, true},
      {"plugin:window|maximize", "main", true, false},
      {"plugin:window|set_always_on_top", "overlay", true, false},
      {"plugin:window|set_background_color", "main", true, false},
      {"plugin:webview|set_webview_background_color", "main", true, false},
      {"plugin:process|exit", "main", true, false},
      {"plugin:store|load", "main", true, false},
      {"plugin:store|get_store", "main", true, false},
      {"plugin:store|delete", "main", true, false},
      {"plugin:global-shortcut|register", "overlay", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:window|SET_SIZE", "main", true, false},
      {"plugin:window|set_size ", "main", true, false},
      {"plugin:window|set_size", "third", true, false},
      {"plugin:window|set_size", "main", false, false},
      {"get_settings", "main", true, false},
  };
  for (const auto& c : cases) {
    auto result = check_page_operation(c.key, c.window, c.own_origin);
    EXPECT_EQ(result.has_value(), c.allowed) << c.key << " from " << c.window;
    if (!c.allowed) {
      // The message is the same whether the key, the window or the origin was the reason, and it
      // repeats the key as it was received.
      EXPECT_EQ(result.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(PagePermissions, OpenerScopeAdmitsWebMailAndPhoneOnly) {
  for (const char* url :
       {"https://example.org/x", "http://localhost:3000", "mailto:a@b.c", "tel:+1"})
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", "ftp://x", ""})
    EXPECT_FALSE(opener_url_allowed(url)) << url;
}

}  // namespace
}  // namespace pv
