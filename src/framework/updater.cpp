/*
 * Finds, downloads, verifies and installs a newer version of the running program. check() asks the
 * endpoints in turn for a manifest and turns it into an UpdateInfo; download() fetches the package
 * that names, and returns its bytes only after the signature, the signed version and the running
 * version agree; install() puts the bytes in place of the program's file. Both network steps go
 * through http_get, which bounds size and time, and both need a usable public key before any
 * request is sent. Failures travel back as display texts in Result.
 */
#include "framework/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>

#include <curl/curl.h>
#include <fmt/format.h>

#include "framework/curl_library.hpp"
#include "framework/json_parse.hpp"
#include "framework/minisign.hpp"

namespace pv {
namespace {

// curl_global_init must run once per process before transfers start; call_once also makes a second
// thread wait here until the first has finished it.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  return host.starts_with("127.");
}

// Refuses every scheme but HTTPS (and plain HTTP to a loopback host when the config allows it).
Result<void> check_url(const std::string& url, const UpdaterConfig& config) {
  // curl's own parser splits the address, so the scheme and host judged here are read by the same
  // library that later makes the request.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("the update address '{}' is not a valid URL", url));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  // The parts are copied before curl_free releases them; a part that curl did not deliver stays
  // null and becomes empty text, which matches neither accepted scheme.
  const std::string s = scheme ? scheme : "";
  const std::string h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  if (s == "http" && config.allow_loopback_http && is_loopback_host(h)) return {};
  return fail(fmt::format("the update address '{}' does not use HTTPS", url));
}

// What one transfer shares between http_get and the body callback. It lives in http_get's frame
// while curl runs. A null `progress` means the caller judges the status itself; otherwise anything
// but 200 is a failure.
struct Fetch {
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool bad_status = false;
  bool started = false;
  long status = 0;
  CURL* curl = nullptr;
  std::vector<std::uint8_t> body;
  const DownloadProgress* progress = nullptr;
};

// Called by curl for each piece of the body. Returning fewer bytes than it was given makes the
// transfer fail, so the two refusals set a flag first, which lets http_get name the real reason
// instead of curl's write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* fetch = static_cast<Fetch*>(user);
  const std::size_t n = size * count;
  // The status is known once the first piece arrives, so it is read here a single time, and the
  // Started event goes out before any Progress event.
  if (!fetch->started) {
    fetch->started = true;
    curl_easy_getinfo(fetch->curl, CURLINFO_RESPONSE_CODE, &fetch->status);
    if (fetch->progress && fetch->status == 200) {
      // curl leaves -1 here when the server announces no length; the event then carries no content
      // length at all rather than a zero.
      curl_off_t length = -1;
      curl_easy_getinfo(fetch->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      DownloadEvent started;
      if (length >= 0) started.content_length = static_cast<std::uint64_t>(length);
      (*fetch->progress)(started);
    }
  }
  // Only a successful answer is worth reading in full; the rest is read up to the limit.
  if (fetch->progress && fetch->status != 200) {
    fetch->bad_status = true;
    return 0;
  }
  // Tested before the piece is stored, so the body never exceeds the limit: with a limit of 10 and
  // 8 bytes received, a piece of 3 is refused whole and 8 bytes remain.
  if (fetch->received + n > fetch->limit) {
    fetch->too_large = true;
    return 0;  // aborts the transfer
  }
  fetch->received += n;
  fetch->body.insert(fetch->body.end(), data, data + n);
  if (fetch->progress) {
    DownloadEvent piece;
    piece.kind = DownloadEvent::Kind::Progress;
    piece.chunk_length = n;
    (*fetch->progress)(piece);
  }
  return n;
}

// Picks the largest unit that divides the time evenly: 60000 gives "1 minute", 120000 "2 minutes",
// 90000 "90 s" and 1500 "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms >= 60'000 && ms % 60'000 == 0) {
    return fmt::format("{} minute{}", ms / 60'000, ms == 60'000 ? "" : "s");
  }
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

// One GET, given up after `timeout` in all. With `progress` the answer must be 200 and progress
// events are sent.
Result<Fetch> http_get(const std::string& url, const UpdaterConfig& config, std::uint64_t limit,
                       std::chrono::milliseconds timeout, const char* accept,
                       const DownloadProgress* progress) {
  // This comes before check_url because that function already calls into curl.
  if (auto loaded = curl_library(); !loaded) {
    return fail(fmt::format("the request to {} failed: {}", url, loaded.error()));
  }
  if (auto ok = check_url(url, config); !ok) return fail(ok.error());
  ensure_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("the update request could not be prepared");
  Fetch fetch;
  fetch.limit = limit;
  fetch.curl = curl.get();
  fetch.progress = progress;
  curl_slist* headers = curl_slist_append(nullptr, accept);
  // curl keeps only a pointer to the header list, so the guard holds it until the transfer is over
  // and frees it on every return path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers,
                                                                           &curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, config.allow_loopback_http ? "http,https" : "https");
  // A redirect may lead only to HTTPS, even where plain HTTP to a loopback host is allowed for the
  // first address. check_url sees that first address alone, so this option is what holds the rule
  // for later hops.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process when
  // transfers run on worker threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.connect_timeout.count()));
  // A server that stops sending for a minute ends the transfer, and one that trickles (a byte at
  // a time keeps the low-speed check content) ends at the overall bound.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Lets curl refuse an answer whose announced length is over the limit before reading it; the
  // count in on_body covers answers that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "PimVorra-Updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &fetch);
  const CURLcode code = curl_easy_perform(c);
  // Read again after the transfer because on_body sets the status only when a body arrives; an
  // answer without one, such as 204, would otherwise leave it at 0.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &fetch.status);
  // The flags are tested before the curl code: an abort from on_body also ends with an error code,
  // and the general message further down would hide its cause.
  if (fetch.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("the answer from {} is larger than the {} bytes allowed", url, limit));
  }
  if (fetch.bad_status || (progress && code == CURLE_OK && fetch.status != 200)) {
    return fail(fmt::format("the update server answered HTTP {} for {}", fetch.status, url));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return fail(fmt::format("the update server did not finish answering {} within {}", url,
                            duration_text(timeout)));
  }
  if (code != CURLE_OK) {
    return fail(fmt::format("the request to {} failed: {}", url, curl_easy_strerror(code)));
  }
  // The status is known to be 200 at this point, so the caller still gets its Started event before
  // download() sends Finished.
  if (progress && !fetch.started) {
    // An empty package: no body callback ran.
    DownloadEvent started;
    started.content_length = 0;
    (*progress)(started);
  }
  // The handle is released when this function returns, so the result must not carry a pointer to
  // it.
  fetch.curl = nullptr;
  return fetch;
}

// A parsed version: three numbers and the dot-separated pre-release identifiers, kept as text. An
// empty `pre` marks a full release. Build metadata is dropped in parsing and so never affects a
// comparison.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Reads "v1.4.0-beta.2+x7" as 1, 4, 0 with the identifiers "beta" and "2". One leading v is
// accepted; exactly three numbers are required.
Result<Version> parse_version(std::string_view text) {
  const std::string original(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // The build part is cut before the dash is looked for, since it may contain one: "1.0.0+a-b" is
  // the release 1.0.0, not a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return fail(fmt::format("'{}' is not a version", original));
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t cut = text.find('.');
    const std::string_view part = text.substr(0, cut);
    if ((i < 2) == (cut == std::string_view::npos) || part.empty() || part.size() > 18) {
      return fail(fmt::format("'{}' is not a version", original));
    }
    for (char ch : part) {
      if (ch < '0' || ch > '9') return fail(fmt::format("'{}' is not a version", original));
      *parts[i] = *parts[i] * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
  }
  while (!pre.empty()) {
    const std::size_t cut = pre.find('.');
    const std::string_view id = pre.substr(0, cut);
    if (id.empty()) return fail(fmt::format("'{}' is not a version", original));
    v.pre.emplace_back(id);
    if (cut == std::string_view::npos) break;
    pre.remove_prefix(cut + 1);
    // Catches a trailing dot: in "1.0.0-beta." the text after the dot is empty, and the loop would
    // otherwise end as if the version were complete.
    if (pre.empty()) return fail(fmt::format("'{}' is not a version", original));
  }
  return v;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Orders pre-release identifiers pairwise from the left, returning -1, 0 or 1; the first
// difference decides.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A version without pre-release identifiers ranks above one with them.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]);
    const bool nb = all_digits(b[i]);
    if (na && nb) {
      // Digits are compared as text, so a number of any length works: the longer one is larger
      // ("2" before "11"), and equal lengths compare digit by digit.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (na != nb) {
      // A numeric identifier ranks below one with other characters, so 1.0.0-1 comes before
      // 1.0.0-beta.
      return na ? -1 : 1;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  // When all shared identifiers are equal, the shorter list is lower: "alpha" comes before
  // "alpha.1".
  return a.size() < b.size() ? -1 : 1;
}

// A value of another type counts as absent, so a manifest with the number 2 as its version is
// reported as having no version instead of throwing.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// On Linux this link names the file the process was started from, whatever its working directory
// or argv[0]. An empty path means it could not be read, which install() reports.
std::filesystem::path own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{} : path;
}

// A program the user may not replace was installed for the whole system (a package in /usr, say),
// and the system's package manager is what updates it.
std::string_view system_installation_hint(int error) {
  // Other errors, such as a full disk, get no hint because a package manager would not help with
  // them.
  if (error != EACCES && error != EPERM && error != EROFS) return {};
  return "; a system installation is updated by its package manager";
}

// The version that a release's trusted comment names: its one "version:<version>" field. Fields
// are separated by blanks or tabs, as in minisign's own "timestamp:<t>\tfile:<name>".
Result<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> found;
  while (!comment.empty()) {
    const std::size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    if (field.starts_with(kField)) {
      // A second version field is an error even when both agree, so the answer never depends on
      // which one is taken.
      if (found) return fail("its trusted comment names more than one version");
      found = field.substr(kField.size());
    }
    // Steps past the field and one separator. Several separators in a row give empty fields, which
    // match nothing; the last field consumes the rest and ends the loop.
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end + 1);
  }
  if (!found || found->empty()) {
    return fail("its trusted comment names no version (\"version:<version>\")");
  }
  return std::string(*found);
}

// A package must be signed as the version offered, and that version must be newer than the
// running one.
Result<void> check_signed_release(std::string_view trusted_comment, std::string_view offered,
                                  std::string_view running) {
  // The version in the trusted comment must pass both comparisons. The first ties the package to
  // what the manifest offered; the second stops a correctly signed package of the same or an older
  // version from being installed. With 1.3.0 running and 1.4.0 offered, a package signed as 1.2.0
  // fails the first.
  auto version = signed_version(trusted_comment);
  if (!version) return fail(version.error());
  auto same = compare_versions(*version, offered);
  if (!same) return fail(fmt::format("its signed version is invalid: {}", same.error()));
  if (*same != 0) {
    return fail(
        fmt::format("it is signed as version {}, not as the offered {}", *version, offered));
  }
  auto newer = compare_versions(*version, running);
  if (!newer) return fail(fmt::format("the running version is invalid: {}", newer.error()));
  if (*newer <= 0) {
    return fail(
        fmt::format("its signed version {} is not newer than the running {}", *version, running));
  }
  return {};
}

}  // namespace

// Returns -1, 0 or 1, or an error naming the text that is not a version. The three numbers are
// compared as numbers, so 1.10.0 is above 1.9.9, and the pre-release identifiers count only when
// those are equal.
Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  if (!va) return fail(va.error());
  auto vb = parse_version(b);
  if (!vb) return fail(vb.error());
  const auto triple = [](const Version& v) { return std::tie(v.major, v.minor, v.patch); };
  if (triple(*va) != triple(*vb)) return triple(*va) < triple(*vb) ? -1 : 1;
  return compare_pre(va->pre, vb->pre);
}

// With linux, x86_64 and 1.2.0, "/{{target}}-{{arch}}/{{current_version}}" becomes
// "/linux-x86_64/1.2.0". The search resumes after the inserted value, so a value that contains its
// own placeholder cannot loop forever.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string out(endpoint);
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", target}, {"{{arch}}", arch}, {"{{current_version}}", current_version}};
  for (const auto& [placeholder, value] : fills) {
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

// Has three outcomes: an error for an unusable manifest, an empty optional when there is nothing
// newer, and the update itself.
Result<std::optional<UpdateInfo>> parse_update_manifest(std::string_view body,
                                                        const UpdaterConfig& config) {
  const nlohmann::json doc = parse_json(body);
  if (doc.is_discarded() || !doc.is_object()) {
    return fail("the update manifest is not a JSON object");
  }
  auto version = optional_text(doc, "version");
  if (!version) return fail("the update manifest has no version");
  auto newer = compare_versions(*version, config.current_version);
  if (!newer)
    return fail(fmt::format("the update manifest's version is invalid: {}", newer.error()));
  // Decided before the platforms are looked at, so a manifest that offers no newer version is no
  // error even if it lacks this platform or a signature.
  if (*newer <= 0) return std::optional<UpdateInfo>{};

  // The package URL and signature come from the matching platform entry, such as "linux-x86_64",
  // or from the top level when there is no "platforms". The pointer refers into `doc`, which must
  // stay unchanged while it is used. Notes and date are read from the top level in both cases.
  const nlohmann::json* entry = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return fail("the update manifest's platforms are not an object");
    const std::string key = config.target + "-" + config.arch;
    auto it = platforms->find(key);
    if (it == platforms->end() || !it->is_object()) {
      return fail(fmt::format("the update manifest offers nothing for {}", key));
    }
    entry = &*it;
  }
  auto url = optional_text(*entry, "url");
  auto signature = optional_text(*entry, "signature");
  if (!url || url->empty()) return fail("the update manifest has no package URL");
  if (!signature || signature->empty()) return fail("the update manifest has no signature");

  UpdateInfo info;
  info.version = *version;
  info.current_version = config.current_version;
  info.body = optional_text(doc, "notes");
  info.date = optional_text(doc, "pub_date");
  info.url = *url;
  info.signature = *signature;
  info.raw = doc;
  return std::optional<UpdateInfo>(std::move(info));
}

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
  nlohmann::ordered_json out;
  out["version"] = info.version;
  out["currentVersion"] = info.current_version;
  out["date"] = info.date ? nlohmann::ordered_json(*info.date) : nlohmann::ordered_json(nullptr);
  out["body"] = info.body ? nlohmann::ordered_json(*info.body) : nlohmann::ordered_json(nullptr);
  // The two JSON types keep their objects differently, so the manifest is converted by writing it
  // out and parsing it again.
  out["rawJson"] = nlohmann::ordered_json::parse(info.raw.dump());
  return out;
}

// Started always has a contentLength, null when unknown; Finished has no "data" member.
nlohmann::ordered_json download_event_json(const DownloadEvent& event) {
  nlohmann::ordered_json out;
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      out["event"] = "Started";
      out["data"]["contentLength"] = event.content_length
                                         ? nlohmann::ordered_json(*event.content_length)
                                         : nlohmann::ordered_json(nullptr);
      break;
    case DownloadEvent::Kind::Progress:
      out["event"] = "Progress";
      out["data"]["chunkLength"] = event.chunk_length;
      break;
    case DownloadEvent::Kind::Finished:
      out["event"] = "Finished";
      break;
  }
  return out;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

// Both check() and download() call this first, so a build without a usable key makes no request at
// all.
Result<MinisignPublicKey> Updater::trusted_key() const {
  if (config_.pubkey.empty()) {
    return fail(
        "no update is accepted: this build trusts no update key (the build setting "
        "PIMVORRA_UPDATER_PUBKEY)");
  }
  auto key = parse_minisign_public_key(config_.pubkey);
  if (!key) return fail(fmt::format("the updater's public key is unusable: {}", key.error()));
  return key;
}

// Endpoints are tried in order. A failed request or an unexpected status moves on to the next and
// adds to the error text; the first 200 or 204 is final, even if the manifest it brings cannot be
// used.
Result<std::optional<UpdateInfo>> Updater::check() const {
  if (config_.endpoints.empty()) return fail("the updater has no endpoint");
  if (auto key = trusted_key(); !key) return fail(key.error());
  std::string errors;
  for (const auto& endpoint : config_.endpoints) {
    const std::string url =
        fill_endpoint(endpoint, config_.target, config_.arch, config_.current_version);
    auto answer = http_get(url, config_, config_.max_manifest_bytes, config_.check_timeout,
                           "Accept: application/json", nullptr);
    if (!answer) {
      errors += (errors.empty() ? "" : "; ") + answer.error();
      continue;
    }
    // 204 is the server's way to say there is no update, so later endpoints are not asked.
    if (answer->status == 204) return std::optional<UpdateInfo>{};
    if (answer->status != 200) {
      errors += (errors.empty() ? "" : "; ") +
                fmt::format("the update server answered HTTP {} for {}", answer->status, url);
      continue;
    }
    const std::string_view body(reinterpret_cast<const char*>(answer->body.data()),
                                answer->body.size());
    return parse_update_manifest(body, config_);
  }
  return fail(errors);
}

// Needs an UpdateInfo from check(): its version is compared with the one in the signed comment.
// The whole package is held in memory, at most max_package_bytes.
Result<std::vector<std::uint8_t>> Updater::download(const UpdateInfo& update,
                                                    const DownloadProgress& progress) const {
  auto key = trusted_key();
  if (!key) return fail(key.error());
  // A caller without a callback gets an empty one, because a non-null progress pointer is also
  // what makes http_get insist on status 200.
  const DownloadProgress report = progress ? progress : [](const DownloadEvent&) {};
  auto fetched = http_get(update.url, config_, config_.max_package_bytes, config_.download_timeout,
                          "Accept: application/octet-stream", &report);
  if (!fetched) return fail(fetched.error());
  DownloadEvent finished;
  // Finished means that every byte has arrived, not that the package is accepted: the signature is
  // checked afterwards and can still fail.
  finished.kind = DownloadEvent::Kind::Finished;
  report(finished);
  auto comment = verify_minisign(fetched->body, update.signature, *key);
  Result<void> release =
      comment ? check_signed_release(*comment, update.version, config_.current_version)
              : fail(comment.error());
  if (!release) {
    return fail(fmt::format("the update package failed its signature check: {}", release.error()));
  }
  return std::move(fetched->body);
}

// Writes the bytes as given. The signature is checked in download(), so the argument must be what
// that returned.
Result<void> Updater::install(const std::vector<std::uint8_t>& package) const {
  const auto target = config_.install_path.empty() ? own_executable() : config_.install_path;
  if (target.empty()) return fail("the program's own file could not be found");
  return replace_file_atomically(target, package);
}

Result<void> Updater::download_and_install(const UpdateInfo& update,
                                           const DownloadProgress& progress) const {
  auto package = download(update, progress);
  if (!package) return fail(package.error());
  return install(*package);
}

// Writes a complete temporary file and renames it over the target, so the target name holds either
// the old contents or the new. A program that is running keeps its old file open under Linux and
// goes on undisturbed until restarted.
Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     const std::vector<std::uint8_t>& bytes) {
  struct stat info {};
  mode_t mode = 0755;
  if (::stat(target.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode))
      return fail(fmt::format("{} is not a regular file", target.string()));
    // Keeps the permission bits of the file being replaced; 0755 applies when there is none yet.
    mode = info.st_mode & 07777;
  }
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // The temporary file sits in the target's folder because rename cannot cross file systems. For
  // "app" the name starts with ".app.update-", and mkostemp fills in the six X characters in
  // place.
  std::string temp = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return fail(fmt::format("cannot write beside {}: {}{}", target.string(), std::strerror(errno),
                            system_installation_hint(errno)));
  }
  const auto give_up = [&](const char* what) {
    // The text is built first, since close and unlink may change errno.
    const std::string text = fmt::format("cannot {} the new {}: {}", what,
                                         target.filename().string(), std::strerror(errno));
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(text);
  };
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write");
    }
    written += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file with mode 0600, so without this step the installed program could not
  // be executed. It comes before fsync and the rename, so the target never appears with the wrong
  // mode.
  if (::fchmod(fd, mode) != 0) return give_up("set the permissions of");
  if (::fsync(fd) != 0) return give_up("flush");
  // give_up is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot close the new {}: {}", target.filename().string(),
                            std::strerror(errno)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string text = fmt::format("cannot replace {}: {}{}", target.string(),
                                         std::strerror(errno), system_installation_hint(errno));
    ::unlink(temp.c_str());
    return fail(text);
  }
  // The rename itself must reach the disk too.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace pv
