#pragma once
// The API-key test: one authenticated request to the provider's interface with the key the page
// typed, answering true when the provider accepts it. Nothing is stored and the vault is not read.
//
// The request depends on the provider: "grok" asks the xAI models list with a Bearer key (15 s
// bound); other OpenAI-compatible providers (built-in and custom) "{base_url}/models", with a
// Bearer key when one is given; Anthropic posts a one-token message; Gemini lists its models with
// the key in the query string. Failures are logged at error level under "[<family>::test] ", and
// no log line, error text or logged URL ever carries the key.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

// Command `test_api_key`: true, or the rejection text ("Unknown provider: {}", "HTTP client error:
// {}", "Cannot reach xAI API: {}", "Connection failed: {}", the no-credits text, or the message
// the provider's error body carries).
Result<bool> test_api_key(App& app, const std::string& provider, const std::string& key);

namespace key_test {

inline constexpr std::string_view kLogTarget = "pimvorra_lib::commands::api_keys";
// The bounds are ServiceOptions' (15 s for xAI; 30 s for the other three, so a server that never
// answers cannot leave the page's test waiting for ever).

inline constexpr std::string_view kNoCreditsText =
    "Key is valid but your xAI team has no credits. Purchase credits at console.x.ai";

}  // namespace key_test
}  // namespace pv
