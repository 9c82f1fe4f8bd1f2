#pragma once
// The page operations of the updater, the opener and the process facility:
//   "plugin:updater|check"                 {}            -> null | {rid, version, currentVersion,
//   date, body, rawJson} "plugin:updater|download_and_install"  {rid, onEvent} -> null, after the
//   package is installed "plugin:updater|download"              {rid, onEvent} -> null (kept for a
//   later install) "plugin:updater|install"               {rid}          -> null
//   "plugin:opener|open_url"               {url}          -> null
//   "plugin:opener|reveal_item_in_dir"     {paths}        -> null
//   "plugin:process|restart"               {}             -> never answers when it succeeds
// Download progress reaches the pages as the event "updater://progress" with the payload
// {"onEvent": <the caller's onEvent value>, "event": "Started"|"Progress"|"Finished", "data": ...}.
// The network and disk work runs on the blocking pool; answers come from there.
#include <functional>
#include <memory>

#include "framework/opener.hpp"
#include "framework/page_operations.hpp"
#include "framework/updater.hpp"

namespace pv {

inline constexpr const char* kUpdaterProgressEvent = "updater://progress";

void add_updater_operations(PageOperations& operations,
                            const std::shared_ptr<const Updater>& updater);
void add_opener_operations(PageOperations& operations, const OpenerConfig& config);
// `before_restart` runs first on the calling thread (flush the stores and logs there).
void add_process_operations(PageOperations& operations, std::function<void()> before_restart);

}  // namespace pv
