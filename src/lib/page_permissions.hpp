#pragma once
// Which framework operations a page may call: a fixed allow-list granted to the windows "main"
// and "overlay", for the program's own page only. The program's own commands are not in it; both
// windows may call every one of them.
#include <span>
#include <string_view>

#include "framework/result.hpp"

namespace pv {

// The granted command keys ("plugin:window|set_size", ...), in area order.
std::span<const std::string_view> granted_page_operations();

// Succeeds when the operation `key` is granted to the page of `window_label`; otherwise fails with
// "Command {key} not allowed by ACL". A page of another origin is granted nothing.
Result<void> check_page_operation(std::string_view key, std::string_view window_label,
                                  bool from_own_origin);

// The opener's scope: "mailto:*", "tel:*", "http://*" and "https://*".
bool opener_url_allowed(std::string_view url);

}  // namespace pv
