#pragma once
// The page's files compiled into the program and how a webview request to the program's own
// origin is answered from them: the path rules, the content types and the content security
// policy header of HTML documents.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pv {

// The page's files keyed by absolute paths ("/index.html"); implementations decode a stored
// stream afresh on every call.
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  // The decoded bytes of the entry, or none when the key is absent.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
};

// The scheme and origin the pages are served from ("pimvorra://localhost").
inline constexpr std::string_view kPageScheme = "pimvorra";
inline constexpr std::string_view kPageOrigin = "pimvorra://localhost";

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string source;  // "'sha256-…'"
};

struct PageResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in this order
  std::string body;
  std::string_view header(std::string_view name) const;
};

struct PageServer {
  const AssetTable* table = nullptr;
  std::string csp;              // the manifest's policy; empty: no policy header
  std::vector<CspHash> hashes;  // the scripts the host places into every page
};

// "/" followed by the path's segments joined by "/" ("/" and "\" separate; empty and "."
// segments are dropped; ".." segments are kept as they are, so they never match a key).
std::string asset_key_from_path(std::string_view path);

// The content type of a response body requested under `path`.
std::string content_type_for(std::string_view body, std::string_view path);

// The policy header value: the policy's directives with the hashes added to script-src and
// style-src (and "'self'" first when a hash is added and it is missing).
std::string build_csp_header(std::string_view policy, const std::vector<CspHash>& hashes);

// The request path of `url`: query and fragment cut off, the origin removed (a URL not under the
// origin gives the empty path), one trailing "/" dropped, percent escapes decoded, and byte
// sequences that are not UTF-8 replaced by U+FFFD. The result is only ever a key to look up in the
// table: no key holds "..", a NUL byte or U+FFFD, so such paths fall back to the page document.
std::string page_request_path(std::string_view url);

// Answers one request of a window's webview to the program's origin. A `head_script` is placed
// into an HTML document as the last element of its head (a classic script: it runs before the
// page's module scripts), its hash added to the policy; other files are served as they are.
PageResponse answer_page_request(const PageServer& server, std::string_view url,
                                 std::string_view head_script = {});

// "'sha256-<base64>'" of a script's text.
std::string csp_sha256_source(std::string_view script);

}  // namespace pv
