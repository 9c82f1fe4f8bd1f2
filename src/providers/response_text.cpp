/*
 * Cuts and trims UTF-8 text on character boundaries, and fetches a response while keeping a
 * bounded part of its body. The text functions return views into their argument, so its bytes must
 * outlive the result. The fetch decides in the head handler whether the body is wanted, and the
 * body handler obeys that choice for each piece that arrives.
 */
#include "providers/response_text.hpp"

#include <cstdint>

#include "framework/utf8.hpp"

namespace pv::response_text {
namespace {

// Takes a code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside other
// characters.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the character that ends just before `end` in valid UTF-8.
std::size_t previous_length(std::string_view s, std::size_t end) {
  // `end` must be above zero, or this wraps; the caller's loop ensures it with `end > begin`.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const utf8::Decoded d = utf8::decode_at(text, begin);
    if (!d.valid || !is_white_space(d.cp)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  // Text that is all white space has `begin` at its end already, so this loop is skipped and the
  // result is empty.
  while (end > begin) {
    const std::size_t len = previous_length(text, end);
    const utf8::Decoded d = utf8::decode_at(text, end - len);
    if (!d.valid || !is_white_space(d.cp)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    // Steps over the lead byte, then its continuation bytes: for C3 A9 with a count of 1, `pos`
    // ends at 2.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return text.substr(0, pos);
}

tl::expected<ProbedResponse, HttpError> probe(HttpClient& client, const HttpRequest& request,
                                              const std::function<bool(long status)>& wants_body,
                                              std::size_t limit) {
  ProbedResponse response;
  bool keep_body = false;
  HttpStreamHandlers handlers;
  handlers.on_head = [&](long status) {
    response.status = status;
    keep_body = wants_body(status);
  };
  handlers.on_body = [&](std::string_view bytes) {
    if (!keep_body) return false;
    // The body never grows past `limit`, so this cannot wrap. With a limit of 10 and 8 bytes held,
    // a piece of 5 adds 2 and sets the flag; a piece of 2 fits and does not.
    const std::size_t room = limit - response.body.size();
    if (bytes.size() > room) {
      response.body.append(bytes.substr(0, room));
      response.body_over_limit = true;
      return false;
    }
    response.body.append(bytes);
    return true;
  };
  auto end = client.stream(request, handlers);
  if (!end) {
    // Once a status is known, a failure is returned inside the response, so the caller keeps the
    // status and the bytes read so far.
    if (!end.error().after_head() && response.status == 0) return tl::unexpected(end.error());
    if (response.status == 0) response.status = end.error().status;
    response.body_error = end.error();
    return response;
  }
  if (response.status == 0) response.status = end->status;
  return response;
}

std::string_view origin_of(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // Starting past "://" keeps its slashes from being taken for the path; without a scheme,
  // "localhost:8080/v1" gives "localhost:8080".
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t path_start = url.find_first_of("/?#", host_start);
  return path_start == std::string_view::npos ? url : url.substr(0, path_start);
}

}  // namespace pv::response_text
