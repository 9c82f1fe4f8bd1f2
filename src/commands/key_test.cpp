#include "commands/key_test.hpp"

#include <utility>

#include "commands/provider_catalogue.hpp"
#include "commands/service_options.hpp"
#include "framework/log.hpp"
#include "providers/http_client.hpp"
#include "providers/key_probe.hpp"
#include "providers/provider_family.hpp"

namespace pv {
namespace {

// xAI's key test is the one of a single service rather than a family: its models list on the
// service's host, a shorter bound, and its own text for a team without credits.
Result<bool> grok_test(const ProviderInfo& info, const std::string& key,
                       std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  request.url = key_probe::api_origin(info) + "/v1/models";
  request.headers = {{"Authorization", "Bearer " + key}};
  request.redact = {key};
  auto sent = key_probe::send(request, timeout, "Cannot reach xAI API: ", key_probe::is_2xx);
  if (!sent) return fail(sent.error());
  if (key_probe::is_2xx(sent->status)) return true;
  const std::string_view raw = key_probe::raw_body(*sent);
  if (sent->status == 403 && (raw.find("credit") != std::string_view::npos ||
                              raw.find("license") != std::string_view::npos)) {
    log::error(key_test::kLogTarget, "[grok::test] {}", key_test::kNoCreditsText);
    return fail(std::string(key_test::kNoCreditsText));
  }
  return key_probe::reject(*sent, key, key_test::kLogTarget, "[grok::test] ");
}

}  // namespace

Result<bool> test_api_key(App& app, const std::string& provider, const std::string& key) {
  log::info(key_test::kLogTarget, "[test_api_key] Testing key for provider: {}", provider);
  auto info = resolve_provider(app, provider);
  if (!info) return fail("Unknown provider: " + provider);
  const auto options = service_options(app);
  if (provider == "grok") return grok_test(*info, key, options->xai_key_test_timeout);
  return provider_family(info->kind).test_key(*info, key, options->key_test_timeout);
}

}  // namespace pv
