/*
 * Runs one model request through the protocol family its provider belongs to, and holds a turn's
 * tool calls to fixed bounds. A plain answer and a tool turn differ only in which request builder
 * they use and in the flag given to the reader. Both then meet in one run, where the transport
 * pushes payloads into a fresh reader and the finished turn is taken out of it. The budget keeps a
 * running total and a refusal flag, so one object serves one turn.
 */
#include "providers/provider_family.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "framework/log.hpp"

namespace pv {

// Each family's file defines its row.
extern const ProviderFamily kOpenAiFamily;
extern const ProviderFamily kAnthropicFamily;
extern const ProviderFamily kGoogleFamily;

namespace {

// One row per family, in the order of ProviderKind.
const std::array<const ProviderFamily*, kProviderKindCount> kFamilies{
    &kOpenAiFamily,
    &kAnthropicFamily,
    &kGoogleFamily,
};

// The run every family's request shares: the transport feeds the family's reader, and a turn
// that asks for no tools is the end of the answer.
Result<StreamTurn> run_turn(const StreamRequest& request, StreamCall call, bool with_tools) {
  // The call keeps pointers into the request, so the request's client and cancel flag must outlive
  // the run.
  call.http = &request.http;
  call.cancel = &request.cancel;
  call.on_error = request.callbacks.on_error;
  auto reader =
      provider_family(request.provider.kind).make_reader(with_tools, request.callbacks.on_text);
  auto done = run_stream(call, [&](std::string_view p) { return reader->handle_payload(p); });
  // A failed run leaves here, so on_done is not called even if on_text has already delivered
  // pieces.
  if (!done) return fail(std::move(done.error()));
  StreamTurn turn = reader->finish_turn();
  // Calling an empty std::function throws, hence the test of on_done first.
  if (!turn.wants_tools() && request.callbacks.on_done) request.callbacks.on_done(turn.text);
  return turn;
}

}  // namespace

bool ToolCallBudget::may_take(std::size_t taken) {
  // With 127 calls taken the 128th still passes; with 128 taken the next is refused.
  if (taken < kMaxToolCallsPerTurn) return true;
  if (!refused_) {
    refused_ = true;
    log::warn(log_target_,
              "{}The model asked for more than {} tool calls in one turn; the calls "
              "after the first {} are ignored",
              log_prefix_, kMaxToolCallsPerTurn, kMaxToolCallsPerTurn);
  }
  return false;
}

std::optional<std::string> ToolCallBudget::add_arguments(std::size_t held, std::size_t bytes) {
  // Clamping `held` keeps the unsigned subtraction from wrapping. A call holding 1 MiB less 10
  // bytes may take 10 more, but not 11.
  if (bytes > kMaxToolArgumentBytes - std::min(held, kMaxToolArgumentBytes)) {
    return fmt::format("Stream error: the arguments of a tool call are longer than {} MiB",
                       kMaxToolArgumentBytes >> 20);
  }
  // `total_` grows only after this test, so it stays within the bound and the subtraction cannot
  // wrap.
  if (bytes > kMaxTurnArgumentBytes - total_) {
    return fmt::format(
        "Stream error: the tool calls of one turn carry more than {} MiB of "
        "arguments",
        kMaxTurnArgumentBytes >> 20);
  }
  total_ += bytes;
  return std::nullopt;
}

std::optional<std::string> ToolCallBudget::check_names(std::string_view id, std::string_view name) {
  // The name is tested first, so it is the one reported when both are too long; exactly 256 bytes
  // still passes.
  const char* what = name.size() > kMaxToolNameBytes ? "name"
                     : id.size() > kMaxToolNameBytes ? "id"
                                                     : nullptr;
  if (what == nullptr) return std::nullopt;
  return fmt::format("Stream error: the {} of a tool call is longer than {} bytes", what,
                     kMaxToolNameBytes);
}

const ProviderFamily& provider_family(ProviderKind kind) {
  // `at` throws std::out_of_range for a kind outside the table instead of reading past it.
  return *kFamilies.at(static_cast<std::size_t>(kind));
}

Result<StreamTurn> stream_answer(const StreamRequest& request,
                                 const std::vector<ChatMessage>& messages) {
  const ProviderFamily& family = provider_family(request.provider.kind);
  return run_turn(request, family.plain_request(request, messages), false);
}

Result<StreamTurn> stream_tool_turn(const StreamRequest& request,
                                    const std::vector<nlohmann::json>& messages,
                                    const std::vector<ToolDefinition>& tools) {
  const ProviderFamily& family = provider_family(request.provider.kind);
  return run_turn(request, family.tools_request(request, messages, tools), true);
}

}  // namespace pv
