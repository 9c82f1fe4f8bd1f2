/*
 * Exercises the reading, writing and editing of user-defined providers, first as plain functions
 * on parsed JSON, then through a headless App that keeps the list in custom_providers.json. A
 * command test either calls commands and reads the list back, or plants a file and reopens the App
 * so that it gets loaded. The App writes pending changes when it ends, so a test that compares the
 * file on disk closes the App first. Failures come back as results holding a text, which the tests
 * pin in full, by prefix or by fragment.
 */
#include "commands/custom_providers.hpp"

#include <gtest/gtest.h>

#include "commands/api_keys.hpp"
#include "commands/provider_catalogue.hpp"
#include "data_app_fixture.hpp"

namespace pv {
namespace {

using nlohmann::json;

TEST(CustomProviderReader, ReadsAllFourFieldsAndIgnoresOthers) {
  // The keys stand in another order than the fields, an unknown key holds a nested null, and the
  // name is empty: none of these is an error.
  auto p = read_custom_provider(json::parse(
      R"({"requires_key": true, "id": "x", "extra": {"deep": null}, "name": "", "base_url": "u/"})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, (CustomProvider{"x", "", "u/", true}));
  // An array is read by position: id, name, base_url, requires_key.
  auto a = read_custom_provider(json::parse(R"(["x", "n", "u", false])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (CustomProvider{"x", "n", "u", false}));
}

TEST(CustomProviderReader, FaultsNameTheFieldOrTheValue) {
  struct Case {
    const char* json_text;
    // Fragments that must all occur in the error; the wording around them is not pinned.
    std::vector<std::string> wanted;
  };
  // For `{}` all four fields are absent, and the one reported is `id`, the first in field order.
  const Case cases[] = {
      {R"({"id": "x", "name": "n", "base_url": "u"})", {"missing field `requires_key`"}},
      {R"({})", {"missing field `id`"}},
      {R"({"id": "x", "base_url": "u", "requires_key": true})", {"missing field `name`"}},
      {R"({"id": "x", "name": null, "base_url": "u", "requires_key": true})",
       {"null", "a string", "`name`"}},
      {R"({"id": 7, "name": "n", "base_url": "u", "requires_key": true})", {"integer `7`", "`id`"}},
      {R"({"id": "x", "name": "n", "base_url": "u", "requires_key": "yes"})",
       {"string \"yes\"", "a boolean"}},
      // A wrong value is found before a missing key.
      {R"({"name": "n", "requires_key": 0})", {"integer `0`", "a boolean"}},
      {R"(["x", "n", "u"])", {"invalid length 3"}},
      {R"("x")", {"string \"x\"", "custom provider"}},
      {R"(null)", {"null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    auto r = read_custom_provider(json::parse(c.json_text));
    // Must be fatal, because the loop below reads the error, which exists only on failure.
    ASSERT_FALSE(r);
    for (const auto& w : c.wanted) EXPECT_NE(r.error().find(w), std::string::npos) << r.error();
  }
}

TEST(CustomProviderReader, OneBadElementFailsTheWholeList) {
  // Elements are counted from 0, so the second one, which has only an id, is reported as element
  // 1. The good first element is not handed back on its own.
  auto r = read_custom_provider_list(json::parse(
      R"([{"id": "a", "name": "n", "base_url": "u", "requires_key": true}, {"id": "b"}])"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("element 1"), std::string::npos) << r.error();
  auto not_list = read_custom_provider_list(json::object());
  ASSERT_FALSE(not_list);
  EXPECT_NE(not_list.error().find("map"), std::string::npos);
}

TEST(CustomProviderWriter, StoredKeysInByteOrderResultInFieldOrder) {
  CustomProvider p{"id1", "Name", "http://h/", true};
  // Comparing dumps instead of parsed values makes key order count: two nlohmann::json objects
  // with the same members are equal whatever order they were written in.
  EXPECT_EQ(custom_provider_to_value(p).dump(),
            R"({"base_url":"http://h/","id":"id1","name":"Name","requires_key":true})");
  EXPECT_EQ(to_json(std::vector<CustomProvider>{p}).dump(),
            R"([{"id":"id1","name":"Name","base_url":"http://h/","requires_key":true}])");
}

class CustomProviderCommands : public test::DataAppTest {
 protected:
  // NotFoundEditsLeaveTheFileAsItWas compares the file with this text byte for byte, so spacing
  // and line breaks matter too.
  const std::string kTwo = R"({"providers": [
    {"base_url": "http://a", "id": "a", "name": "A", "requires_key": true},
    {"base_url": "http://b", "id": "b", "name": "B", "requires_key": false}]})";

  // A failed read is recorded with EXPECT, since a gtest ASSERT cannot be used in a function that
  // returns a value. The caller then goes on with an empty list.
  std::vector<CustomProvider> listed() {
    auto l = list_custom_providers(*app);
    EXPECT_TRUE(l) << l.error();
    return l ? *l : std::vector<CustomProvider>{};
  }
};

TEST_F(CustomProviderCommands, FirstAddCreatesTheFile) {
  // With no file in the new folder the list is empty, not an error.
  EXPECT_TRUE(listed().empty());
  CustomProvider p{"local", "My server", "  http://127.0.0.1:8000/v1/ ", false};
  ASSERT_TRUE(add_custom_provider(*app, p));
  EXPECT_EQ(listed(), std::vector<CustomProvider>{p}) << "stored unchanged, blanks and slash too";
  close();
  auto file = read_json("custom_providers.json");
  // Compared as parsed JSON, so layout and key order in the file do not matter here.
  EXPECT_EQ(file, json::parse(R"({"providers": [{"base_url": "  http://127.0.0.1:8000/v1/ ",
      "id": "local", "name": "My server", "requires_key": false}]})"));
}

TEST_F(CustomProviderCommands, AddRefusesBuiltInAndRepeatedIdsCaseSensitively) {
  auto builtin = add_custom_provider(*app, {"openai", "x", "http://x", true});
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error(), "'openai' conflicts with a built-in provider");

  // Differs from the built-in `openai` only in case, so it counts as a free id.
  ASSERT_TRUE(add_custom_provider(*app, {"OpenAI", "x", "http://x", true}));
  auto again = add_custom_provider(*app, {"OpenAI", "other", "http://y", false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A custom provider with id 'OpenAI' already exists");
  // Fatal, because the next line indexes the first element. That element must still have the name
  // from the first add, not from the refused one.
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].name, "x");
  auto resolved = resolve_provider(*app, "OpenAI");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->kind, ProviderKind::OpenAiCompatible);
  EXPECT_EQ(resolved->name, "x");
}

TEST_F(CustomProviderCommands, UpdateReplacesTheFirstMatchInPlace) {
  write_file("custom_providers.json", kTwo);
  // The App from SetUp was started before the file was planted; a new one has to load it.
  reopen();
  ASSERT_TRUE(update_custom_provider(*app, {"a", "A2", "http://a2", false}));
  EXPECT_EQ(listed(), (std::vector<CustomProvider>{{"a", "A2", "http://a2", false},
                                                   {"b", "B", "http://b", false}}));
  auto missing = update_custom_provider(*app, {"openai", "x", "http://x", true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Custom provider 'openai' not found") << "no built-in test on update";
}

TEST_F(CustomProviderCommands, NotFoundEditsLeaveTheFileAsItWas) {
  write_file("custom_providers.json", kTwo);
  reopen();
  auto u = update_custom_provider(*app, {"zz", "Z", "http://z", true});
  auto d = delete_custom_provider(*app, "zz");
  ASSERT_FALSE(u);
  ASSERT_FALSE(d);
  EXPECT_EQ(u.error(), "Custom provider 'zz' not found");
  EXPECT_EQ(d.error(), "Custom provider 'zz' not found");
  close();
  // Closing gave the App its chance to write, so equal bytes show that the failed edits left
  // nothing pending.
  EXPECT_EQ(read_file("custom_providers.json"), kTwo);
}

// Adding refuses a repeated id, but a file can still hold one. Lookup and update take the first
// match, while delete takes every match: from d, keep, d the update changes index 0 and leaves
// index 2 alone, then the delete leaves just keep.
TEST_F(CustomProviderCommands, DuplicatesFromAHandEditedFile) {
  write_file("custom_providers.json", R"({"providers": [
    {"base_url": "1", "id": "d", "name": "first", "requires_key": true},
    {"base_url": "x", "id": "keep", "name": "k", "requires_key": true},
    {"base_url": "2", "id": "d", "name": "second", "requires_key": false}]})");
  reopen();
  EXPECT_EQ(find_custom_provider(*app, "d")->name, "first");
  ASSERT_TRUE(update_custom_provider(*app, {"d", "updated", "3", true}));
  EXPECT_EQ(listed()[0].name, "updated");
  EXPECT_EQ(listed()[2].name, "second");
  ASSERT_TRUE(delete_custom_provider(*app, "d"));
  EXPECT_EQ(listed(), (std::vector<CustomProvider>{{"keep", "k", "x", true}})) << "both removed";
}

TEST_F(CustomProviderCommands, ADamagedListFailsEveryCommandAndIsKept) {
  // All three are valid JSON of the wrong shape: a record without requires_key, an object where
  // the list belongs, and a null element.
  const std::string damaged[] = {
      R"({"providers": [{"base_url": "u", "id": "x", "name": "n"}]})",
      R"({"providers": {"id": "x"}})",
      R"({"providers": [null]})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    write_file("custom_providers.json", text);
    reopen();
    std::vector<Result<StoreChange>> edits = {add_custom_provider(*app, {"y", "n", "u", true}),
                                              update_custom_provider(*app, {"x", "n", "u", true}),
                                              delete_custom_provider(*app, "x")};
    auto list = list_custom_providers(*app);
    ASSERT_FALSE(list);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this prefix.
    EXPECT_EQ(list.error().rfind("Deserialize error: ", 0), 0u) << list.error();
    for (const auto& e : edits) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().rfind("Deserialize error: ", 0), 0u) << e.error();
    }
    // The built-in conflict is decided before the list is read.
    auto builtin = add_custom_provider(*app, {"grok", "n", "u", true});
    ASSERT_FALSE(builtin);
    EXPECT_EQ(builtin.error(), "'grok' conflicts with a built-in provider");
    // Lookup gives no match for a damaged list, even though the first text does contain the id x.
    EXPECT_FALSE(find_custom_provider(*app, "x"));
    close();
    EXPECT_EQ(read_file("custom_providers.json"), text);
  }
}

TEST_F(CustomProviderCommands, AFolderInPlaceOfTheFileIsAStoreError) {
  // Here the file itself cannot be read, as opposed to having bad contents, so the prefix differs
  // from that of a damaged list.
  std::filesystem::create_directory(dir / "custom_providers.json");
  reopen();
  auto list = list_custom_providers(*app);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().rfind("Store error: ", 0), 0u);
  auto add = add_custom_provider(*app, {"y", "n", "u", true});
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().rfind("Store error: ", 0), 0u);
}

TEST_F(CustomProviderCommands, DeletingAProviderKeepsItsKey) {
  options->vault_text = "abcdefghijklmnopqrstuvw";
  ASSERT_TRUE(add_custom_provider(*app, {"mine", "M", "http://m", true}));
  ASSERT_TRUE(save_api_key(*app, "mine", "sk-123"));
  ASSERT_TRUE(delete_custom_provider(*app, "mine"));
  // The id no longer resolves, but the key saved under it stays, so adding the same id again finds
  // it.
  EXPECT_FALSE(resolve_provider(*app, "mine"));
  ASSERT_TRUE(add_custom_provider(*app, {"mine", "M", "http://m", true}));
  EXPECT_EQ(get_api_key(*app, "mine"), "sk-123");
}

TEST(RemoveCustomProviderById, KeepsTheOthersInOrder) {
  // The two entries with id a differ in their flag; matching goes by id alone, so both are
  // dropped.
  std::vector<CustomProvider> list{
      {"a", "", "", true}, {"b", "", "", true}, {"a", "", "", false}, {"c", "", "", true}};
  auto kept = remove_custom_provider_by_id(list, "a");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "b");
  EXPECT_EQ(kept[1].id, "c");
}

}  // namespace
}  // namespace pv
