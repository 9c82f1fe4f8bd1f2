// Arbitrary response bytes, as a hostile or broken server may send them: the texts made from an
// error body or a model list must be valid UTF-8 (they are logged and sent to the page), cut
// between characters, and free of the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/endpoint_test.hpp"
#include "framework/utf8.hpp"
#include "providers/key_probe.hpp"
#include "providers/response_text.hpp"

namespace {

namespace rt = pv::response_text;

bool valid_utf8(std::string_view s) {
  return pv::utf8::is_valid(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const std::string message = pv::extract_error_message(body);
  if (!valid_utf8(message)) std::abort();

  const std::string text = pv::utf8::to_valid(body);
  if (!valid_utf8(text)) std::abort();
  const std::string_view trimmed = rt::trim_white_space(text);
  if (!valid_utf8(trimmed)) std::abort();
  const std::string_view cut = rt::first_characters(text, 200);
  if (!valid_utf8(cut) || text.compare(0, cut.size(), cut) != 0) std::abort();

  const std::string key = "sk-fuzz-secret";
  if (pv::redact_secret(text + key + text, key).find(key) != std::string::npos) std::abort();

  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("data")) {
    for (const auto& id : pv::collect_model_ids(parsed["data"])) {
      if (!valid_utf8(id)) std::abort();
    }
  }
  return 0;
}
