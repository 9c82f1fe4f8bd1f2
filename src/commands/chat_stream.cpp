/*
 * Joins a provider's stream to the page's chat events. Both stream functions put the callbacks of
 * chat_event_callbacks into a StreamRequest and hand it to the provider layer, which reports text,
 * end and errors through them. The plain path then sends the token counts and reduces the turn to
 * its text, while the agent path returns the whole turn.
 */
#include "commands/chat_stream.hpp"

#include <utility>

#include "commands/chat_events.hpp"

namespace pv {

StreamCallbacks chat_event_callbacks(App& app, std::string_view conversation_id) {
  // Each callback owns a copy of the id, since the view's text may be gone when it is called. The
  // App is held by reference and must outlive the callbacks.
  std::string id(conversation_id);
  StreamCallbacks callbacks;
  callbacks.on_text = [&app, id](std::string_view text) { emit_chat_chunk(app, id, text); };
  callbacks.on_done = [&app, id](std::string_view full) { emit_chat_done(app, id, full); };
  callbacks.on_error = [&app, id](std::string_view error) { emit_chat_error(app, id, error); };
  return callbacks;
}

void emit_turn_usage(App& app, std::string_view conversation_id, const StreamTurn& turn) {
  // One count is enough: 12 and 0 are sent, 0 and 0 are not.
  if (turn.input_tokens != 0 || turn.output_tokens != 0) {
    emit_chat_usage(app, conversation_id, turn.input_tokens, turn.output_tokens);
  }
}

Result<std::string> stream_plain_answer(App& app, HttpClient& http, const ProviderInfo& provider,
                                        std::string_view api_key, std::string_view model,
                                        const std::vector<ChatMessage>& messages,
                                        std::string_view conversation_id,
                                        const std::atomic<bool>& cancel) {
  const StreamRequest request{http,  provider, api_key,
                              model, cancel,   chat_event_callbacks(app, conversation_id)};
  auto turn = stream_answer(request, messages);
  // A failed stream sends no usage; its error text becomes the result.
  if (!turn) return fail(std::move(turn.error()));
  emit_turn_usage(app, conversation_id, *turn);
  // The text is moved out last, after the counts have been read, which spares a copy of a long
  // answer.
  return std::move(turn->text);
}

Result<StreamTurn> stream_agent_turn(App& app, HttpClient& http, const ProviderInfo& provider,
                                     std::string_view api_key, std::string_view model,
                                     const std::vector<nlohmann::json>& messages,
                                     std::string_view conversation_id,
                                     const std::vector<ToolDefinition>& tools,
                                     const std::atomic<bool>& cancel) {
  const StreamRequest request{http,  provider, api_key,
                              model, cancel,   chat_event_callbacks(app, conversation_id)};
  return stream_tool_turn(request, messages, tools);
}

}  // namespace pv
