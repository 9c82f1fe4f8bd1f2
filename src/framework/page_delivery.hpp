#pragma once
// The scripts that carry answers and events to a page. The JSON text of a batch travels inside a
// JavaScript string literal that the page's channel parses with JSON.parse. A large batch (the
// history's 10,000 conversations are 2 MB) goes as several scripts of a bounded size, which the
// main loop hands to the engine one at a time: each hand-over costs the main loop time in
// proportion to its size, so no single one holds it for long.
//
// Each script is nothing but one call with one string literal (`channel.deliver("...");`), a shape
// the engine runs by parsing the literal, without compiling a program. A compiled program stays in
// the engine's code cache with its source and constants: behind a guard (`channel&&channel...`)
// every delivered text stayed in the web process for good, about 17 MiB more with each visit to
// the history and usage pages at scale.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace pv {

// The fewest objects in a list that goes to the page as a table (below).
inline constexpr std::size_t kTableRows = 64;

// The JSON text of the answer to the page's request `id`: {"t":"a","id":..,"ok":true,"v":..} or
// {"t":"a","id":..,"ok":false,"e":".."}. A list of at least kTableRows objects that all have the
// same keys in the same order (the history's conversations, the usage report's rows) goes as a
// table instead: "k" the keys once, "r" each object's values in that order, and the page's channel
// builds the objects again. A list's keys were most of its bytes to encode, hand over and parse
// (60 of the 200 bytes of a conversation, 110 of the 260 of a usage row). The tree is consumed.
std::string answer_message(std::uint64_t id, Result<nlohmann::ordered_json> result);

// The most text of a batch that one script carries.
inline constexpr std::size_t kDeliveryScriptBytes = std::size_t{256} * 1024;

// `json` (valid UTF-8) cut into pieces of at most `max_bytes` bytes, never inside a UTF-8
// sequence, each written as the inside of a JavaScript string literal (without the quotes). The
// pieces joined are the whole text written the same way. Costly for large texts: made on the
// thread that produced the text, not on the main loop.
std::vector<std::string> escaped_pieces(std::string_view json, std::size_t max_bytes);

// A "chat:chunk" event goes to the pages as one delivery per run of chunks: a chunk of the same
// conversation queued right behind another joins it, so a flood of tiny chunks (a service that
// sends one character an event) costs the page one event and one update of its store per
// delivery, not per chunk. Its JSON text is
// {"t":"e","event":"chat:chunk","payload":{"conversation_id":..,"content":..}}, in pieces as
// escaped_pieces makes them: the last piece is the text's end after the content, so more content
// goes in before it.
std::vector<std::string> chunk_event_pieces(std::string_view conversation_id,
                                            std::string_view content, std::size_t max_bytes);
// Adds `content` to the content of such pieces.
void join_chunk_content(std::vector<std::string>& pieces, std::string_view content,
                        std::size_t max_bytes);
// The escaped pieces of `content` as it stands inside a JSON string (without its quotes), made
// where the chunk was produced, so that joining them to queued pieces is only appending:
// join_chunk_content is content_pieces and join_content_pieces.
std::vector<std::string> content_pieces(std::string_view content, std::size_t max_bytes);
void join_content_pieces(std::vector<std::string>& pieces, std::vector<std::string> content,
                         std::size_t max_bytes);

// The scripts that hand the batch of `deliveries` (each the escaped pieces of one JSON text, in
// queue order) to a page whose channel object is `channel`: the batch is the JSON array of the
// deliveries. Every script but the last passes its part to `channel.deliverPart`, the last to
// `channel.deliver`, which joins the parts and takes the batch in. A script carries up to about
// `max_bytes` of pieces (more only where a single piece is larger).
std::vector<std::string> delivery_scripts(
    const std::vector<const std::vector<std::string>*>& deliveries, std::string_view channel,
    std::size_t max_bytes);

}  // namespace pv
