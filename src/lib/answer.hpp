#pragma once
// Encoding a command body's result as the page's answer: no value -> null, a boolean, a text as a
// JSON string, an optional text as a string or null, a list as an array in the body's order, and
// a record as an object with its fields in declared order (through the record's
// `to_json(nlohmann::ordered_json&, const T&)`). An error passes through unchanged.
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace pv {

using Answer = Result<nlohmann::ordered_json>;

template <class T>
nlohmann::ordered_json to_answer(const T& value);

namespace answer_detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace answer_detail

template <class T>
nlohmann::ordered_json to_answer(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return value;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json::parse(
        value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else if constexpr (answer_detail::is_optional<T>::value) {
    if (!value) return nullptr;
    return to_answer(*value);
  } else if constexpr (answer_detail::is_vector<T>::value) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& element : value) array.push_back(to_answer(element));
    return array;
  } else if constexpr (!std::is_same_v<T, std::string> && !std::is_same_v<T, bool> &&
                       !std::is_arithmetic_v<T> && requires {
                         { to_json(value) } -> std::convertible_to<nlohmann::ordered_json>;
                       }) {
    // Records whose module offers `nlohmann::ordered_json to_json(const T&)`.
    return to_json(value);
  } else {
    // Texts, booleans, numbers, and records with `void to_json(nlohmann::ordered_json&, const T&)`.
    return nlohmann::ordered_json(value);
  }
}

inline Answer encode(const Result<void>& result) {
  if (!result) return fail(result.error());
  return nlohmann::ordered_json(nullptr);
}

template <class T>
Answer encode(const Result<T>& result) {
  if (!result) return fail(result.error());
  return to_answer(*result);
}

// The answer or event as the text that travels to a page. Texts holding invalid UTF-8 (a file
// name, a provider's broken bytes) are written with U+FFFD in place of the bad bytes instead of
// making the serialisation throw.
std::string dump_for_page(const nlohmann::ordered_json& value);

}  // namespace pv
