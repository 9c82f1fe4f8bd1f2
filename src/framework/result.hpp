#pragma once
// Errors cross every command boundary as values: a result or an English error text.
#include <string>

#include <tl/expected.hpp>

namespace pv {

template <class T>
using Result = tl::expected<T, std::string>;

using Unexpected = tl::unexpected<std::string>;

inline Unexpected fail(std::string text) {
  return Unexpected(std::move(text));
}

}  // namespace pv
