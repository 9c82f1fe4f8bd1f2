#pragma once
// The command channel between the pages and the native side. A page posts {id, cmd|op, args} to
// the "pimvorra" script message handler; answers and events go back through one ordered queue that
// the main loop drains into each page, so an event emitted before a command answers reaches the
// page first, whatever thread emitted it. A large batch goes to the page as several scripts, one
// per pass of the main loop (framework/page_delivery.hpp), so other work runs between them.
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/page_message.hpp"
#include "framework/result.hpp"

namespace pv::gtk {

// The script placed into every page before its own scripts, and the one that names the window.
std::string_view channel_script();
std::string window_label_script(std::string_view label);

class PageChannel final : public EventSink {
 public:
  // Receives a program command or a framework operation from the page of `label`.
  struct Request {
    std::string label;
    std::uint64_t id = 0;
    bool operation = false;  // a framework operation ("plugin:...") rather than a program command
    std::string name;
    nlohmann::json args;
    bool args_are_object = true;
  };
  using RequestHandler = std::function<void(Request)>;

  PageChannel();
  ~PageChannel() override;

  // Makes `view` a page of the channel under `label` and registers the message handler on its
  // content manager. Requests from a page that is not of the program's own origin are dropped.
  void attach(const std::string& label, WebKitWebView* view, WebKitUserContentManager* content);
  void set_request_handler(RequestHandler handler) { handler_ = std::move(handler); }

  // Every page.
  void emit(std::string_view event, nlohmann::ordered_json payload) override;
  // The page of one window; nothing when there is none.
  void emit_to(std::string_view label, std::string_view event, nlohmann::ordered_json payload);
  // The answer to request `id` of the page of `label`. Any thread.
  void answer(const std::string& label, std::uint64_t id, Result<nlohmann::ordered_json> result);

  // Whether `uri` is a document of the program's own origin.
  static bool own_origin(const char* uri);

 private:
  struct Delivery {
    std::string label;                // empty: every page
    std::vector<std::string> pieces;  // the JSON text, escaped for a string literal
    bool chunk = false;               // a "chat:chunk" event, which later chunks may join
    std::string conversation;         // the chunk's conversation
  };
  struct Script {
    std::string label;
    std::string text;
  };
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  // A message the JSON reader refused: logged, and answered with an error when its id is known.
  void refuse(const std::string& label, const PageMessageHead& head, const std::string& reason);
  // Queues the JSON text; it is cut and escaped here, on the thread that made it.
  void push(std::string label, const std::string& json);
  // Queues an event; a "chat:chunk" joins the chunk of its conversation queued right before it.
  void push_event(std::string label, std::string_view event, nlohmann::ordered_json payload);
  // Queues `delivery` and sees that a drain will come: at once on the main loop's next pass, or
  // for a chunk, once a short window has passed since the last script was handed over, so the
  // chunks of that time go as one.
  void enqueue(Delivery delivery);
  static gboolean drain(gpointer self);
  static gboolean drain_later(gpointer self);
  // A drain that was coming by `flag` (scheduled_ or later_scheduled_).
  void drain_for(bool PageChannel::*flag);
  static gboolean trim(gpointer self);
  // Takes the queued deliveries into scripts when `take_queue`, and hands the next script over.
  void drain_now(bool take_queue);
  static gboolean hand_next(gpointer self);

  std::map<std::string, WebKitWebView*> views_;
  std::map<WebKitUserContentManager*, std::string> labels_;
  RequestHandler handler_;
  std::mutex mutex_;
  std::deque<Delivery> queue_;
  bool scheduled_ = false;        // a drain on the main loop's next pass is coming
  bool later_scheduled_ = false;  // a drain at the end of the chunks' window is coming
  std::chrono::steady_clock::time_point last_handed_;  // the last script handed over
  std::deque<Script> scripts_;  // main loop only: scripts of drained batches not yet handed over
  bool handing_ = false;        // main loop only: the next script's hand-over is coming
  std::size_t handed_ = 0;      // main loop only: script bytes handed over since the last trim
  guint trim_source_ = 0;       // main loop only: the pending trim
};

}  // namespace pv::gtk
