#include "framework/page_message.hpp"

#include <cstddef>

namespace pv {
namespace {

class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // A string at the position, its raw text between the quotes (escapes left as they are).
  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') return text_.substr(start, pos_++ - start);
      pos_ += c == '\\' ? 2 : 1;
    }
    return std::nullopt;
  }

  // An unsigned integer as JSON writes one (no sign, fraction or exponent, no leading zero).
  std::optional<std::uint64_t> unsigned_integer() {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ == start || (text_[start] == '0' && pos_ - start > 1)) return std::nullopt;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
      return std::nullopt;
    return value;
  }

  // Any value: strings and containers by their delimiters (brackets inside strings do not
  // count), scalars up to the next separator.
  bool skip_value() {
    if (at('"')) return string().has_value();
    if (at('{') || at('[')) {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) {
          ++pos_;
          return true;
        }
        ++pos_;
      }
      return false;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ' ' &&
           text_[pos_] != '\t' && text_[pos_] != '\n' && text_[pos_] != '\r') {
      ++pos_;
    }
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

PageMessageHead read_page_message_head(std::string_view text) {
  PageMessageHead head;
  Walker walk(text);
  walk.skip_space();
  if (!walk.take('{')) return head;
  while (true) {
    walk.skip_space();
    auto key = walk.string();
    if (!key) return head;
    walk.skip_space();
    if (!walk.take(':')) return head;
    walk.skip_space();
    if (*key == "id") {
      head.id = walk.unsigned_integer();
      if (!head.id) return head;
    } else if ((*key == "cmd" || *key == "op") && walk.at('"')) {
      auto name = walk.string();
      if (!name) return head;
      // A name with escapes is none the program knows; it is left out rather than decoded.
      head.name = name->find('\\') == std::string_view::npos ? std::string(*name) : std::string();
    } else if (!walk.skip_value()) {
      return head;
    }
    walk.skip_space();
    if (!walk.take(',')) return head;
  }
}

}  // namespace pv
