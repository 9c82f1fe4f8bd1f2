#include "platform/linux/gtk/page_channel.hpp"

#include <malloc.h>

#include <cstring>

#include <fmt/format.h>

#include "framework/json_parse.hpp"
#include "framework/log.hpp"
#include "framework/page_delivery.hpp"
#include "framework/page_message.hpp"
#include "lib/page_assets.hpp"

namespace pv::gtk {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib::page";

// After a page has been handed at least this much since the last trim (the history's list, the
// usage reports), the channel trims once no large batch has gone for kTrimDelayMs.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;
constexpr guint kTrimDelayMs = 5000;

// Chunks that come within this time after a script was handed over wait for its end and go as
// one delivery. A service that sends one character an event (100,000 of them in a few seconds)
// had cost the page an event, a store update and a render for each; the page hung for seconds.
constexpr std::chrono::milliseconds kChunkWindow{16};

// glibc keeps what a thread frees in that thread's arena for its next allocations and gives an
// arena back only from its top. A large answer is built on whichever worker ran the command (rows,
// the JSON tree, its text and pieces), so after the usage and history pages had been opened a few
// times each worker's arena held a peak of about 20 MiB, nearly all of it free: 360 MiB taken
// from the system with 15 MiB in use. malloc_trim returns the free pages of every arena.
void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

PageChannel::PageChannel() = default;

PageChannel::~PageChannel() {
  if (trim_source_ != 0) g_source_remove(trim_source_);
  for (auto& [label, view] : views_) g_object_unref(view);
}

bool PageChannel::own_origin(const char* uri) {
  if (uri == nullptr) return false;
  std::string prefix = std::string(kPageOrigin) + "/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

void PageChannel::attach(const std::string& label, WebKitWebView* view,
                         WebKitUserContentManager* content) {
  views_[label] = WEBKIT_WEB_VIEW(g_object_ref(view));
  labels_[content] = label;
  WebKitUserScript* label_script = webkit_user_script_new(
      window_label_script(label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, label_script);
  webkit_user_script_unref(label_script);
  WebKitUserScript* script = webkit_user_script_new(
      std::string(channel_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::pimvorra", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "pimvorra");
}

void PageChannel::on_message(WebKitUserContentManager* content, WebKitJavascriptResult* result,
                             gpointer data) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  auto* self = static_cast<PageChannel*>(data);
  auto found = self->labels_.find(content);
  if (found == self->labels_.end()) return;
  const std::string& label = found->second;
  WebKitWebView* view = self->views_[label];
  // Only the program's own page may talk to the native side; navigation elsewhere is refused,
  // so a page of another origin here would be a fault worth noting.
  if (!own_origin(webkit_web_view_get_uri(view))) {
    log::warn(kTarget, "Dropped a message from a page outside the program's origin in window {}",
              label);
    return;
  }
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  nlohmann::json message;
  std::string refused;
  try {
    message = parse_json_or_throw(text);
  } catch (const nlohmann::json::out_of_range&) {
    refused = fmt::format("nesting deeper than {} levels", kMaxJsonNesting);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the place: the reader's own text quotes what it had read, which may be a key.
    refused = fmt::format("invalid JSON at byte {}", e.byte);
  }
  if (!refused.empty()) {
    self->refuse(label, read_page_message_head(text), refused);
    g_free(text);
    return;
  }
  g_free(text);
  if (!message.is_object()) return;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned()) return;
  Request request;
  request.label = label;
  request.id = id->get<std::uint64_t>();
  if (auto cmd = message.find("cmd"); cmd != message.end() && cmd->is_string()) {
    request.name = cmd->get<std::string>();
  } else if (auto op = message.find("op"); op != message.end() && op->is_string()) {
    request.name = op->get<std::string>();
    request.operation = true;
  } else {
    return;
  }
  if (auto args = message.find("args"); args != message.end()) {
    request.args_are_object = args->is_object();
    request.args = std::move(*args);
  } else {
    request.args = nlohmann::json::object();
  }
  if (self->handler_) self->handler_(std::move(request));
}

void PageChannel::refuse(const std::string& label, const PageMessageHead& head,
                         const std::string& reason) {
  const std::string name = head.name.empty() ? "a command" : "`" + head.name + "`";
  log::warn(kTarget, "Refused a message to {} from window {}: {}", name, label, reason);
  // Without its id the call cannot be answered; the page's promise then stays unsettled.
  if (head.id)
    answer(label, *head.id,
           fail(fmt::format("The message to {} could not be read: {}", name, reason)));
}

void PageChannel::emit(std::string_view event, nlohmann::ordered_json payload) {
  push_event("", event, std::move(payload));
}

void PageChannel::emit_to(std::string_view label, std::string_view event,
                          nlohmann::ordered_json payload) {
  push_event(std::string(label), event, std::move(payload));
}

void PageChannel::push_event(std::string label, std::string_view event,
                             nlohmann::ordered_json payload) {
  const nlohmann::ordered_json* conversation = nullptr;
  const nlohmann::ordered_json* content = nullptr;
  if (event == "chat:chunk" && payload.is_object() && payload.size() == 2) {
    auto it = payload.begin();
    if (it.key() == "conversation_id" && it->is_string()) conversation = &*it;
    ++it;
    if (it.key() == "content" && it->is_string()) content = &*it;
  }
  if (conversation == nullptr || content == nullptr) {
    nlohmann::ordered_json message = {
        {"t", "e"}, {"event", event}, {"payload", std::move(payload)}};
    push(std::move(label), message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  const auto& id = conversation->get_ref<const std::string&>();
  // Escaped here, on the thread that made the chunk: under the queue's lock it is only appended.
  auto added = content_pieces(content->get_ref<const std::string&>(), kDeliveryScriptBytes);
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() && queue_.back().chunk && queue_.back().label == label &&
        queue_.back().conversation == id) {
      // Nothing queued after it, so the join reorders nothing; a drain is already coming.
      join_content_pieces(queue_.back().pieces, std::move(added), kDeliveryScriptBytes);
      return;
    }
  }
  Delivery delivery{std::move(label), chunk_event_pieces(id, "", kDeliveryScriptBytes), true, id};
  join_content_pieces(delivery.pieces, std::move(added), kDeliveryScriptBytes);
  enqueue(std::move(delivery));
}

void PageChannel::answer(const std::string& label, std::uint64_t id,
                         Result<nlohmann::ordered_json> result) {
  // The answer's tree is gone before its text is queued, so the trim after its delivery finds its
  // memory free.
  std::string text = answer_message(id, std::move(result));
  push(label, text);
}

void PageChannel::push(std::string label, const std::string& json) {
  enqueue(Delivery{std::move(label), escaped_pieces(json, kDeliveryScriptBytes)});
}

void PageChannel::enqueue(Delivery delivery) {
  const bool chunk = delivery.chunk;
  guint later_ms = 0;
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(delivery));
    if (!scheduled_) {
      // A chunk right after a script waits out the window (the chunks behind it join it); a
      // chunk after a quiet spell, and every other delivery, goes on the next pass.
      const auto since = std::chrono::steady_clock::now() - last_handed_;
      if (chunk && since < kChunkWindow) {
        if (!later_scheduled_) {
          later_scheduled_ = true;
          later_ms = static_cast<guint>(
              std::chrono::ceil<std::chrono::milliseconds>(kChunkWindow - since).count());
        }
      } else {
        scheduled_ = true;
        now = true;
      }
    }
  }
  // The drain runs on the main loop whichever thread pushed; it keeps the queue's order.
  if (now) g_idle_add_full(G_PRIORITY_DEFAULT, drain, this, nullptr);
  if (later_ms > 0) g_timeout_add_full(G_PRIORITY_DEFAULT, later_ms, drain_later, this, nullptr);
}

gboolean PageChannel::drain(gpointer self) {
  static_cast<PageChannel*>(self)->drain_for(&PageChannel::scheduled_);
  return G_SOURCE_REMOVE;
}

gboolean PageChannel::drain_later(gpointer self) {
  static_cast<PageChannel*>(self)->drain_for(&PageChannel::later_scheduled_);
  return G_SOURCE_REMOVE;
}

void PageChannel::drain_for(bool PageChannel::*flag) {
  {
    std::lock_guard lock(mutex_);
    this->*flag = false;
  }
  drain_now(true);
}

gboolean PageChannel::hand_next(gpointer self) {
  auto* channel = static_cast<PageChannel*>(self);
  channel->handing_ = false;
  channel->drain_now(false);
  return G_SOURCE_REMOVE;
}

gboolean PageChannel::trim(gpointer data) {
  auto* self = static_cast<PageChannel*>(data);
  self->trim_source_ = 0;
  self->handed_ = 0;
  release_free_memory();
  return G_SOURCE_REMOVE;
}

void PageChannel::drain_now(bool take_queue) {
  std::deque<Delivery> batch;
  if (take_queue) {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  // One batch per page with its deliveries in queue order, behind the scripts still waiting. The
  // batch goes as the text of a string for the page's JSON.parse: a script that spells a large
  // answer out as literals (the history's 10,000 rows) takes the engine far longer to compile
  // than the same text takes to parse as JSON.
  for (const auto& [label, view] : views_) {
    std::vector<const std::vector<std::string>*> mine;
    for (const auto& delivery : batch) {
      if (delivery.label.empty() || delivery.label == label) mine.push_back(&delivery.pieces);
    }
    if (mine.empty()) continue;
    for (auto& text : delivery_scripts(mine, "window.__PIMVORRA__", kDeliveryScriptBytes)) {
      scripts_.push_back({label, std::move(text)});
    }
  }
  // One script per pass: a long batch leaves the main loop free for other work between its
  // parts. Anything pushed meanwhile queues behind them, so the order holds.
  if (scripts_.empty()) return;
  Script next = std::move(scripts_.front());
  scripts_.pop_front();
  webkit_web_view_evaluate_javascript(views_[next.label], next.text.c_str(),
                                      static_cast<gssize>(next.text.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  handed_ += next.text.size();
  {
    std::lock_guard lock(mutex_);
    last_handed_ = std::chrono::steady_clock::now();
  }
  if (scripts_.empty()) {
    // The trim walks every arena and the next answer built in the memory it returned pays the page
    // faults: it waits until no large answer has gone for a while (the user has stopped moving
    // between the pages), so that it delays no answer.
    if (handed_ >= kTrimAfterBytes) {
      if (trim_source_ != 0) g_source_remove(trim_source_);
      trim_source_ = g_timeout_add_full(G_PRIORITY_LOW, kTrimDelayMs, trim, this, nullptr);
    }
    return;
  }
  // The rest go on the next passes; the queue is taken only when its own drain comes, so chunks
  // still join while a batch's scripts are handed over (each batch goes to both pages).
  if (!handing_) {
    handing_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, hand_next, this, nullptr);
  }
}

}  // namespace pv::gtk
