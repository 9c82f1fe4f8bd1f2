#pragma once
// Two commands that talk to the "/models" endpoint of an OpenAI-compatible server: the endpoint
// test of a base URL the user typed, and the model list of a known provider. Each builds its own
// short-lived client with a total time-out (10 s and 8 s, from ServiceOptions), cuts every trailing
// "/" from the base URL before appending "/models", and maps the client's failures to fixed texts.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

// Command `test_custom_provider`: true when GET "{base_url}/models" answers 2xx. Errors:
// "HTTP client error: {}", "Connection refused — is the server running?", "Connection timed out —
// check the URL and port", "Connection failed: {}", "Server returned HTTP {} — {}" (the status and
// the first 200 characters of the body).
Result<bool> test_custom_provider(App& app, const std::string& base_url);

// Command `fetch_provider_models`: the string "id" members of the "data" array, in server order.
// Sends the stored key as a Bearer header when the provider requires one and it loads. Errors:
// "Unknown provider: {}", "HTTP client error: {}", "Connection refused — is the server running?",
// "Request timed out", "Request failed: {}", "HTTP {}", "Invalid JSON: {}".
Result<std::vector<std::string>> fetch_provider_models(App& app, const std::string& provider_id);

// "{base_url without its trailing slashes}/models".
std::string models_endpoint(std::string_view base_url);

// The string "id" members of the elements of a "data" array, in order; others are skipped.
std::vector<std::string> collect_model_ids(const nlohmann::json& data);

namespace endpoint_test {

// A model list is read up to this size; a larger one is refused as "Invalid JSON: ...".
inline constexpr std::size_t kMaxModelListBody = 8u << 20;
// Characters of an error body that the endpoint test shows.
inline constexpr std::size_t kErrorBodyCharacters = 200;

}  // namespace endpoint_test
}  // namespace pv
