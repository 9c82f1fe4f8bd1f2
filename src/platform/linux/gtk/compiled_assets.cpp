/*
 * Looks up a page file by its key and decompresses its Brotli stream into a new string on every
 * call, behind one shared table object that holds no state.
 */
#include "platform/linux/gtk/compiled_assets.hpp"

#include <brotli/decode.h>

#include <string>

namespace pv::assets {
namespace {

class CompiledTable final : public AssetTable {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    const Entry* entry = find(key);
    if (entry == nullptr) return std::nullopt;
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::size_t available_in = entry->size;
    const std::uint8_t* next_in = entry->data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[1 << 16];
    // The whole input is offered at once, so only a full buffer leads to another pass; a truncated
    // stream ends the loop asking for more input, and its partial output is dropped below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::size_t available_out = sizeof buffer;
      std::uint8_t* next_out = buffer;
      result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
};

}  // namespace

const AssetTable& compiled_table() {
  // Built once on the first call, even when threads race to it.
  static const CompiledTable table;
  return table;
}

}  // namespace pv::assets
