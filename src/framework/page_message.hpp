#pragma once
// A page's message to the native side is the JSON text {"cmd"|"op": name, "id": n, "args": ...}.
// When the JSON reader refuses it (a lone surrogate escape, nesting past the bound), the page
// still waits for an answer to `id`: these helpers find the id and the name without reading the
// values, so the refusal can be answered.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pv {

struct PageMessageHead {
  std::optional<std::uint64_t> id;  // the top-level "id" when it is an unsigned integer
  std::string name;                 // the top-level "cmd" or "op" when it is a plain string
};

// Walks the top-level members of the object in `text` once, skipping every value it does not
// need without decoding it (so in linear time, whatever the nesting). A later duplicate key wins,
// as for the JSON reader. Anything that is not an object ends the walk with what was found so far.
PageMessageHead read_page_message_head(std::string_view text);

}  // namespace pv
