// Feeds arbitrary bytes, as JSON, to the custom-provider readers: no crash, accepted records
// survive the stored and the reply form, and faults are printable JSON texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/custom_providers.hpp"

namespace {

void check_fault(const std::string& text) {
  if (text.empty()) std::abort();
  (void)nlohmann::json(text).dump();  // throws on invalid UTF-8
}

void check_list(const nlohmann::json& value) {
  auto list = pv::read_custom_provider_list(value);
  if (!list) return check_fault(list.error());
  auto stored = nlohmann::json::array();
  for (const auto& p : *list) stored.push_back(pv::custom_provider_to_value(p));
  auto again = pv::read_custom_provider_list(stored);
  if (!again || *again != *list) std::abort();
  auto reply = pv::read_custom_provider_list(nlohmann::json::parse(pv::to_json(*list).dump()));
  if (!reply || *reply != *list) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  auto one = pv::read_custom_provider(value);
  if (one) {
    auto back = pv::read_custom_provider(pv::custom_provider_to_value(*one));
    if (!back || *back != *one) std::abort();
  } else {
    check_fault(one.error());
  }
  check_list(value);
  if (value.is_object() && value.contains("providers")) check_list(value["providers"]);
  return 0;
}
