#pragma once
// The line splitter of every streamed answer: takes the received body bytes, decodes them as
// UTF-8 across chunk boundaries (invalid bytes become U+FFFD), cuts at line feeds, trims each line
// and hands on the payload after "data: " of the lines that begin with it. Other lines (event:,
// comments, blank lines, "data:" without the blank) are skipped; each data line is one payload.
// A byte order mark at the very start of the body is dropped, as event-stream readers do.
//
// A line may hold at most `kMaxLineBytes` (16 MiB); a server that sends a longer line without a
// line feed puts the buffer into the overflow state, which the caller reports as an error. This
// bounds the memory a hostile or broken server can make the program hold.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pv {

class SseLineBuffer {
 public:
  static constexpr std::size_t kMaxLineBytes = 16u << 20;

  explicit SseLineBuffer(std::size_t max_line_bytes = kMaxLineBytes);

  // Adds the bytes of one received body chunk. Once a line has outgrown the limit, further bytes
  // are ignored and overflowed() is true.
  void append_chunk(std::string_view bytes);

  // The next data payload of the complete lines held, or nothing when no complete line is left.
  // The returned text is valid UTF-8 and stays valid until the next call of either function.
  std::optional<std::string_view> next_payload();

  bool overflowed() const { return overflowed_; }

  // Whether every line skipped so far, and the open last line, keeps a stream alive without an
  // event: a blank line, a comment (": ping"), an event, id or retry field, or a data field
  // without a value. A body of anything else (a web page, a JSON answer, compressed bytes, a
  // "data:" line without the blank) is not. The data lines handed on do not count.
  bool only_keep_alive_lines() const;

  // Bytes held (the incomplete line and complete lines not yet read).
  std::size_t buffered() const { return text_.size() - read_pos_; }

 private:
  void decode(std::string_view bytes);
  void compact();

  std::size_t max_line_bytes_;
  std::string text_;  // decoded text; [read_pos_, end) is not yet consumed
  std::size_t read_pos_ = 0;
  std::size_t scan_pos_ = 0;  // no line feed in [read_pos_, scan_pos_)
  char pending_[4] = {};      // bytes of a multi-byte sequence cut at a chunk end
  std::size_t pending_len_ = 0;
  bool overflowed_ = false;
  bool started_ = false;     // the body's first character has been decoded
  bool other_line_ = false;  // a skipped line that keeps no stream alive
};

}  // namespace pv
