// Feeds arbitrary bytes, as JSON, to the settings record reader: it must never crash, a record it
// accepts must survive both written forms unchanged, and a fault must be a printable JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/settings.hpp"

namespace {

void check(const nlohmann::json& value) {
  auto read = pv::read_app_settings(value);
  if (!read) {
    if (read.error().empty()) std::abort();
    (void)nlohmann::json(read.error()).dump();  // throws on invalid UTF-8
    return;
  }
  auto stored = pv::read_app_settings(pv::app_settings_to_value(*read));
  if (!stored || *stored != *read) std::abort();
  auto text = pv::write_app_settings_json(*read);
  auto reply = pv::read_app_settings(nlohmann::json::parse(text));
  if (!reply || *reply != *read) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  check(value);
  // A whole settings file: its record too.
  if (value.is_object() && value.contains("app_settings")) check(value["app_settings"]);
  return 0;
}
