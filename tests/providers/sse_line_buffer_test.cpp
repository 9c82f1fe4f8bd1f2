#include "providers/sse_line_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8_cases.hpp"

namespace pv {
namespace {

std::vector<std::string> drain(SseLineBuffer& buffer) {
  std::vector<std::string> out;
  while (auto payload = buffer.next_payload()) out.emplace_back(*payload);
  return out;
}

// Feeds the chunks one by one, draining after each, as the streams do.
std::vector<std::string> feed(const std::vector<std::string>& chunks) {
  SseLineBuffer buffer;
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    buffer.append_chunk(chunk);
    for (auto& p : drain(buffer)) out.push_back(std::move(p));
  }
  return out;
}

struct LineCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> payloads;
};

class SseLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SseLines, GivesTheDataPayloads) {
  EXPECT_EQ(feed(GetParam().chunks), GetParam().payloads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SseLines,
    ::testing::Values(
        LineCase{"lf", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
        LineCase{"crlf", {"data: a\r\n\r\ndata: b\r\n"}, {"a", "b"}},
        LineCase{"leading_blanks_and_tabs", {"  \tdata: x \t\r\n"}, {"x"}},
        LineCase{"skips_other_lines",
                 {": comment\nevent: ping\nid: 7\nretry: 10\n\ndata:nospace\ndata\ndata: k\n"},
                 {"k"}},
        // Trimmed first, "data: " alone is "data:" and not a data line.
        LineCase{"bare_data_prefix", {"data: \n", "data:  \t\n"}, {}},
        LineCase{"payload_keeps_colons", {"data: {\"a\":\"b: c\"}\n"}, {"{\"a\":\"b: c\"}"}},
        LineCase{"lines_never_joined", {"data: one\ndata: two\n\n"}, {"one", "two"}},
        LineCase{"last_line_without_lf_dropped", {"data: a\ndata: b"}, {"a"}},
        LineCase{"line_across_chunks", {"da", "ta: he", "llo", "\n"}, {"hello"}},
        LineCase{"lf_alone_in_chunk", {"data: a", "\n", "data: b", "\r", "\n"}, {"a", "b"}},
        // Unicode white space is trimmed too (U+00A0 before, U+3000 after).
        LineCase{"unicode_space_trimmed",
                 {"\xC2\xA0"
                  "data: z\xE3\x80\x80\n"},
                 {"z"}},
        // A multi-byte character cut between chunks arrives whole.
        LineCase{"split_euro", {"data: \xE2", "\x82", "\xAC\n"}, {"\xE2\x82\xAC"}},
        LineCase{"split_emoji", {"data: \xF0\x9F", "\x9A\x80!\n"}, {"\xF0\x9F\x9A\x80!"}},
        // Invalid bytes become U+FFFD, one per maximal invalid prefix.
        LineCase{"lone_continuation",
                 {"data: a\x80"
                  "b\n"},
                 {"a\xEF\xBF\xBD"
                  "b"}},
        LineCase{"overlong", {"data: \xC0\xAF\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}},
        LineCase{"surrogate", {"data: \xED\xA0\x80\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
        LineCase{"truncated_then_ascii",
                 {"data: \xE2\x82", "A\n"},
                 {"\xEF\xBF\xBD"
                  "A"}},
        LineCase{"truncated_then_lf", {"data: x\xF0\x9F\x98", "\n"}, {"x\xEF\xBF\xBD"}},
        LineCase{"invalid_lead_bytes", {"data: \xFF\xFE\n"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SseLineBuffer, SameResultWhereverTheChunksAreCut) {
  const std::string body =
      ": hi\r\n\r\nevent: e\ndata: Gr\xC3\xBC\xC3\x9F \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x9A\x80\r\n"
      "\ndata: [DONE]\n\ndata: tail";
  const auto whole = feed({body});
  ASSERT_EQ(whole, (std::vector<std::string>{
                       "Gr\xC3\xBC\xC3\x9F \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x9A\x80", "[DONE]"}));
  for (std::size_t size = 1; size <= 9; ++size) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < body.size(); i += size) chunks.push_back(body.substr(i, size));
    EXPECT_EQ(feed(chunks), whole) << "chunk size " << size;
  }
}

// A body without events is an empty answer only when each of its lines, the open last one
// included, is one a stream keeps alive with.
TEST(SseLineBuffer, TellsKeepAliveLinesFromOtherBodies) {
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    bool keep_alive;
  } cases[] = {
      {"comments", {": ping\n\n", ":\n", "  : padded\r\n"}, true},
      {"fields_without_event", {"event: ping\nid: 7\nretry: 3000\ndata:\ndata\nevent\n\n"}, true},
      {"open_last_comment", {": ping\n\n: keep-al", "ive"}, true},
      {"nothing", {}, true},
      {"data_without_the_blank", {": ping\n", "data:{\"a\":1}\n"}, false},
      {"html", {": ping\n\n<!DOCTYPE html>\n<html>\n"}, false},
      {"open_json", {"{\"error\":{\"message\":\"quota\"}}"}, false},
      {"other_field", {"message: hi\n"}, false},
      {"gzip", {std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\xca", 13)}, false},
      {"character_cut_at_the_end", {": ping \xE2\x82"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseLineBuffer buffer;
    for (const auto& chunk : c.chunks) {
      buffer.append_chunk(chunk);
      EXPECT_TRUE(drain(buffer).empty());
    }
    EXPECT_EQ(buffer.only_keep_alive_lines(), c.keep_alive);
  }
}

TEST(SseLineBuffer, LineLongerThanTheLimitOverflows) {
  SseLineBuffer buffer(16);
  buffer.append_chunk("data: short\n");
  EXPECT_EQ(drain(buffer), std::vector<std::string>{"short"});
  buffer.append_chunk("data: 0123456789");  // 16 bytes: at the limit, still fine
  EXPECT_FALSE(buffer.overflowed());
  buffer.append_chunk("x");
  EXPECT_TRUE(buffer.overflowed());
  EXPECT_EQ(buffer.buffered(), 0u);
  buffer.append_chunk("\ndata: later\n");  // ignored once overflowed
  EXPECT_FALSE(buffer.next_payload().has_value());
}

TEST(SseLineBuffer, ManyShortLinesNeverOverflow) {
  // The limit is per line, not per chunk: a chunk far larger than the limit made of short lines
  // is fine.
  SseLineBuffer buffer(64);
  std::string chunk;
  for (int i = 0; i < 1000; ++i) chunk += "data: " + std::to_string(i) + "\n";
  buffer.append_chunk(chunk);
  EXPECT_FALSE(buffer.overflowed());
  EXPECT_EQ(drain(buffer).size(), 1000u);
}

// The stream decodes as the one decoder does, wherever the network cuts the bytes: in one
// chunk, and split in two at every position.
TEST(SseLineBuffer, DecodesLikeTheDecoderAtEveryChunkBoundary) {
  for (const auto& c : test::utf8_cases()) {
    SCOPED_TRACE(c.what);
    const std::string line = "data: <" + c.bytes + ">\n";
    const std::vector<std::string> expected = {"<" + c.decoded + ">"};
    EXPECT_EQ(feed({line}), expected);
    for (std::size_t cut = 1; cut < line.size(); ++cut) {
      EXPECT_EQ(feed({line.substr(0, cut), line.substr(cut)}), expected) << "cut at " << cut;
    }
    // One byte at a time.
    std::vector<std::string> bytes;
    for (char b : line) bytes.emplace_back(1, b);
    EXPECT_EQ(feed(bytes), expected);
  }
}

}  // namespace
}  // namespace pv
