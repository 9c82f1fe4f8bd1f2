#pragma once
// Unicode lower-casing of UTF-8 text (simple case mapping, one character to one character);
// invalid sequences become U+FFFD.
#include <string>
#include <string_view>

namespace pv {

std::string to_lower_unicode(std::string_view text);

}  // namespace pv
