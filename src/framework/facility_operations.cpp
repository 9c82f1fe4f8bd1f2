/*
 * Registers handlers that pages call by name to update the program, open addresses, show paths in
 * their folder and restart. Each handler checks its arguments, does the work and answers through
 * the call's respond, with null where there is nothing to report. The updater handlers share one
 * table: a check stores the found update under a rid, a download looks that rid up and stores the
 * package under it, and an install takes the package out. Their slow work runs on the runtime's
 * blocking tasks, while the opener and restart handlers work within the call itself.
 */
#include "framework/facility_operations.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/process.hpp"

namespace pv {
namespace {

using nlohmann::ordered_json;

// Updates offered to the pages by resource id, and packages downloaded but not yet installed.
struct Offers {
  // Guards the fields below, which handlers and blocking tasks both reach. It is held only for
  // table access, not across a call to the updater, so a long download does not hold up a check.
  std::mutex mutex;
  // Each update found takes a new number, even for the same version: two successful checks give
  // rids 1 and 2, and both stay usable.
  std::uint64_t next = 1;
  std::map<std::uint64_t, UpdateInfo> updates;
  // Keyed by the rid of the update the package came from; downloading the same rid again replaces
  // the bytes.
  std::map<std::uint64_t, std::vector<std::uint8_t>> packages;
};

// Parsed JSON such as -1, 1.0 or "1" is refused here, since only an unsigned integer counts.
Result<std::uint64_t> read_rid(const nlohmann::json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return fail("missing or invalid rid");
  return it->get<std::uint64_t>();
}

Result<std::string> read_text(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return fail(std::string("missing or invalid ") + key);
  }
  return it->get<std::string>();
}

// The callback holds `app` by reference, so the App must outlive the download, but it copies the
// page's onEvent value because the call is moved away. Without onEvent the target is null and
// events are still emitted.
DownloadProgress progress_to_pages(App& app, const nlohmann::json& args) {
  ordered_json target = nullptr;
  if (auto it = args.find("onEvent"); it != args.end()) target = ordered_json::parse(it->dump());
  return [&app, target](const DownloadEvent& event) {
    ordered_json payload;
    payload["onEvent"] = target;
    // Kept in a named local because items() only refers to the object it walks; a temporary could
    // be gone before the loop starts.
    const ordered_json described = download_event_json(event);
    for (const auto& [key, value] : described.items()) payload[key] = value;
    app.emit(kUpdaterProgressEvent, std::move(payload));
  };
}

}  // namespace

void add_updater_operations(PageOperations& operations,
                            const std::shared_ptr<const Updater>& updater) {
  // Shared ownership keeps the table alive for the stored handlers and running tasks after this
  // function returns.
  auto offers = std::make_shared<Offers>();

  operations.add("plugin:updater|check", [updater, offers](App& app, PageCall call) {
    (void)app.runtime().spawn_blocking([updater, offers, call = std::move(call)]() {
      auto found = updater->check();
      if (!found) return call.respond(fail(found.error()));
      if (!found->has_value()) return call.respond(ordered_json(nullptr));
      ordered_json answer;
      {
        std::lock_guard lock(offers->mutex);
        // Taking the number and storing the update under one lock keeps a rid from being given to
        // two checks.
        const std::uint64_t rid = offers->next++;
        answer["rid"] = rid;
        offers->updates[rid] = **found;
      }
      const ordered_json info = update_info_json(**found);
      for (const auto& [key, value] : info.items()) answer[key] = value;
      call.respond(std::move(answer));
    });
  });

  // Hands back a copy, so the lock is free before the download starts, and leaves the entry in
  // place so that a failed download can be tried again with the same rid.
  const auto take_update =
      [offers](const nlohmann::json& args) -> Result<std::pair<std::uint64_t, UpdateInfo>> {
    auto rid = read_rid(args);
    if (!rid) return fail(rid.error());
    std::lock_guard lock(offers->mutex);
    auto it = offers->updates.find(*rid);
    if (it == offers->updates.end()) return fail("no such update; check again");
    return std::make_pair(*rid, it->second);
  };

  operations.add(
      "plugin:updater|download_and_install", [updater, take_update](App& app, PageCall call) {
        auto update = take_update(call.args);
        if (!update) return call.respond(fail(update.error()));
        auto progress = progress_to_pages(app, call.args);
        (void)app.runtime().spawn_blocking(
            [updater, update = std::move(*update), progress, call = std::move(call)]() {
              auto installed = updater->download_and_install(update.second, progress);
              if (!installed) {
                log::error("pimvorra_lib::updater", "Update to {} failed: {}",
                           update.second.version, installed.error());
                return call.respond(fail(installed.error()));
              }
              log::info("pimvorra_lib::updater", "Installed version {}", update.second.version);
              call.respond(ordered_json(nullptr));
            });
      });

  operations.add(
      "plugin:updater|download", [updater, offers, take_update](App& app, PageCall call) {
        auto update = take_update(call.args);
        if (!update) return call.respond(fail(update.error()));
        // Built before the lambda below moves `call` away, as it reads the call's arguments.
        auto progress = progress_to_pages(app, call.args);
        (void)app.runtime().spawn_blocking(
            [updater, offers, update = std::move(*update), progress, call = std::move(call)]() {
              auto package = updater->download(update.second, progress);
              if (!package) return call.respond(fail(package.error()));
              {
                std::lock_guard lock(offers->mutex);
                // Stored before the answer goes out, so a page that installs on receiving it finds
                // the package.
                offers->packages[update.first] = std::move(*package);
              }
              call.respond(ordered_json(nullptr));
            });
      });

  operations.add("plugin:updater|install", [updater, offers](App& app, PageCall call) {
    auto rid = read_rid(call.args);
    if (!rid) return call.respond(fail(rid.error()));
    std::vector<std::uint8_t> package;
    {
      std::lock_guard lock(offers->mutex);
      auto it = offers->packages.find(*rid);
      if (it == offers->packages.end())
        return call.respond(fail("the update has not been downloaded"));
      package = std::move(it->second);
      // One download serves one install: a second call with the same rid fails, and after a failed
      // install the package must be downloaded again.
      offers->packages.erase(it);
    }
    (void)app.runtime().spawn_blocking(
        [updater, package = std::move(package), call = std::move(call)]() {
          auto installed = updater->install(package);
          if (!installed) return call.respond(fail(installed.error()));
          call.respond(ordered_json(nullptr));
        });
  });
}

void add_opener_operations(PageOperations& operations, const OpenerConfig& config) {
  operations.add("plugin:opener|open_url", [config](App&, const PageCall& call) {
    auto url = read_text(call.args, "url");
    if (!url) return call.respond(fail(url.error()));
    auto opened = open_url(*url, config);
    // Both branches are spelled as Result because the conditional operator needs a common type.
    call.respond(opened ? Result<ordered_json>(ordered_json(nullptr))
                        : Result<ordered_json>(fail(opened.error())));
  });
  // `paths`: a list of path texts (the page's client wraps a single one), each shown in turn;
  // the first that cannot be shown is the answer.
  operations.add("plugin:opener|reveal_item_in_dir", [config](App&, const PageCall& call) {
    auto it = call.args.find("paths");
    // The whole list is checked before anything is shown, so ["/a", 5] fails without showing "/a".
    const bool texts =
        it != call.args.end() && it->is_array() && !it->empty() &&
        std::all_of(it->begin(), it->end(), [](const auto& p) { return p.is_string(); });
    if (!texts) return call.respond(fail("missing or invalid paths"));
    for (const auto& path : *it) {
      auto shown = reveal_item_in_dir(path.get<std::string>(), config);
      if (!shown) return call.respond(fail(shown.error()));
    }
    call.respond(ordered_json(nullptr));
  });
}

void add_process_operations(PageOperations& operations, std::function<void()> before_restart) {
  operations.add("plugin:process|restart",
                 [before_restart = std::move(before_restart)](App&, const PageCall& call) {
                   log::info("pimvorra_lib", "Restarting");
                   // Runs before the restart is tried, so its effects stand even if the restart
                   // fails. An empty function is skipped, since calling one would throw.
                   if (before_restart) before_restart();
                   auto restarted = restart_process();
                   // Reached only when the restart failed: error() is read without a test, which
                   // relies on restart_process not returning on success.
                   call.respond(fail(restarted.error()));
                 });
}

}  // namespace pv
