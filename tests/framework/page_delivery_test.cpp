#include "framework/page_delivery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pv {
namespace {

// The text a piece stands for, read back as the inside of a JSON string literal; the parse fails
// (and the test with it) when a piece ends inside an escape or a UTF-8 sequence.
std::string unescape(const std::string& piece) {
  return nlohmann::json::parse("\"" + piece + "\"").get<std::string>();
}

TEST(PageDelivery, PiecesHoldWholeCharactersAndJoinToTheText) {
  // Two-, three- and four-byte characters, quotes, backslashes and control characters, at every
  // offset from a cut.
  const std::string text = R"({"title":"a \"quoted\" \\ path","t":"é漢😀)"
                           "\n\t\x01"
                           R"( end","x":"ü😀😀漢"})";
  for (std::size_t max = 1; max <= text.size() + 1; ++max) {
    const auto pieces = escaped_pieces(text, max);
    std::string joined, joined_escaped;
    for (const auto& piece : pieces) {
      const std::string part = unescape(piece);
      EXPECT_LE(part.size(), std::max<std::size_t>(max, 4)) << max;
      joined += part;
      joined_escaped += piece;
    }
    EXPECT_EQ(joined, text) << max;
    EXPECT_EQ("\"" + joined_escaped + "\"", nlohmann::json(text).dump()) << max;
  }
  EXPECT_EQ(escaped_pieces(text, 1 << 20).size(), 1u);
}

TEST(PageDelivery, JoinedChunksAreOneChunkEventOfTheirWholeText) {
  struct Case {
    const char* name;
    std::string conversation;
    std::vector<std::string> chunks;
    std::size_t max;
  } cases[] = {
      {"one character each", "conv-1", {"H", "e", "l", "l", "o"}, kDeliveryScriptBytes},
      {"escapes and characters of every length",
       "c\"1\\",
       {"a \"q\" \\", "\n\t\x01", "é漢😀", "\xE2\x80\xA8</script>"},
       kDeliveryScriptBytes},
      {"pieces cut small", "conv-2", {"abcdefghij", "é漢😀", "\"\\", "klmnopqrstuvwxyz"}, 6},
      {"an empty chunk among others", "conv-3", {"a", "", "b"}, kDeliveryScriptBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = chunk_event_pieces(c.conversation, c.chunks[0], c.max);
    std::string whole = c.chunks[0];
    for (std::size_t i = 1; i < c.chunks.size(); ++i) {
      join_chunk_content(pieces, c.chunks[i], c.max);
      whole += c.chunks[i];
    }
    std::string joined;
    for (const auto& piece : pieces) {
      EXPECT_LE(unescape(piece).size(), std::max<std::size_t>(c.max, 4));
      joined += piece;
    }
    // The same text as the event emitted once with all of the content.
    nlohmann::ordered_json event = {
        {"t", "e"},
        {"event", "chat:chunk"},
        {"payload", {{"conversation_id", c.conversation}, {"content", whole}}}};
    EXPECT_EQ(unescape(joined), event.dump());
    EXPECT_EQ(nlohmann::json::parse(unescape(joined)).at("payload").at("content"), whole);
  }
}

// The string literal of each script and the function it calls. A script is exactly one call of the
// channel with one string literal: any other shape (a guard in front) makes the engine compile it.
struct Call {
  std::string function;
  std::string text;
};
std::vector<Call> calls_of(const std::vector<std::string>& scripts) {
  std::vector<Call> out;
  for (const auto& script : scripts) {
    const std::string prefix = "ch.";
    EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
    const auto open = script.find("(\"");
    EXPECT_EQ(script.substr(script.size() - 3), "\");") << script;
    out.push_back({script.substr(prefix.size(), open - prefix.size()),
                   unescape(script.substr(open + 2, script.size() - open - 5))});
  }
  return out;
}

TEST(PageDelivery, ABatchIsTheArrayOfItsDeliveriesInBoundedScripts) {
  struct Case {
    std::vector<std::string> texts;
    std::size_t piece, script;
    std::size_t scripts;
  };
  const std::string long_text = R"({"v":")" + std::string(1000, 'x') + "é\"}";
  const Case cases[] = {
      {{R"({"t":"a"})"}, 64, 64, 1},                          // small: one script, as always
      {{R"({"t":"a"})", R"({"t":"e","p":[1]})"}, 64, 64, 1},  // two deliveries, one parse
      {{long_text}, 100, 100, 11},                            // one large answer in parts
      {{R"({"t":"a"})", long_text, R"({"t":"z"})"}, 100, 300, 4},
      {{long_text}, 600, 100, 2},  // a piece larger than a script goes whole
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> pieces;
    for (const auto& t : c.texts) pieces.push_back(escaped_pieces(t, c.piece));
    std::vector<const std::vector<std::string>*> deliveries;
    for (const auto& p : pieces) deliveries.push_back(&p);
    const auto calls = calls_of(delivery_scripts(deliveries, "ch", c.script));
    if (c.scripts > 0) {
      EXPECT_EQ(calls.size(), c.scripts);
    } else {
      std::size_t total = 0;
      for (const auto& t : c.texts) total += t.size();
      EXPECT_GE(calls.size(), total / c.script);
    }
    std::string batch;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].function, i + 1 < calls.size() ? "deliverPart" : "deliver");
      EXPECT_LE(calls[i].text.size(), std::max(c.script, c.piece) + 1);
      batch += calls[i].text;
    }
    std::string expected = "[";
    for (std::size_t i = 0; i < c.texts.size(); ++i) expected += (i ? "," : "") + c.texts[i];
    EXPECT_EQ(batch, expected + "]");
  }
}

// What the page's channel makes of an answer's text: the value, with a table made into its
// objects again.
nlohmann::ordered_json answered_value(const std::string& text) {
  const auto message = nlohmann::ordered_json::parse(text);
  if (!message.contains("k")) return message.at("v");
  auto out = nlohmann::ordered_json::array();
  for (const auto& row : message.at("r")) {
    EXPECT_EQ(row.size(), message.at("k").size());
    auto object = nlohmann::ordered_json::object();
    for (std::size_t j = 0; j < row.size(); ++j)
      object[message["k"][j].get<std::string>()] = row[j];
    out.push_back(object);
  }
  return out;
}

TEST(PageDelivery, LongListsOfLikeObjectsGoAsATableOfTheSameValues) {
  // Rows with every kind of value, text of every UTF-8 length, quotes and backslashes.
  auto rows = [](std::size_t n) {
    auto out = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back({{"id", "c" + std::to_string(i)},
                     {"title", "\"q\" \\ é漢😀 " + std::to_string(i)},
                     {"tokens", static_cast<std::int64_t>(i) * 1000000007},
                     {"share", 0.5},
                     {"open", i % 2 == 0},
                     {"parent", nullptr},
                     {"tags", {"a", {{"b", 1}}}}});
    }
    return out;
  };
  auto changed = [&](auto change) {
    auto list = rows(kTableRows);
    change(list);
    return list;
  };
  struct Case {
    const char* name;
    nlohmann::ordered_json value;
    bool table;
  };
  const Case cases[] = {
      {"long list", rows(10000), true},
      {"shortest table", rows(kTableRows), true},
      {"short list", rows(kTableRows - 1), false},
      {"a row with another key order", changed([](auto& l) {
         auto id = l[7]["id"];
         l[7].erase("id");
         l[7]["id"] = id;
       }),
       false},
      {"a row with a key less", changed([](auto& l) { l[3].erase("share"); }), false},
      {"a row with a key more", changed([](auto& l) { l[3]["more"] = 1; }), false},
      {"a row that is no object", changed([](auto& l) { l[5] = "text"; }), false},
      {"a __proto__ key", changed([](auto& l) {
         for (auto& row : l) row["__proto__"] = 1;
       }),
       false},
      {"objects without keys", nlohmann::ordered_json::array({nlohmann::ordered_json::object()}),
       false},
      {"numbers", nlohmann::ordered_json(std::vector<int>(100, 7)), false},
      {"an object", rows(1)[0], false},
  };
  for (const auto& c : cases) {
    const std::string text = answer_message(42, c.value);
    const auto message = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(message["t"], "a") << c.name;
    EXPECT_EQ(message["id"], 42) << c.name;
    EXPECT_EQ(message["ok"], true) << c.name;
    EXPECT_EQ(message.contains("k"), c.table) << c.name;
    EXPECT_EQ(answered_value(text).dump(), c.value.dump()) << c.name;
  }
  const auto large = rows(10000);
  EXPECT_LT(answer_message(1, large).size(), large.dump().size() * 3 / 4);
  const auto failed = nlohmann::ordered_json::parse(answer_message(7, fail("DB error: é")));
  EXPECT_EQ(failed.dump(), R"({"t":"a","id":7,"ok":false,"e":"DB error: é"})");
}

}  // namespace
}  // namespace pv
