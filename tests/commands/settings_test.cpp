/*
 * Follows the settings record from JSON value to file and back. read_app_settings turns an object
 * or array into AppSettings or a fault text; get_settings and save_settings carry the record
 * through the app_settings member of settings.json. The store tests share the fixture's app and
 * folder: they write the file, reopen so that the app reads it, and close or reopen before they
 * look at what reached the disk. A bad record gives "Parse error: ", a store that cannot be opened
 * "Store error: ", and a file that is not a usable JSON object gives the defaults.
 */
#include "commands/settings.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "data_app_fixture.hpp"

namespace pv {
namespace {

using nlohmann::json;

// The members a record must have; the other five fall back to defaults. The first seven values
// differ from the defaults, so a member that was not read shows up in a comparison.
const char* kFirstEight = R"({"default_provider": "anthropic", "default_model": "m",
  "hotkey": "Ctrl+K", "overlay_width": 800, "overlay_max_height": 500,
  "escape_clears_chat": false, "auto_start": true, "system_prompt": "be brief"})";

// Members of extra replace those of the same name and add the rest, so a call can spoil one
// required member or supply an optional one. extra has to be an object, as update() throws
// otherwise; a braced list of pairs that start with a string becomes one.
json first_eight_with(json extra) {
  json j = json::parse(kFirstEight);
  j.update(extra);
  return j;
}

TEST(AppSettingsReader, ReadsObjectsArraysAndDefaultsTheLastFive) {
  auto s = read_app_settings(json::parse(kFirstEight));
  ASSERT_TRUE(s) << s.error();
  AppSettings expected;
  expected.default_provider = "anthropic";
  expected.default_model = "m";
  expected.hotkey = "Ctrl+K";
  expected.overlay_width = 800;
  expected.overlay_max_height = 500;
  expected.escape_clears_chat = false;
  expected.auto_start = true;
  expected.system_prompt = "be brief";
  EXPECT_EQ(*s, expected);
  // Spelled out although the comparison passed: expected takes these five from AppSettings itself
  // and would silently follow a changed default.
  EXPECT_EQ(s->theme, "system");
  EXPECT_EQ(s->overlay_theme, "dark");
  EXPECT_FALSE(s->overlay_pinned);
  EXPECT_TRUE(s->agent_tools_enabled);
  EXPECT_FALSE(s->auto_approve_tools);

  // The array form takes the fields in field order; trailing ones may be left out.
  auto a = read_app_settings(
      json::parse(R"(["anthropic", "m", "Ctrl+K", 800, 500, false, true, "be brief", "light"])"));
  ASSERT_TRUE(a) << a.error();
  // The ninth element is theme, the first of the optional fields; the four behind it keep their
  // defaults, so expected changes in this one place.
  expected.theme = "light";
  EXPECT_EQ(*a, expected);

  // Unknown keys are skipped without looking at their value; sizes span the whole u32 range.
  auto b = read_app_settings(first_eight_with(
      {{"unknown", nullptr}, {"overlay_width", 0}, {"overlay_max_height", 4294967295u}}));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->overlay_width, 0u);
  EXPECT_EQ(b->overlay_max_height, 4294967295u);
}

TEST(AppSettingsReader, FaultsNameWhatWasFoundAndWhatWasExpected) {
  struct Case {
    const char* name;
    json value;
    std::vector<std::string> wanted;  // all must appear in the fault
  };
  // The arrays of 7 and 14 elements lie just outside the range from 8, the required fields, to 13,
  // all fields. Within it a fault names the field by position: "wide" is the fourth element and is
  // reported as `overlay_width`. 4294967296 is one more than the largest u32.
  const Case cases[] = {
      {"empty object", json::object(), {"missing field `default_provider`"}},
      {"missing hotkey",
       [] {
         auto j = json::parse(kFirstEight);
         j.erase("hotkey");
         return j;
       }(),
       {"missing field `hotkey`"}},
      // Type faults are found while visiting members, missing keys only afterwards.
      {"null theme beats missing hotkey",
       [] {
         auto j = json::parse(kFirstEight);
         j.erase("hotkey");
         j["theme"] = nullptr;
         return j;
       }(),
       {"null", "a string", "`theme`"}},
      {"fractional width", first_eight_with({{"overlay_width", 700.5}}), {"700.5", "u32"}},
      {"negative width", first_eight_with({{"overlay_width", -1}}), {"`-1`", "u32"}},
      {"width beyond u32",
       first_eight_with({{"overlay_width", 4294967296u}}),
       {"4294967296", "u32"}},
      {"boolean as text",
       first_eight_with({{"auto_start", "true"}}),
       {"string \"true\"", "a boolean"}},
      {"boolean as number",
       first_eight_with({{"overlay_pinned", 1}}),
       {"integer `1`", "a boolean"}},
      {"text as number", first_eight_with({{"hotkey", 5}}), {"integer `5`", "a string"}},
      {"null record", json(nullptr), {"null", "settings record"}},
      {"text record", json("settings"), {"string", "settings record"}},
      {"array too short", json::parse(R"(["a","b","c",1,2,true,false])"), {"invalid length 7"}},
      {"array too long", json(std::vector<int>(14, 0)), {"invalid length 14"}},
      {"array wrong type",
       json::parse(R"(["a","b","c","wide",2,true,false,""])"),
       {"string \"wide\"", "u32", "`overlay_width`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_app_settings(c.value);
    ASSERT_FALSE(r);
    // Looks for fragments, so the wording around them may change as long as the found value, the
    // expected type and the field stay in the text.
    for (const auto& w : c.wanted) EXPECT_NE(r.error().find(w), std::string::npos) << r.error();
  }
  // The first bad member in byte order of keys is the one reported.
  auto r = read_app_settings(first_eight_with({{"auto_start", 1}, {"theme", 2}}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("`auto_start`"), std::string::npos) << r.error();
}

TEST(AppSettingsReader, AHugeTextInAFaultIsShortenedAndStaysValidUtf8) {
  std::string big(100000, 'x');
  // The character fills bytes 79 and 80, counted from 0, so a cut after 80 bytes would keep its
  // first half and leave invalid UTF-8.
  big.replace(79, 2, "\xc3\xa9");  // a two-byte character across the cut
  auto r = read_app_settings(first_eight_with({{"overlay_width", big}}));
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().size(), 300u);
  // dump() throws on invalid UTF-8 by default, which makes it the test for a cleanly cut text.
  EXPECT_NO_THROW((void)json(r.error()).dump());
}

TEST(AppSettingsWriter, ResultInFieldOrderStoredFormInByteOrder) {
  AppSettings s;
  s.system_prompt = "say \"hi\"";
  EXPECT_EQ(write_app_settings_json(s),
            R"({"default_provider":"openai","default_model":"gpt-4o-mini","hotkey":"Alt+Space",)"
            R"("overlay_width":700,"overlay_max_height":600,"escape_clears_chat":true,)"
            R"("auto_start":false,"system_prompt":"say \"hi\"","theme":"system",)"
            R"("overlay_theme":"dark","overlay_pinned":false,"agent_tools_enabled":true,)"
            R"("auto_approve_tools":false})");
  auto stored = app_settings_to_value(s);
  std::vector<std::string> keys;
  // Iteration follows the order in which the members are written out, so the collected keys show
  // the order the file will have.
  for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"agent_tools_enabled", "auto_approve_tools", "auto_start",
                                      "default_model", "default_provider", "escape_clears_chat",
                                      "hotkey", "overlay_max_height", "overlay_pinned",
                                      "overlay_theme", "overlay_width", "system_prompt", "theme"}));
  auto back = read_app_settings(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

using SettingsStore = test::DataAppTest;

TEST_F(SettingsStore, FirstRunGivesTheDefaultsAndWritesNothing) {
  auto s = get_settings(*app);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, default_app_settings());
  // Closing first gives a store that writes late its chance to do so; the missing file then shows
  // that a mere read left nothing to write.
  close();
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST_F(SettingsStore, SaveIsSeenAtOnceAndReachesTheFileSorted) {
  AppSettings s;
  s.hotkey = "";     // not validated
  s.theme = "neon";  // not one of the page's names, stored anyway
  s.overlay_width = 0;
  ASSERT_TRUE(save_settings(*app, s));
  auto back = get_settings(*app);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // Reads one raw JSON member without going through the record reader; a key that is not there
  // gives nullopt.
  EXPECT_EQ(read_stored_setting(*app, "theme"), json("neon"));
  EXPECT_EQ(read_stored_setting(*app, "no_such_key"), std::nullopt);

  // The reopened app has to load the record again, so the comparison below tests the file and not
  // what the first app held in memory.
  reopen();
  auto file = read_file("settings.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->rfind("{\n  \"app_settings\": {\n    \"agent_tools_enabled\": true,", 0), 0u)
      << *file;
  auto again = get_settings(*app);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, s);
}

TEST_F(SettingsStore, AnUnreadableRecordFailsEveryReadAndIsKeptUntilASave) {
  // default_provider is present and default_model is not, so the fault names the latter. extra and
  // other are there to be followed through the save below.
  const std::string text =
      R"({"app_settings": {"default_provider": "openai", "extra": 1}, "other": [1]})";
  write_file("settings.json", text);
  reopen();
  auto s = get_settings(*app);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("Parse error: ", 0), 0u);
  EXPECT_NE(s.error().find("`default_model`"), std::string::npos) << s.error();
  EXPECT_FALSE(get_settings(*app));  // the same each time
  close();
  EXPECT_EQ(read_file("settings.json"), text) << "a failed read must not touch the file";

  open_app();
  // The save succeeds although the old record cannot be read. It replaces app_settings as a whole
  // instead of merging into it, and leaves the neighbouring member alone.
  ASSERT_TRUE(save_settings(*app, AppSettings{}));
  close();
  auto j = read_json("settings.json");
  EXPECT_FALSE(j["app_settings"].contains("extra")) << "unknown members go with the next save";
  EXPECT_EQ(j["other"], json::array({1})) << "other top-level members are not the record's";
}

TEST_F(SettingsStore, NullRecordIsAFaultNotAbsent) {
  // A present null is handed to the reader and refused there, unlike the missing file of a first
  // run, which gives the defaults.
  write_file("settings.json", R"({"app_settings": null})");
  reopen();
  auto s = get_settings(*app);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("Parse error: ", 0), 0u);
}

TEST_F(SettingsStore, DamagedFilesGiveDefaultsAndAreLeftAloneUntilASave) {
  // Four sorts of damage: no JSON at all, JSON cut off inside a string, valid JSON whose top level
  // is no object, and a byte that cannot occur in UTF-8.
  const std::string damaged[] = {"not json at all", R"({"app_settings": {"hotkey": "Alt+)", "[1,2]",
                                 "{\"app_settings\": \"\xff\"}"};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    write_file("settings.json", text);
    reopen();
    auto s = get_settings(*app);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, default_app_settings());
    close();
    EXPECT_EQ(read_file("settings.json"), text);
    // Opened again for the next round, and after the last one for the save below, which thus
    // starts with a damaged file on disk.
    open_app();
  }
  ASSERT_TRUE(save_settings(*app, AppSettings{}));
  close();
  auto j = read_json("settings.json");
  ASSERT_TRUE(j.is_object());
  // Nothing of the damaged text is carried over: the save begins a new top-level object.
  EXPECT_EQ(j.size(), 1u);
  EXPECT_TRUE(j.contains("app_settings"));
}

// The single-member readers of start-up, the overlay and the agent: the stored value only when it
// has the asked type, else the caller's default.
TEST_F(SettingsStore, SingleSettingsFallBackUnlessTheTypeFits) {
  EXPECT_EQ(stored_text_setting(*app, "hotkey", "Alt+Space"), "Alt+Space") << "nothing stored";
  EXPECT_TRUE(stored_flag_setting(*app, "agent_tools_enabled", true));
  // Each member is judged by itself. get_settings would refuse this record for its numeric hotkey
  // and missing fields, yet theme and the two real flags are still delivered.
  write_file("settings.json", R"({"app_settings": {"hotkey": 5, "theme": "light",
      "overlay_pinned": true, "auto_approve_tools": "true", "agent_tools_enabled": false}})");
  reopen();
  EXPECT_EQ(stored_text_setting(*app, "hotkey", "Alt+Space"), "Alt+Space");
  EXPECT_EQ(stored_text_setting(*app, "theme", "system"), "light");
  EXPECT_EQ(stored_text_setting(*app, "overlay_theme", "dark"), "dark");
  EXPECT_TRUE(stored_flag_setting(*app, "overlay_pinned", false));
  EXPECT_FALSE(stored_flag_setting(*app, "auto_approve_tools", false)) << "a text is no flag";
  // The default passed is true, so false can only have come from the file.
  EXPECT_FALSE(stored_flag_setting(*app, "agent_tools_enabled", true));
  // An array has no member names to look up, so the default is returned even though the text
  // sought stands in it.
  write_file("settings.json", R"({"app_settings": ["light"]})");
  reopen();
  EXPECT_EQ(stored_text_setting(*app, "theme", "system"), "system");
}

TEST_F(SettingsStore, AFolderInPlaceOfTheFileIsAStoreError) {
  // The open fails here, so this is not taken for a damaged file, which would give the defaults.
  std::filesystem::create_directory(dir / "settings.json");
  reopen();
  auto s = get_settings(*app);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("Store error: ", 0), 0u) << s.error();
  auto saved = save_settings(*app, AppSettings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("Store error: ", 0), 0u);
  EXPECT_FALSE(open_settings_store(*app));
  // The single read folds the store failure into nullopt, the same answer as for a key that is not
  // stored.
  EXPECT_EQ(read_stored_setting(*app, "hotkey"), std::nullopt);
}

}  // namespace
}  // namespace pv
