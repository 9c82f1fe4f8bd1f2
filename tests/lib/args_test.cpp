// Argument kinds and the rejection texts of the dispatcher's readers.
#include "lib/args.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace pv {
namespace {

using nlohmann::json;

struct KindCase {
  const char* value;  // JSON text
  bool accepted;
};

// One table per kind: what the page may send and what is refused. Refusals carry the JSON reader's
// description of the mismatch.
TEST(ArgKinds, TextAcceptsOnlyStrings) {
  for (auto [text, ok] : std::vector<KindCase>{{R"("abc")", true},
                                               {R"("")", true},
                                               {"null", false},
                                               {"5", false},
                                               {"true", false},
                                               {"[]", false},
                                               {"{}", false}}) {
    auto r = read_text(json::parse(text));
    EXPECT_EQ(r.has_value(), ok) << text;
    if (!r) {
      EXPECT_NE(r.error().find("expected a string"), std::string::npos) << r.error();
    }
  }
}

TEST(ArgKinds, OptionalTextTreatsNullAsNone) {
  auto none = read_optional_text(json(nullptr));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto some = read_optional_text(json("2026-01-01 00:00:00"));
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, "2026-01-01 00:00:00");
  for (const char* bad : {"0", "false", "[]", "{}"}) {
    EXPECT_FALSE(read_optional_text(json::parse(bad))) << bad;
  }
}

TEST(ArgKinds, BooleanRefusesTheStringsTrueAndFalse) {
  EXPECT_EQ(read_boolean(json(true)).value(), true);
  EXPECT_EQ(read_boolean(json(false)).value(), false);
  for (const char* bad : {R"("true")", R"("false")", "1", "0", "null"}) {
    auto r = read_boolean(json::parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("expected a boolean"), std::string::npos);
  }
  EXPECT_EQ(read_boolean(json("true")).error(),
            R"(invalid type: string "true", expected a boolean)");
}

TEST(ArgKinds, Int64TakesOnlyPlainIntegersInRange) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  for (auto c : std::vector<Case>{{"-5", true, -5},
                                  {"0", true, 0},
                                  {"9223372036854775807", true, INT64_MAX},
                                  {"-9223372036854775808", true, INT64_MIN},
                                  {"9223372036854775808", false, 0},
                                  {"18446744073709551615", false, 0},
                                  {"12.5", false, 0},
                                  {"12.0", false, 0},
                                  {"1e3", false, 0},
                                  {R"("12")", false, 0},
                                  {"null", false, 0}}) {
    auto r = read_int64(json::parse(c.text));
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.value);
    }
  }
  EXPECT_EQ(read_int64(json::parse("12.5")).error(),
            "invalid type: floating point `12.5`, expected i64");
  EXPECT_EQ(read_int64(json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(ArgKinds, Float64ConvertsIntegers) {
  EXPECT_DOUBLE_EQ(read_float64(json::parse("700")).value(), 700.0);
  EXPECT_DOUBLE_EQ(read_float64(json::parse("-1.25")).value(), -1.25);
  EXPECT_DOUBLE_EQ(read_float64(json::parse("18446744073709551615")).value(),
                   18446744073709551615.0);
  for (const char* bad : {R"("700")", "null", "true", "[700]"})
    EXPECT_FALSE(read_float64(json::parse(bad))) << bad;
}

TEST(ArgKinds, TextListNeedsEveryElementAString) {
  EXPECT_EQ(read_texts(json::parse("[]")).value(), std::vector<std::string>{});
  EXPECT_EQ(read_texts(json::parse(R"(["a","b"])")).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_texts(json::parse(R"(["a",1])")).error(),
            "invalid type: integer `1`, expected a string");
  for (const char* bad : {R"("a")", "null", "{}", R"([null])"})
    EXPECT_FALSE(read_texts(json::parse(bad))) << bad;
}

TEST(ArgKinds, DescriptionsOfInvalidUtf8StayValidText) {
  json value = std::string("\xff\xfe");
  auto r = read_boolean(value);
  ASSERT_FALSE(r);
  // The reason must itself be serialisable for the page.
  EXPECT_NO_THROW((void)json(r.error()).dump());
}

// ---- the reader of one invocation ----

class ArgsTest : public ::testing::Test {
 protected:
  Invocation call(std::string command, json args, bool bytes = false) {
    Invocation inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.bytes_payload = bytes;
    return inv;
  }
  static std::string rejection(const std::function<void()>& read) {
    try {
      read();
    } catch (const ArgumentRejected& e) {
      return e.text();
    }
    return "<accepted>";
  }

  test::TempDir dir;
  App app{AppConfig{
      .data_dir = dir.path(), .log_dir = dir / "logs", .workers = 1, .blocking_workers = 1}};
};

TEST_F(ArgsTest, MissingKeyNamesTheKeyTwiceAndTheCommandTwice) {
  auto inv = call("get_messages", json::object());
  Args a(app, inv);
  EXPECT_EQ(
      rejection([&] { a.text("conversationId"); }),
      "invalid args `conversationId` for command `get_messages`: command get_messages missing "
      "required key conversationId");
}

TEST_F(ArgsTest, WrongTypeCarriesTheReadersDescription) {
  auto inv = call("respond_tool_consent", {{"approved", "true"}});
  Args a(app, inv);
  EXPECT_EQ(rejection([&] { a.boolean("approved"); }),
            "invalid args `approved` for command `respond_tool_consent`: invalid type: string "
            "\"true\", expected a boolean");
}

TEST_F(ArgsTest, BytesPayloadRefusesEveryPageArgumentEvenOptionalOnes) {
  auto inv = call("get_usage_summary", json::object(), /*bytes=*/true);
  Args a(app, inv);
  EXPECT_EQ(rejection([&] { a.optional_text("fromDate"); }),
            "invalid args `fromDate` for command `get_usage_summary`: command get_usage_summary "
            "expected a value for key fromDate but the IPC call used a bytes payload");
  // Injected values do not come from the payload.
  EXPECT_EQ(&a.app(), &app);
}

TEST_F(ArgsTest, OptionalTextAbsentOrNullIsNoneButWrongTypeRejects) {
  auto inv = call("get_usage_summary", {{"toDate", nullptr}, {"other", 1}});
  Args a(app, inv);
  EXPECT_EQ(a.optional_text("fromDate"), std::nullopt);
  EXPECT_EQ(a.optional_text("toDate"), std::nullopt);
  auto bad = call("get_usage_summary", {{"fromDate", 5}});
  Args b(app, bad);
  EXPECT_EQ(rejection([&] { b.optional_text("fromDate"); }),
            "invalid args `fromDate` for command `get_usage_summary`: invalid type: integer `5`, "
            "expected a string");
}

TEST_F(ArgsTest, RecordReaderErrorBecomesTheReason) {
  auto inv = call("add_custom_provider", {{"provider", json::object()}});
  Args a(app, inv);
  auto reader = [](const json&) -> Result<int> { return fail("missing field `id`"); };
  EXPECT_EQ(rejection([&] { a.record("provider", reader); }),
            "invalid args `provider` for command `add_custom_provider`: missing field `id`");
}

struct Unregistered {};

TEST_F(ArgsTest, UnregisteredStateNamesKeyAndCommandWithoutInvalidArgsWrapping) {
  auto inv = call("get_conversations", json::object());
  Args a(app, inv);
  auto text = rejection([&] { a.state<Unregistered>("state"); });
  EXPECT_EQ(text, state_not_managed_text("state", "get_conversations"));
  EXPECT_NE(text.find("`state`"), std::string::npos);
  EXPECT_NE(text.find("`get_conversations`"), std::string::npos);
  app.manage(std::make_shared<Unregistered>());
  EXPECT_NE(a.state<Unregistered>(), nullptr);
}

}  // namespace
}  // namespace pv
