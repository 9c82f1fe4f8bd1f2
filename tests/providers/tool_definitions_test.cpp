/*
 * Pins the tool definitions the model receives: their order, description texts and JSON schemas.
 * Each test builds the definitions afresh and shares no state. Tools are addressed by position, so
 * tools[3] means open_app throughout, and the order checked in the first test is what gives the
 * indexes in the later ones their meaning.
 */
#include "agent/tool_definitions.hpp"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(ToolDefinitions, NineToolsInOrderWithTheirExactDescriptions) {
  const auto tools = tool_definitions();
  // Sizes are in bytes, not characters: an arrow or a long dash in UTF-8 counts as three. Any edit
  // to a description that changes its length has to change its number here.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"read_clipboard", 144},     {"write_clipboard", 147},   {"paste_to_window", 678},
      {"open_app", 361},           {"save_file", 496},         {"read_file", 509},
      {"capture_screenshot", 345}, {"get_active_window", 157}, {"get_system_info", 65}};
  // Fatal on purpose: the loop below indexes `expected` with positions from `tools`, so a longer
  // list would read past its end.
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, expected[i].first);
    EXPECT_EQ(tools[i].description.size(), expected[i].second) << tools[i].name;
  }
  // Typography is part of the texts.
  EXPECT_NE(tools[2].description.find("'paste into Notepad' \xE2\x86\x92 target='Notepad'"),
            std::string::npos);
  EXPECT_NE(tools[3].description.find("application \xE2\x80\x94 not just"), std::string::npos);
}

// The model is told about this platform: its name, its application menu and its paths, never
// another platform's (which made models suggest paths that cannot exist here).
TEST(ToolDefinitions, TextsNameThisPlatformAndItsPaths) {
  const auto tools = tool_definitions();
  for (const auto& tool : tools) {
    // dump() doubles a backslash, so a schema holding `C:\` is dumped as `C:\\`, which still
    // contains the text searched for.
    const std::string all = tool.description + tool.parameters.dump();
    EXPECT_EQ(all.find("Windows"), std::string::npos) << tool.name;
    EXPECT_EQ(all.find("C:\\"), std::string::npos) << tool.name;
  }
  EXPECT_NE(tools[3].description.find("Launch a Linux application by name."), std::string::npos);
  EXPECT_NE(tools[3].description.find("by searching the desktop entries of the application menu."),
            std::string::npos);
  EXPECT_NE(tools[4].description.find("'Save this to /home/me/Projects/config.json' \xE2\x86\x92 "
                                      "filename='config.json', directory='/home/me/Projects'."),
            std::string::npos);
  EXPECT_NE(tools[5].description.find("'Check /home/me/Projects/main.py' \xE2\x86\x92 "
                                      "path='/home/me/Projects/main.py'."),
            std::string::npos);
  EXPECT_NE(tools[5].parameters.dump().find("(e.g. '/home/me/file.txt')"), std::string::npos);
}

TEST(ToolDefinitions, SchemasHaveStringParametersAndOrderedRequiredLists) {
  const auto tools = tool_definitions();
  // Entry i belongs to tools[i]. Index 4 is save_file: three parameters, of which `content` and
  // `filename` are required and `directory` may be left out.
  const std::vector<std::vector<std::string>> required = {
      {}, {"text"}, {"text"}, {"app_name"}, {"content", "filename"}, {"path"}, {}, {}, {}};
  const std::vector<std::size_t> parameter_counts = {0, 1, 2, 1, 3, 1, 0, 0, 0};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& p = tools[i].parameters;
    // Exactly `type`, `properties` and `required`; one more top-level key fails here.
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(p.at("type"), "object");
    // Vector equality also compares order, so `filename` before `content` would fail.
    EXPECT_EQ(p.at("required").get<std::vector<std::string>>(), required[i]) << tools[i].name;
    ASSERT_TRUE(p.at("properties").is_object());
    EXPECT_EQ(p.at("properties").size(), parameter_counts[i]) << tools[i].name;
    for (const auto& [name, schema] : p.at("properties").items()) {
      EXPECT_EQ(schema.at("type"), "string") << name;
      EXPECT_TRUE(schema.at("description").is_string()) << name;
    }
  }
}

TEST(ToolDefinitions, SaveFileSerialisesWithSortedKeys) {
  // Object keys come out alphabetically, `directory` between `content` and `filename`, while the
  // `required` array keeps the order it was given.
  const auto text = save_file_definition().parameters.dump();
  EXPECT_EQ(text,
            "{\"properties\":{\"content\":{\"description\":\"The text content to write to "
            "the file\",\"type\":\"string\"},\"directory\":{\"description\":\"Where to "
            "save: 'desktop', 'documents', 'downloads', or a full path. Defaults to "
            "'desktop'.\",\"type\":\"string\"},\"filename\":{\"description\":\"Filename "
            "with extension (e.g. 'script.py', 'notes.txt', 'config.json')\",\"type\":"
            "\"string\"}},\"required\":[\"content\",\"filename\"],\"type\":\"object\"}");
  // A tool without parameters still carries an empty object and an empty array, not null or absent
  // keys.
  EXPECT_EQ(get_system_info_definition().parameters.dump(),
            R"({"properties":{},"required":[],"type":"object"})");
}

}  // namespace
}  // namespace pv
