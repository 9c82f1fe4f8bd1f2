// Fuzzes the dispatcher's argument readers and answer encoding with arbitrary page objects.
//
// Input: any bytes. When they parse as JSON, every reader runs on every member and the bridge's own
// commands (which touch only in-memory states) are dispatched with the value as their arguments.
// Checked: nothing throws out of the readers or the dispatcher, every handled call answers exactly
// once, and every rejection text and answer serialises for the page. The raw bytes are also encoded
// as a text answer, which must never make serialisation throw.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/utf8.hpp"
#include "lib/answer.hpp"
#include "lib/args.hpp"
#include "lib/dispatcher.hpp"
#include "lib/states.hpp"

namespace {

pv::App& fuzz_app() {
  static pv::App* app = [] {
    auto dir = std::filesystem::temp_directory_path() / "pimvorra-fuzz-args";
    auto* a = new pv::App(pv::AppConfig{
        .data_dir = dir, .log_dir = dir / "logs", .workers = 1, .blocking_workers = 1});
    a->manage(std::make_shared<pv::ExpandData>());
    a->manage(std::make_shared<pv::CancelState>());
    a->manage(std::make_shared<pv::ToolConsentState>());
    a->manage(std::make_shared<pv::PreviewMode>());
    return a;
  }();
  return *app;
}

void must_serialise(const std::string& text) {
  // Strict mode: throws on invalid UTF-8, which a rejection text must never contain.
  (void)nlohmann::json(text).dump();
}

template <class T>
void check_reason(const pv::Result<T>& r) {
  if (!r) must_serialise(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  // Any bytes a body hands back as text must encode for the page.
  std::string page = pv::dump_for_page(pv::to_answer(bytes));
  must_serialise(pv::utf8::to_valid(bytes));
  (void)page;

  auto value = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  check_reason(pv::read_text(value));
  check_reason(pv::read_optional_text(value));
  check_reason(pv::read_boolean(value));
  check_reason(pv::read_int64(value));
  check_reason(pv::read_float64(value));
  check_reason(pv::read_texts(value));

  pv::App& app = fuzz_app();
  for (bool bytes_payload : {false, true}) {
    pv::Invocation probe{
        .command = "fuzz", .args = value, .bytes_payload = bytes_payload, .respond = {}};
    pv::Args args(app, probe);
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        try {
          (void)args.text(key);
        } catch (const pv::ArgumentRejected& e) {
          must_serialise(e.text());
        }
        try {
          (void)args.optional_text(key);
        } catch (const pv::ArgumentRejected& e) {
          must_serialise(e.text());
        }
        try {
          (void)args.int64(key);
        } catch (const pv::ArgumentRejected& e) {
          must_serialise(e.text());
        }
        try {
          (void)args.texts(key);
        } catch (const pv::ArgumentRejected& e) {
          must_serialise(e.text());
        }
      }
    }
  }

  static const char* const kCommands[] = {"set_expand_data", "get_expand_data", "cancel_prompt",
                                          "respond_tool_consent", "get_log_path"};
  for (const char* command : kCommands) {
    int answers = 0;
    pv::Invocation call;
    call.command = command;
    call.args = value;
    call.respond = [&answers](pv::Result<nlohmann::ordered_json> answer) {
      ++answers;
      if (answer) {
        (void)pv::dump_for_page(*answer);
      } else {
        must_serialise(answer.error());
      }
    };
    if (!pv::invoke_handler(app, std::move(call)) || answers != 1) std::abort();
  }
  return 0;
}
