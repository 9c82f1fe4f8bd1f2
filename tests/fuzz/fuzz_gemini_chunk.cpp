// Arbitrary payloads through the gemini stream reader (see stream_reader_fuzz.hpp).
#include "stream_reader_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return pv::fuzz::run_stream_reader(pv::ProviderKind::Google, data, size);
}
