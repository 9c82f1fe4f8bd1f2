#pragma once
// The logging facility: records with a level and a target (a module path under "pimvorra_lib"),
// written as "[date][time][LEVEL][target] message" in local time to each configured sink.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pv::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Config {
  std::filesystem::path file;  // empty: no file sink
  bool to_stdout = false;
  std::uintmax_t max_file_size = 5'000'000;
  // Receives every record (level, target, formatted line) for the pages; empty: none.
  std::function<void(Level, std::string_view target, std::string_view message)> page_sink;
  // Records whose target starts with one of these pass at error level only (the window-system
  // layer is chatty below that).
  std::vector<std::string> error_only_prefixes;
};

// Replaces the sinks. Before the first call records go nowhere.
void init(Config config);
// Removes every sink (tests).
void shutdown();

void write(Level level, std::string_view target, std::string_view message);

// Formats a record line the way every sink writes it, with the given local time.
std::string format_line(Level level, std::string_view target, std::string_view message);

// `text` as it may stand inside one record: control characters (C0, DEL, C1) become escapes
// ("\n", "\r", "\t", "\x1b", "\u009b") and bytes that are not UTF-8 "\xHH". Messages carry text
// from outside (a provider's error body, a page's console), which must neither end a record and
// write a forged one behind it nor drive the terminal that shows the log. `write` applies it to
// every message.
std::string printable(std::string_view text);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace pv::log
