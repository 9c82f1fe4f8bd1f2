// The page's path rules, content types and policy header, over a small in-memory table.
#include "lib/page_assets.hpp"

#include <gtest/gtest.h>

#include <map>

#include "framework/log.hpp"

namespace pv {
namespace {

// An exact-match table: a key that differs by one character yields nullopt, so any folding of
// slashes, escapes or fallbacks that a test sees comes from the code under test.
class MapTable : public AssetTable {
 public:
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // std::string for the lookup.
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::string> get(std::string_view key) const override {
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

const char* kDoc = "<!DOCTYPE html>\n<html lang=\"en\"><body><div id=\"root\"></div></body></html>";

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The font's length is given explicitly because its bytes contain zeros: built from a plain C
    // string it would stop after the first four characters instead of holding all 8.
    table_.files = {{"/index.html", kDoc},
                    {"/assets/index-By2hhb4r.js", "export const a = 1;"},
                    {"/assets/index.css", "body{}"},
                    {"/fonts/space_grotesk.woff2", std::string("wOF2\0\1\0\0", 8)},
                    {"/logo.png", std::string("\x89PNG\r\n\x1A\n....", 12)},
                    {"/docs/index.html", "<html><body>docs</body></html>"},
                    {"/about.html", "<p>about</p>"}};
    // The server keeps a pointer, so a test that edits table_.files changes what the next request
    // sees. gtest builds a new fixture for each test, so such edits do not carry over.
    server_.table = &table_;
    server_.csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
    // The order matters: the expected policy lists these sources in the same order, after 'self'.
    server_.hashes = {{CspHash::Kind::Script, "'sha256-A'"}, {CspHash::Kind::Script, "'sha256-B'"}};
  }
  // Puts the origin before the path and hands over no head script, so it shows the answer as the
  // server's own settings produce it.
  PageResponse get(std::string_view path) {
    return answer_page_request(server_, std::string(kPageOrigin) + std::string(path));
  }
  MapTable table_;
  PageServer server_;
};

// The key gets exactly one leading slash, backslashes become slashes, and empty and "." segments
// vanish. ".." stays as a literal segment: "assets/../index.html" becomes "/assets/../index.html",
// which cannot match the entry "/index.html".
TEST(AssetKeyFromPath, NormalisesSeparatorsAndDotsButKeepsDotDot) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"//assets//a.js", "/assets/a.js"},
      {"assets\\a.js", "/assets/a.js"},
      {"./assets/./a.js", "/assets/a.js"},
      {"assets/../index.html", "/assets/../index.html"},
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_from_path(c.path), c.key) << c.path;
}

TEST_F(PageServerTest, RootAndEmptyPathGiveTheDocumentWithThePolicy) {
  // Query and fragment have to go before the lookup: "/?x=1#frag" is reduced to the root, and the
  // root is answered with "/index.html".
  for (const char* path : {"", "/", "/?x=1#frag", "/index.html?v=2#top"}) {
    PageResponse r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, kDoc) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html") << path;
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; "
              "style-src 'self' 'unsafe-inline'")
        << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kPageOrigin);
  }
}

TEST_F(PageServerTest, FilesKeepTheirTypesAndGetNoPolicy) {
  // The last two rows reach their files indirectly: one has a trailing slash to be dropped, the
  // other has "%5F", which must be decoded to "_" before the lookup.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/assets/index-By2hhb4r.js", "text/javascript"},
               {"/assets/index.css", "text/css"},
               {"/fonts/space_grotesk.woff2", "application/font-woff"},
               {"/logo.png", "image/png"},
               {"/assets/index-By2hhb4r.js/", "text/javascript"},
               {"/fonts/space%5Fgrotesk.woff2", "application/font-woff"}};
  for (const auto& c : cases) {
    PageResponse r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.header("Content-Security-Policy"), "") << c.path;
    // A missed lookup also gives status 200, with the page document as its body, so the status
    // alone would not show that the file was found.
    EXPECT_NE(r.body, kDoc) << c.path;
  }
}

// A script handed to a document ends its head (the page's module scripts run after it) and is
// allowed by its hash; a file that is not a document is served as it is.
TEST_F(PageServerTest, AHeadScriptEndsTheDocumentsHeadWithItsHash) {
  // Replaces the fixture's document, which has no head element, with one whose head already holds
  // a module script; the handed script must land after it, just before the closing tag.
  table_.files["/index.html"] =
      "<html><head><meta charset=\"UTF-8\"><script type=\"module\" src=\"/a.js\"></script>"
      "</head><body></body></html>";
  const std::string script = "window.x={\"a\":1};";
  // The hash covers the script text alone, without the surrounding tags, as a browser computes it
  // for an inline script.
  const std::string hash = csp_sha256_source(script);
  PageResponse r = answer_page_request(server_, std::string(kPageOrigin) + "/index.html", script);
  EXPECT_EQ(r.body,
            "<html><head><meta charset=\"UTF-8\"><script type=\"module\" src=\"/a.js\"></script>"
            "<script>window.x={\"a\":1};</script></head><body></body></html>");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B' " + hash +
                "; style-src 'self' 'unsafe-inline'");
  // A document without a head starts with it; an answer without a script has no such hash.
  EXPECT_EQ(answer_page_request(server_, std::string(kPageOrigin) + "/about", script).body,
            "<script>window.x={\"a\":1};</script><p>about</p>");
  // The hash belongs to the one answer that carried the script: server_.hashes must not have grown
  // from the earlier calls.
  EXPECT_EQ(get("/index.html").header("Content-Security-Policy").find(hash), std::string::npos);
  PageResponse file =
      answer_page_request(server_, std::string(kPageOrigin) + "/assets/index.css", script);
  EXPECT_EQ(file.body, "body{}");
  EXPECT_EQ(file.header("Content-Security-Policy"), "");
}

// A path without an entry is tried as a page of its own before the main document is given:
// "/about" finds "/about.html", and "/docs", with or without a trailing slash, finds
// "/docs/index.html".
TEST_F(PageServerTest, HtmlFallbacksComeBeforeTheDocument) {
  EXPECT_EQ(get("/about").body, "<p>about</p>");
  EXPECT_EQ(get("/docs").body, "<html><body>docs</body></html>");
  EXPECT_EQ(get("/docs/").body, "<html><body>docs</body></html>");
}

TEST_F(PageServerTest, HostilePathsNeverLeaveTheTable) {
  // Nothing is read from disk: each of these names no entry and gets the page document.
  for (const char* path :
       {"/../../etc/passwd", "/assets/..%2F..%2Fetc%2Fpasswd", "/%2e%2e/%2e%2e/x",
        "/index.html%00.png", "/%FF%FE", "/\xC3\x28", "/assets/%zz"}) {
    // An unknown name is not a 404 here; the document comes back with status 200, so the body is
    // what proves that no other entry was reached.
    PageResponse r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, kDoc) << path;
  }
  // A URL not under the program's origin is the empty path.
  EXPECT_EQ(page_request_path("https://example.invalid/logo.png"), "");
  // This host begins with the same characters as the program's own, so a bare prefix comparison
  // would accept it; the origin has to end where the host ends.
  EXPECT_EQ(page_request_path("pimvorra://localhost.evil/logo.png"), "");
}

// Decoding works on bytes and the result is then made valid UTF-8. E2 82 AC is one complete
// character and is kept, while FF, which can never occur in UTF-8, and C3, a lead byte with
// nothing after it, each become the replacement character EF BF BD.
TEST_F(PageServerTest, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(page_request_path("pimvorra://localhost/a%5Fb"), "/a_b");
  EXPECT_EQ(page_request_path("pimvorra://localhost/%E2%82%AC"), "/\xE2\x82\xAC");
  EXPECT_EQ(page_request_path("pimvorra://localhost/%FF"), "/\xEF\xBF\xBD");
  EXPECT_EQ(page_request_path("pimvorra://localhost/%C3"), "/\xEF\xBF\xBD");
}

TEST_F(PageServerTest, MissingDocumentIsTheOnlyError) {
  // With the document gone the last fallback has nothing to give, which is what turns an unknown
  // path into a 500. The origin header must be present on that answer too.
  table_.files.erase("/index.html");
  PageResponse r = get("/nothing");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kPageOrigin);
}

// The body is looked at first: "<html>" is text/html even under "/x.js", and leading blanks and
// letter case do not hide a doctype. A path ending in ".svg" is the exception and wins over the
// body. Extensions are compared with their case, so "/a.CSS" falls through to
// application/octet-stream, and an empty body is typed by its extension alone.
TEST(ContentTypeFor, SniffsBeforeExtensionExceptForSvg) {
  struct Case {
    std::string body;
    const char* path;
    const char* type;
  } cases[] = {
      {"  \n<!doctype html><html>", "/index.html", "text/html"},
      {"<!DOCTYPE HTML>", "/served-under-any-name", "text/html"},
      {"<html>", "/x.js", "text/html"},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", "/logo.svg", "image/svg+xml"},
      {"<html>", "/logo.svg", "image/svg+xml"},
      {"export {}", "/a.js", "text/javascript"},
      {"export {}", "/a.mjs", "text/javascript"},
      {"body{}", "/a.css", "text/css"},
      {"{}", "/a.json", "application/json"},
      {"\x89PNG\r\n\x1A\nrest", "/a.bin", "image/png"},
      {"GIF89a", "/a", "image/gif"},
      {"plain", "/a.CSS", "application/octet-stream"},
      {"", "/empty.txt", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.body, c.path), c.type) << c.path;
}

TEST(BuildCspHeader, AddsSelfOnceAndKeepsOtherDirectives) {
  std::vector<CspHash> hashes = {{CspHash::Kind::Script, "'sha256-S'"},
                                 {CspHash::Kind::Style, "'sha256-T'"}};
  // Neither script-src nor style-src exists in this policy, so both are appended, each starting
  // with 'self' before its hash.
  EXPECT_EQ(build_csp_header("default-src 'self'; img-src 'self' data:", hashes),
            "default-src 'self'; img-src 'self' data:; script-src 'self' 'sha256-S'; "
            "style-src 'self' 'sha256-T'");
  // Of two directives with one name the later one counts: the first script-src is dropped, so
  // 'self' is added again behind the remaining source. Empty parts between semicolons disappear.
  EXPECT_EQ(build_csp_header(" script-src  'self'  ;; script-src https://x ; ", hashes),
            "script-src https://x 'self' 'sha256-S'; style-src 'self' 'sha256-T'");
  // Without hashes no directive is created, so a policy of 'none' is not widened.
  EXPECT_EQ(build_csp_header("default-src 'none'", {}), "default-src 'none'");
}

TEST(CspSha256Source, IsTheBase64DigestInQuotes) {
  // SHA-256 of the empty text.
  EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 53 is the opening quote and "sha256-" (8), the Base64 form of 32 bytes (44) and the closing
  // quote (1).
  EXPECT_EQ(csp_sha256_source("x").size(), 53u);
}

}  // namespace
}  // namespace pv
