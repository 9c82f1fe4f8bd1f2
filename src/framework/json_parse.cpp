#include "framework/json_parse.hpp"

#include <string>

namespace pv {
namespace {

// nlohmann's own tree builder behind a depth count. The library's callback parser would give the
// same bound through its callback, but after every closed array or object it searches the whole
// enclosing one for values the callback discarded, so a line holding a few hundred thousand empty
// objects took most of a minute. This one stays linear: the count is one integer per event.
//
// The events and their order are the parser's, so a text is refused at the same place as before:
// a syntax error ahead of the deep part is still that syntax error, and the first refused array
// or object is the (kMaxJsonNesting + 1)th level. Throwing there stops the parse instead of
// reading the rest of a hostile text.
template <typename Json>
class BoundedBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  BoundedBuilder(Json& result, bool allow_exceptions) : tree_(result, allow_exceptions) {}

  bool null() { return tree_.null(); }
  bool boolean(bool value) { return tree_.boolean(value); }
  bool number_integer(number_integer_t value) { return tree_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return tree_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return tree_.number_float(value, text);
  }
  bool string(string_t& value) { return tree_.string(value); }
  bool binary(binary_t& value) { return tree_.binary(value); }
  bool key(string_t& value) { return tree_.key(value); }

  bool start_object(std::size_t elements) {
    enter();
    return tree_.start_object(elements);
  }
  bool end_object() {
    --depth_;
    return tree_.end_object();
  }
  bool start_array(std::size_t elements) {
    enter();
    return tree_.start_array(elements);
  }
  bool end_array() {
    --depth_;
    return tree_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return tree_.parse_error(position, token, error);
  }
  bool is_errored() const { return tree_.is_errored(); }

 private:
  void enter() {
    if (depth_ >= kMaxJsonNesting) {
      throw nlohmann::json::out_of_range::create(
          406, "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels", nullptr);
    }
    ++depth_;
  }

  nlohmann::detail::json_sax_dom_parser<Json> tree_;
  std::size_t depth_ = 0;
};

template <typename Json>
Json parse_bounded(std::string_view text, bool allow_exceptions) {
  Json result;
  BoundedBuilder<Json> builder(result, allow_exceptions);
  try {
    // A syntax error throws from the builder when exceptions are allowed, else it returns false.
    const bool parsed = Json::sax_parse(text, &builder);
    if (!parsed || builder.is_errored()) return Json(nlohmann::json::value_t::discarded);
  } catch (const nlohmann::json::out_of_range&) {
    if (allow_exceptions) throw;
    return Json(nlohmann::json::value_t::discarded);
  }
  return result;
}

}  // namespace

nlohmann::json parse_json(std::string_view text) {
  return parse_bounded<nlohmann::json>(text, false);
}

nlohmann::ordered_json parse_ordered_json(std::string_view text) {
  return parse_bounded<nlohmann::ordered_json>(text, false);
}

nlohmann::json parse_json_or_throw(std::string_view text) {
  return parse_bounded<nlohmann::json>(text, true);
}

}  // namespace pv
