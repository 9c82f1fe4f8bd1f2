/*
 * Turns a record into one escaped, time-stamped line and passes it to a log file, standard output
 * and a page callback, as configured. Writers share a lock on the one global Logger, while init
 * and shutdown take it exclusively, so sinks and filters are never swapped in the middle of a
 * record. A record goes through the target filter, the escaping, the formatting and then the
 * sinks. The file sink limits its size by starting the file again from nothing.
 */
#include "framework/log.hpp"
#include "framework/private_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "framework/utf8.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace pv::log {
namespace {

// The log file: appended to, and begun anew (deleted, then created) before a record that would
// take a non-empty file past the maximum size. There is only ever the current file.
class SizeLimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SizeLimitedFileSink(std::filesystem::path path, std::uintmax_t max_size)
      : path_(std::move(path)), max_size_(max_size) {
    // A failure here is dropped, since open() then fails too and leaves the sink without a file;
    // records are skipped instead of raising an error.
    if (path_.has_parent_path()) (void)create_private_directories(path_.parent_path());
    open();
  }
  ~SizeLimitedFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  // base_sink calls this and flush_ with its mutex held, so `file_` and `size_` need no lock of
  // their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!file_) return;
    // The raw payload is already the whole line, so the logger's pattern is bypassed and the line
    // break is added below.
    std::string_view line(msg.payload.data(), msg.payload.size());
    // The 1 is the line break. With a limit of 100 and 90 bytes written, a line of 9 still fits
    // and one of 10 starts a new file. A line longer than the limit is written whole into an empty
    // file.
    if (size_ > 0 && size_ + line.size() + 1 > max_size_) {
      std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      open();
      if (!file_) return;
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    size_ += line.size() + 1;
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  void open() {
    // "a" keeps the records of earlier runs; "e" closes the descriptor in programs started through
    // exec.
    file_ = std::fopen(path_.c_str(), "ae");
    if (!file_) return;
    struct stat st {};
    // Counts what the file already holds, so the limit spans restarts.
    size_ = ::fstat(fileno(file_), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  }

  std::filesystem::path path_;
  std::uintmax_t max_size_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

struct Logger {
  std::shared_mutex mutex;
  std::shared_ptr<spdlog::logger> lines;  // file and standard output, preformatted lines
  Config config;
};

Logger& logger() {
  // Built on first use, so it exists even for a record written during static initialisation.
  static Logger instance;
  return instance;
}

// Errors pass whatever their target. The prefix is compared as plain text, so "a::b" also covers
// "a::bc", and an empty prefix would cover all targets.
bool passes(const Config& config, Level level, std::string_view target) {
  if (level == Level::Error) return true;
  for (const auto& prefix : config.error_only_prefixes) {
    if (target.substr(0, prefix.size()) == prefix) return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form is needed because several threads may format at once under the shared lock.
  localtime_r(&now, &local);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     level_name(level), target, message);
}

std::string printable(std::string_view text) {
  auto plain = [](unsigned char byte) { return byte >= 0x20 && byte < 0x7f; };
  if (std::all_of(text.begin(), text.end(), [&](char c) { return plain(c); })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (plain(byte)) {
      out += text[at++];
      continue;
    }
    if (byte < 0x80) {
      switch (byte) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += fmt::format("\\x{:02x}", byte);
      }
      ++at;
      continue;
    }
    const utf8::Decoded decoded = utf8::decode_at(text, at);
    if (!decoded.valid) {
      // Each byte of the malformed stretch is shown, so the log keeps what was received.
      for (std::size_t i = 0; i < decoded.length; ++i) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at + i]));
      }
    } else if (decoded.cp <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(decoded.cp));
    } else {
      out.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  return out;
}

void init(Config config) {
  // The sinks are built before the lock is taken, so opening the file does not hold up writers.
  std::vector<spdlog::sink_ptr> sinks;
  if (!config.file.empty()) {
    sinks.push_back(std::make_shared<SizeLimitedFileSink>(config.file, config.max_file_size));
  }
  if (config.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto lines = std::make_shared<spdlog::logger>("pimvorra", sinks.begin(), sinks.end());
  lines->set_pattern("%v");
  lines->set_level(spdlog::level::trace);
  // Flushes after each record, so the last lines before a crash have left the program's buffers.
  lines->flush_on(spdlog::level::trace);
  auto& l = logger();
  std::unique_lock lock(l.mutex);
  l.lines = std::move(lines);
  l.config = std::move(config);
}

void shutdown() {
  auto& l = logger();
  std::unique_lock lock(l.mutex);
  if (l.lines) l.lines->flush();
  l.lines.reset();
  // Also drops the page sink; without it write() would go on calling the callback.
  l.config = Config{};
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& l = logger();
  std::shared_lock lock(l.mutex);
  if (!l.lines && !l.config.page_sink) return;
  if (!passes(l.config, level, target)) return;
  const std::string clean = printable(message);
  auto line = format_line(level, target, clean);
  // The "{}" keeps braces in the line from being read as a format. The level is a fixed one, as
  // the real level is already in the text.
  if (l.lines) l.lines->log(spdlog::level::info, "{}", line);
  // Gets the escaped message without the time prefix. It runs under the shared lock, so it must
  // not call write, init or shutdown.
  if (l.config.page_sink) l.config.page_sink(level, target, clean);
}

}  // namespace pv::log
