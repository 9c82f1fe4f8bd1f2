#include "providers/sse_line_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "framework/utf8.hpp"

namespace pv {
namespace {

using utf8::kReplacement;
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads one sequence at the start of [p, p + n), n >= 1: the number of bytes of a valid
// character (`valid` true), or of the maximal invalid prefix to replace with one U+FFFD (`valid`
// false); `incomplete` when the bytes end while the sequence is still a valid prefix.
std::size_t read_sequence(const unsigned char* p, std::size_t n, bool& valid, bool& incomplete) {
  const utf8::Decoded d = utf8::decode_at(std::string_view(reinterpret_cast<const char*>(p), n), 0);
  valid = d.valid;
  incomplete = d.truncated;
  return d.length;
}

// Appends the decoded form of [p, p + n) to `out`; a sequence cut at the end is copied into
// `pending` (its length into `pending_len`) instead. Valid bytes are validated in place and
// appended in as few spans as possible: one per chunk when the chunk is valid UTF-8.
void decode_into(const unsigned char* p, std::size_t n, std::string& out, char* pending,
                 std::size_t& pending_len) {
  std::size_t span = 0;  // start of the valid bytes not yet appended
  std::size_t i = 0;
  while (i < n) {
    // ASCII is tested sixteen bytes at a time.
    while (i + 16 <= n) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if ((a | b) & 0x8080808080808080ull) break;
      i += 16;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    bool valid = false;
    bool incomplete = false;
    const std::size_t len = read_sequence(p + i, n - i, valid, incomplete);
    if (valid) {
      i += len;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + span), i - span);
    if (incomplete) {
      std::memcpy(pending, p + i, n - i);
      pending_len = n - i;
      return;
    }
    out.append(kReplacement);
    i += len;
    span = i;
  }
  out.append(reinterpret_cast<const char*>(p + span), n - span);
}

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Length of a Unicode white-space character (other than ASCII) ending at `end`, or 0.
std::size_t unicode_space_before(const char* begin, const char* end) {
  const auto len = static_cast<std::size_t>(end - begin);
  const auto* u = reinterpret_cast<const unsigned char*>(end);
  if (len >= 2 && u[-2] == 0xC2 && (u[-1] == 0x85 || u[-1] == 0xA0)) return 2;
  if (len >= 3) {
    const unsigned char a = u[-3], b = u[-2], c = u[-1];
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;  // U+1680
    if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;  // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;  // U+3000
  }
  return 0;
}

std::size_t unicode_space_at(const char* begin, const char* end) {
  const auto len = static_cast<std::size_t>(end - begin);
  const auto* u = reinterpret_cast<const unsigned char*>(begin);
  if (len >= 2 && u[0] == 0xC2 && (u[1] == 0x85 || u[1] == 0xA0)) return 2;
  if (len >= 3) {
    const unsigned char a = u[0], b = u[1], c = u[2];
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
    if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view line) {
  const char* b = line.data();
  const char* e = b + line.size();
  while (b < e) {
    if (is_ascii_space(static_cast<unsigned char>(*b))) {
      ++b;
    } else if (std::size_t n = unicode_space_at(b, e)) {
      b += n;
    } else {
      break;
    }
  }
  while (e > b) {
    if (is_ascii_space(static_cast<unsigned char>(e[-1]))) {
      --e;
    } else if (std::size_t n = unicode_space_before(b, e)) {
      e -= n;
    } else {
      break;
    }
  }
  return {b, static_cast<std::size_t>(e - b)};
}

// A trimmed line of an event stream that carries no event.
bool keeps_alive(std::string_view line) {
  if (line.empty() || line.front() == ':') return true;
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const std::string_view value =
      colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (name == "event" || name == "id" || name == "retry") return true;
  return name == "data" && trim_unicode(value).empty();
}

}  // namespace

SseLineBuffer::SseLineBuffer(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

void SseLineBuffer::append_chunk(std::string_view bytes) {
  if (overflowed_ || bytes.empty()) return;
  compact();
  decode(bytes);
  if (!started_ && !text_.empty()) {
    // A sequence cut at a chunk's end is decoded with the next chunk, so a mark split over two
    // chunks is seen whole here.
    started_ = true;
    if (text_.starts_with(kByteOrderMark)) text_.erase(0, kByteOrderMark.size());
  }
  // Only the line still open can outgrow the limit: the caller drains complete lines after
  // every chunk, so the buffer holds little else.
  if (text_.size() - read_pos_ > max_line_bytes_) {
    const char* begin = text_.data() + read_pos_;
    const std::size_t held = text_.size() - read_pos_;
    const void* last_lf = memrchr(begin, '\n', held);
    const std::size_t open_line =
        last_lf ? held - static_cast<std::size_t>(static_cast<const char*>(last_lf) - begin) - 1
                : held;
    if (open_line > max_line_bytes_) {
      overflowed_ = true;
      text_.clear();
      text_.shrink_to_fit();
      read_pos_ = scan_pos_ = 0;
      pending_len_ = 0;
    }
  }
}

void SseLineBuffer::decode(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  // Complete a sequence cut at the end of the previous chunk.
  while (pending_len_ > 0 && n > 0) {
    unsigned char seq[4];
    std::memcpy(seq, pending_, pending_len_);
    const std::size_t take = std::min<std::size_t>(4 - pending_len_, n);
    std::memcpy(seq + pending_len_, p, take);
    bool valid = false;
    bool incomplete = false;
    const std::size_t len = read_sequence(seq, pending_len_ + take, valid, incomplete);
    if (incomplete) {
      // Still cut: the whole of this (short) chunk joins the pending bytes.
      std::memcpy(pending_ + pending_len_, p, take);
      pending_len_ += take;
      return;
    }
    if (valid) {
      text_.append(reinterpret_cast<const char*>(seq), len);
    } else {
      text_.append(kReplacement);
    }
    // `len` counts from the start of the pending bytes; an invalid prefix never reaches past
    // the byte that broke it, which is the first byte not consumed.
    const std::size_t used = len > pending_len_ ? len - pending_len_ : 0;
    pending_len_ = 0;
    p += used;
    n -= used;
  }
  decode_into(p, n, text_, pending_, pending_len_);
}

void SseLineBuffer::compact() {
  if (read_pos_ == 0) return;
  if (read_pos_ == text_.size()) {
    text_.clear();
    read_pos_ = scan_pos_ = 0;
    return;
  }
  // Moving the open line to the front costs its length; do it once the consumed part is larger.
  if (read_pos_ >= text_.size() - read_pos_) {
    text_.erase(0, read_pos_);
    scan_pos_ -= read_pos_;
    read_pos_ = 0;
  }
}

std::optional<std::string_view> SseLineBuffer::next_payload() {
  while (true) {
    const std::size_t from = std::max(scan_pos_, read_pos_);
    if (from >= text_.size()) {
      scan_pos_ = text_.size();
      return std::nullopt;
    }
    const std::size_t lf_pos = std::string_view(text_).find('\n', from);
    if (lf_pos == std::string_view::npos) {
      scan_pos_ = text_.size();
      return std::nullopt;
    }
    std::string_view line(text_.data() + read_pos_, lf_pos - read_pos_);
    read_pos_ = lf_pos + 1;
    scan_pos_ = read_pos_;
    line = trim_unicode(line);
    if (line.size() < kDataPrefix.size() || line.substr(0, kDataPrefix.size()) != kDataPrefix) {
      if (!keeps_alive(line)) other_line_ = true;
      continue;
    }
    return line.substr(kDataPrefix.size());
  }
}

bool SseLineBuffer::only_keep_alive_lines() const {
  // An overflowed line was no keep-alive, nor is a character cut at the body's end.
  if (other_line_ || overflowed_ || pending_len_ > 0) return false;
  return keeps_alive(trim_unicode(std::string_view(text_).substr(read_pos_)));
}

}  // namespace pv
