// The one table of the page's commands.
//
// HOW TO ADD A COMMAND: add one row to `kCommands` below, in its area:
//
//   {"command_name", Mode::sync, [](const Args& a) -> Answer {
//      auto app_settings = a.record("settings", read_app_settings);  // arguments in table order
//      return encode(save_settings(a.app(), app_settings));          // Result<T> -> answer
//    }},
//
// * Read the arguments into locals, one statement each, in the order the command lists them: the
//   first one that fails rejects the call and later ones are never looked at. (Do not read them
//   inside one function call's argument list: C++ leaves that order unspecified.)
// * Page keys are camelCase (`conversationId`); records are read with their own readers, whose
//   error text becomes the reason: a.record("provider", read_custom_provider).
// * Injected values: a.app(); a.state<DbState>() (key "state"),
//   a.state<CancelState>("cancelState"), a.state<HttpClient>("http") give a std::shared_ptr that
//   the body borrows for the call.
// * encode() turns the body's Result<T> into the answer: void -> null, bool, text, optional text,
//   vector -> array, records through to_json(nlohmann::ordered_json&, const T&). Errors pass
//   through unchanged: the bridge adds no prefix and logs nothing.
// * A command that changes a key-value store returns the body's Result<StoreChange> itself
//   (`-> Result<StoreChange>`): the change is made at once, on the event loop, and the answer
//   (null) waits for the store's delayed write of it; a write the file system refuses becomes the
//   rejection "Store error: {}" (the store has then taken the change back). So the page is never
//   told "saved" for a change a full disk dropped, and quick changes (a prompt typed key by key)
//   still share one write.
// * Mode::async for the four commands that wait on the network, for the three range reports of
//   token usage, which scan the whole table, and for the conversation list, whose 10,000 rows
//   take tens of milliseconds to read and encode: the whole invocation moves into a runtime task
//   and the row runs there (arguments included). These reads go through connections of their own
//   (report_db), so they never hold the lock of the event loop's database commands. The usage row
//   the page saves after each answer is async too: like the prompt's own rows it is written
//   through the tasks' connection (task_db), which may wait out another process's lock.
// * A body that waits for the desktop without holding the event loop (`change_hotkey`, whose
//   desktop may answer over its bus in its own time) takes `(const Args&, Respond answer)`: it
//   reads its arguments, then calls `answer` exactly once, now or later, on the event loop.
// The row's name is the command's whole registration: all_command_names() lists the rows, and
// test_lib checks that no name appears twice.
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "commands/api_keys.hpp"
#include "commands/chat.hpp"
#include "commands/custom_providers.hpp"
#include "commands/database.hpp"
#include "commands/endpoint_test.hpp"
#include "commands/history.hpp"
#include "commands/key_test.hpp"
#include "commands/settings.hpp"
#include "commands/usage.hpp"
#include "lib/answer.hpp"
#include "lib/app_windows.hpp"
#include "lib/args.hpp"
#include "lib/bridge_commands.hpp"
#include "lib/hotkey_commands.hpp"
#include "lib/states.hpp"
#include "lib/window_commands.hpp"
#include "providers/http_client.hpp"

namespace pv {
namespace {

enum class Mode { sync, async };

// The optional bounds of the usage reports (`fromDate`, `toDate`; absent or null is none).
DateRange read_date_range(const Args& a) {
  DateRange range;
  range.from_date = a.optional_text("fromDate");
  range.to_date = a.optional_text("toDate");
  return range;
}

// The connection of the runtime's writing tasks; the main one where none was registered.
std::shared_ptr<DbState> task_db(const Args& a) {
  if (auto tasks = a.app().state<TaskDbState>()) return tasks;
  return a.state<DbState>();
}

// A connection of the reports' own; the main one where none was registered.
std::shared_ptr<DbState> report_db(const Args& a) {
  if (auto reports = a.app().state<ReportDbState>()) return reports->next();
  return a.state<DbState>();
}

using PlainBody = Answer (*)(const Args&);
using ChangeBody = Result<StoreChange> (*)(const Args&);
// A body that answers later, on the event loop, without holding it meanwhile (the desktop's answer
// to a hotkey change): it reads its arguments, then calls `answer` exactly once.
using Respond = std::function<void(Answer)>;
using LaterBody = void (*)(const Args&, Respond answer);

struct Row {
  std::string_view name;
  Mode mode;
  std::variant<PlainBody, ChangeBody, LaterBody> run;
};

// clang-format off
const Row kCommands[] = {
    // ---- API keys ----
    {"get_api_key", Mode::sync, [](const Args& a) -> Answer {
       auto provider = a.text("provider");
       return encode(get_api_key(a.app(), provider));
     }},
    {"has_api_key", Mode::sync, [](const Args& a) -> Answer {
       auto provider = a.text("provider");
       return encode(has_api_key(a.app(), provider));
     }},
    {"save_api_key", Mode::sync, [](const Args& a) -> Result<StoreChange> {
       auto provider = a.text("provider");
       auto key = a.text("key");
       return save_api_key(a.app(), provider, key);
     }},
    {"delete_api_key", Mode::sync, [](const Args& a) -> Result<StoreChange> {
       auto provider = a.text("provider");
       return delete_api_key(a.app(), provider);
     }},
    {"test_api_key", Mode::async, [](const Args& a) -> Answer {
       auto provider = a.text("provider");
       auto key = a.text("key");
       return encode(test_api_key(a.app(), provider, key));
     }},

    // ---- settings ----
    {"get_settings", Mode::sync, [](const Args& a) -> Answer {
       return encode(get_settings(a.app()));
     }},
    {"save_settings", Mode::sync, [](const Args& a) -> Result<StoreChange> {
       auto settings = a.record("settings", read_app_settings);
       return save_settings(a.app(), settings);
     }},

    // ---- chat ----
    {"send_prompt", Mode::async, [](const Args& a) -> Answer {
       auto db = task_db(a);
       auto http = a.state<HttpClient>("http");
       auto cancel = a.state<CancelState>("cancelState");
       auto provider = a.text("provider");
       auto model = a.text("model");
       auto messages = a.record("messages", chat_messages_from_json);
       auto conversation_id = a.text("conversationId");
       return encode(send_prompt(a.app(), *db, *http, *cancel, provider, model, messages,
                                 conversation_id));
     }},
    {"cancel_prompt", Mode::sync, [](const Args& a) -> Answer {
       auto cancel = a.state<CancelState>("cancelState");
       auto conversation_id = a.text("conversationId");
       return encode(cancel_prompt(*cancel, conversation_id));
     }},
    {"respond_tool_consent", Mode::sync, [](const Args& a) -> Answer {
       auto consent = a.state<ToolConsentState>();
       auto approved = a.boolean("approved");
       auto request_id = a.int64("requestId");
       return encode(respond_tool_consent(*consent, request_id, approved));
     }},

    // ---- history ----
    {"get_conversations", Mode::async, [](const Args& a) -> Answer {
       auto db = report_db(a);
       return encode(get_conversations(*db));
     }},
    {"get_messages", Mode::sync, [](const Args& a) -> Answer {
       auto db = a.state<DbState>();
       auto conversation_id = a.text("conversationId");
       return encode(get_messages(*db, conversation_id));
     }},
    {"rename_conversation", Mode::sync, [](const Args& a) -> Answer {
       auto db = a.state<DbState>();
       auto conversation_id = a.text("conversationId");
       auto title = a.text("title");
       return encode(rename_conversation(*db, conversation_id, title));
     }},
    {"delete_conversation", Mode::sync, [](const Args& a) -> Answer {
       auto db = a.state<DbState>();
       auto conversation_id = a.text("conversationId");
       auto deleted = delete_conversation(*db, conversation_id);
       if (deleted) emit_conversations_deleted(a.app(), {conversation_id}, false);
       return encode(deleted);
     }},
    {"delete_conversations_batch", Mode::sync, [](const Args& a) -> Answer {
       auto db = a.state<DbState>();
       auto conversation_ids = a.texts("conversationIds");
       auto deleted = delete_conversations_batch(*db, conversation_ids);
       if (deleted && !conversation_ids.empty())
         emit_conversations_deleted(a.app(), conversation_ids, false);
       return encode(deleted);
     }},
    {"clear_all_conversations", Mode::sync, [](const Args& a) -> Answer {
       auto db = a.state<DbState>();
       auto deleted = clear_all_conversations(*db);
       if (deleted) emit_conversations_deleted(a.app(), {}, true);
       return encode(deleted);
     }},

    // ---- token usage ----
    {"save_token_usage", Mode::async, [](const Args& a) -> Answer {
       auto db = task_db(a);
       auto conversation_id = a.text("conversationId");
       auto provider = a.text("provider");
       auto model = a.text("model");
       auto input_tokens = a.int64("inputTokens");
       auto output_tokens = a.int64("outputTokens");
       return encode(save_token_usage(*db, conversation_id, provider, model, input_tokens, output_tokens));
     }},
    {"get_usage_summary", Mode::async, [](const Args& a) -> Answer {
       auto db = report_db(a);
       auto range = read_date_range(a);
       return encode(get_usage_summary(*db, range));
     }},
    {"get_usage_by_provider", Mode::async, [](const Args& a) -> Answer {
       auto db = report_db(a);
       auto range = read_date_range(a);
       return encode(get_usage_by_provider(*db, range));
     }},
    {"get_usage_per_conversation", Mode::async, [](const Args& a) -> Answer {
       auto db = report_db(a);
       auto range = read_date_range(a);
       return encode(get_usage_per_conversation(*db, range));
     }},
    {"get_usage_by_conversation", Mode::sync, [](const Args& a) -> Answer {
       auto db = a.state<DbState>();
       auto conversation_id = a.text("conversationId");
       return encode(get_usage_by_conversation(*db, conversation_id));
     }},
    {"clear_all_token_usage", Mode::sync, [](const Args& a) -> Answer {
       auto db = a.state<DbState>();
       return encode(clear_all_token_usage(*db));
     }},

    // ---- custom providers ----
    {"list_custom_providers", Mode::sync, [](const Args& a) -> Answer {
       return encode(list_custom_providers(a.app()));
     }},
    {"add_custom_provider", Mode::sync, [](const Args& a) -> Result<StoreChange> {
       auto provider = a.record("provider", read_custom_provider);
       return add_custom_provider(a.app(), provider);
     }},
    {"update_custom_provider", Mode::sync, [](const Args& a) -> Result<StoreChange> {
       auto provider = a.record("provider", read_custom_provider);
       return update_custom_provider(a.app(), provider);
     }},
    {"delete_custom_provider", Mode::sync, [](const Args& a) -> Result<StoreChange> {
       auto id = a.text("id");
       return delete_custom_provider(a.app(), id);
     }},

    {"test_custom_provider", Mode::async, [](const Args& a) -> Answer {
       auto base_url = a.text("baseUrl");
       return encode(test_custom_provider(a.app(), base_url));
     }},
    {"fetch_provider_models", Mode::async, [](const Args& a) -> Answer {
       auto provider_id = a.text("providerId");
       return encode(fetch_provider_models(a.app(), provider_id));
     }},

    // ---- hotkey and windows ----
    {"change_hotkey", Mode::sync, [](const Args& a, Respond answer) {
       auto new_hotkey = a.text("newHotkey");
       change_hotkey(a.app(), new_hotkey, [answer = std::move(answer)](const Result<void>& changed) {
         answer(encode(changed));
       });
     }},
    {"get_hotkey_status", Mode::sync, [](const Args& a) -> Answer {
       return encode(Result<HotkeyStatus>{hotkey_status(a.app())});
     }},
    {"set_app_effect", Mode::sync, [](const Args& a) -> Answer {
       auto theme = a.text("theme");
       return encode(set_app_effect(a.app(), theme));
     }},
    {"set_overlay_effect", Mode::sync, [](const Args& a) -> Answer {
       auto theme = a.text("theme");
       return encode(set_overlay_effect(a.app(), theme));
     }},
    {"resize_overlay", Mode::sync, [](const Args& a) -> Answer {
       auto width = a.float64("width");
       auto center = a.boolean("center");
       return encode(resize_overlay(a.app(), width, center));
     }},
    {"show_overlay_preview", Mode::sync, [](const Args& a) -> Answer {
       auto preview = a.state<PreviewMode>();
       return encode(show_overlay_preview(a.app(), *preview));
     }},
    {"end_overlay_preview", Mode::sync, [](const Args& a) -> Answer {
       auto preview = a.state<PreviewMode>();
       end_overlay_preview(*preview);
       return encode(Result<void>{});
     }},
    {"show_main_window", Mode::sync, [](const Args& a) -> Answer {
       show_main_window(a.app());
       return encode(Result<void>{});
     }},
    {"overlay_ready", Mode::sync, [](const Args& a) -> Answer {
       overlay_ready(a.app());
       return encode(Result<void>{});
     }},

    // ---- hand-over and logs ----
    {"set_expand_data", Mode::sync, [](const Args& a) -> Answer {
       auto expand = a.state<ExpandData>();
       auto data = a.text("data");
       return encode(set_expand_data(*expand, std::move(data)));
     }},
    {"get_expand_data", Mode::sync, [](const Args& a) -> Answer {
       auto expand = a.state<ExpandData>();
       return encode(get_expand_data(*expand));
     }},
    {"get_log_path", Mode::sync, [](const Args& a) -> Answer {
       return encode(get_log_path(a.app()));
     }},
};
// clang-format on

const Row* find_row(std::string_view name) {
  // Built once; an immutable index of the constant table, not state.
  static const auto index = [] {
    std::unordered_map<std::string_view, const Row*> map;
    for (const Row& row : kCommands) map.emplace(row.name, &row);
    return map;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Answers a store change once its write has ended.
void answer_once_written(const StoreChange& change,
                         std::function<void(Result<nlohmann::ordered_json>)> respond) {
  change.when_written([respond = std::move(respond)](Result<void> written) {
    if (!respond) return;
    if (written) {
      respond(nlohmann::ordered_json(nullptr));
    } else {
      respond(fail(fmt::format("Store error: {}", written.error())));
    }
  });
}

// Runs one row and answers exactly once. Argument rejections come back as their text; an exception
// a body lets escape is a bug, but it must not cross the caller's C callback, so it still answers.
void run_row(App& app, const Row& row, Invocation& invocation) {
  Answer answer = fail("");
  std::optional<StoreChange> change;
  try {
    Args args(app, invocation);
    if (const auto* plain = std::get_if<PlainBody>(&row.run)) {
      answer = (*plain)(args);
    } else if (const auto* later = std::get_if<LaterBody>(&row.run)) {
      // Answered once, by the body, whenever it is done; an argument it refuses throws before.
      auto respond = std::make_shared<Respond>(invocation.respond);
      (*later)(args, [respond](Answer given) {
        if (*respond) std::exchange(*respond, nullptr)(std::move(given));
      });
      return;
    } else if (auto made = std::get<ChangeBody>(row.run)(args)) {
      change = std::move(*made);
    } else {
      answer = fail(std::move(made.error()));
    }
  } catch (const ArgumentRejected& rejected) {
    answer = fail(rejected.text());
  } catch (const std::exception& e) {
    answer = fail(e.what());
  } catch (...) {
    answer = fail("internal error in command " + invocation.command);
  }
  if (change) {
    answer_once_written(*change, std::move(invocation.respond));
    return;
  }
  if (invocation.respond) invocation.respond(std::move(answer));
}

}  // namespace

std::span<const std::string_view> all_command_names() {
  static const auto names = [] {
    std::vector<std::string_view> out;
    for (const Row& row : kCommands) out.push_back(row.name);
    return out;
  }();
  return names;
}

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

bool invoke_handler(App& app, Invocation invocation) {
  const Row* row = find_row(invocation.command);
  if (!row) return false;
  if (row->mode == Mode::sync) {
    run_row(app, *row, invocation);
    return true;
  }
  // Nothing is read before the task starts: even a missing argument is answered from the task.
  app.runtime().spawn([&app, row, invocation = std::move(invocation)]() mutable {
    run_row(app, *row, invocation);
  });
  return true;
}

}  // namespace pv
