/*
 * Turns a request URL into a complete PageResponse. answer_page_request drives the rest:
 * page_request_path reduces the URL to a decoded path, asset_key_from_path makes a table key of
 * it, and a chain of fallbacks picks the entry to serve. The key that finally matched, not the
 * requested path, decides the content type and whether the HTML steps run. For HTML, the start
 * script is inserted and hashed before build_csp_header merges the hashes into the policy.
 */
#include "lib/page_assets.hpp"

#include <array>
#include <cstring>

#include <openssl/sha.h>

#include "framework/base64.hpp"
#include "framework/log.hpp"
#include "framework/utf8.hpp"

namespace pv {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib::page";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so a decoded "%" is not decoded again: "%2541" becomes "%41". A malformed
// or cut-off escape such as "%zz" or a final "%4" is copied through unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Folds only `text`, and only its ASCII letters, so `prefix` must already be in upper case; a
// lower-case letter in it would never match.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != prefix[i]) return false;
  }
  return true;
}

// The HTML openings of the usual sniffing rules, each to be followed by a blank or ">".
std::optional<std::string> sniff(std::string_view body) {
  auto has = [&](std::string_view magic) {
    return body.size() >= magic.size() && std::memcmp(body.data(), magic.data(), magic.size()) == 0;
  };
  if (has("\x89PNG\r\n\x1A\n")) return "image/png";
  if (has("wOF2") || has("wOFF")) return "application/font-woff";
  if (has("GIF87a") || has("GIF89a")) return "image/gif";
  if (has("\xFF\xD8\xFF")) return "image/jpeg";
  if (body.size() >= 12 && has("RIFF") && body.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed because the magic starts with a NUL byte: built from the bare
  // literal, the view would be empty and match every body.
  if (has(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (has("%PDF-")) return "application/pdf";
  std::size_t start = body.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(start);
  static constexpr std::array<std::string_view, 17> kHtml = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (std::string_view opening : kHtml) {
    if (!starts_with_ci(rest, opening)) continue;
    if (opening == "<!--") return "text/html";
    // The next character keeps short names from matching longer ones: "<BODY>" passes the "<B"
    // test but has "O" next, so the loop goes on to "<BODY". A body that ends right after the
    // opening does not count.
    if (rest.size() > opening.size() &&
        (rest[opening.size()] == ' ' || rest[opening.size()] == '>'))
      return "text/html";
  }
  return std::nullopt;
}

}  // namespace

// Names are compared exactly, case included, and the first match wins. The view points into this
// response's headers, so it must not outlive them; a missing header and an empty value look the
// same.
std::string_view PageResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::string asset_key_from_path(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  // The bound includes path.size(), so an empty path or one ending in a separator yields a last
  // empty segment, which is dropped; the step past the end then stops the loop. "a//b/./c" gives
  // "/a/b/c".
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key.append(segment);
    }
    i = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

std::string content_type_for(std::string_view body, std::string_view path) {
  // An SVG may open with a comment, which sniff would report as text/html, so here the name
  // decides. For other files the content wins: PNG bytes stored as "logo.txt" are served as
  // image/png.
  if (!ends_with(path, ".svg")) {
    if (auto sniffed = sniff(body)) return *sniffed;
  }
  std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "css") return "text/css";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

// Parses the policy into an ordered list, adds the hashes and writes it out again with normalised
// blanks. With one script hash H, "img-src data:; script-src 'self'" becomes "img-src data:;
// script-src 'self' H".
std::string build_csp_header(std::string_view policy, const std::vector<CspHash>& hashes) {
  // Directives in the policy's order; a name given twice keeps its last sources.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  // Finds a directive or appends an empty one. The reference points into the vector, so a later
  // call that appends may invalidate it; finish with one before asking for the next.
  auto directive = [&](std::string_view name) -> std::vector<std::string>& {
    for (auto& [n, sources] : directives) {
      if (n == name) return sources;
    }
    directives.emplace_back(std::string(name), std::vector<std::string>{});
    return directives.back().second;
  };
  std::size_t i = 0;
  while (i <= policy.size()) {
    std::size_t end = policy.find(';', i);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view piece = policy.substr(i, end - i);
    std::vector<std::string> words;
    std::size_t j = 0;
    while (j < piece.size()) {
      std::size_t s = piece.find_first_not_of(" \t\r\n", j);
      if (s == std::string_view::npos) break;
      std::size_t e = piece.find_first_of(" \t\r\n", s);
      if (e == std::string_view::npos) e = piece.size();
      words.emplace_back(piece.substr(s, e - s));
      j = e;
    }
    if (!words.empty()) {
      auto& sources = directive(words.front());
      // A repeated name keeps the place of its first mention: "a x; b y; a z" comes out as "a z; b
      // y".
      sources.assign(words.begin() + 1, words.end());
    }
    i = end + 1;
  }
  for (auto kind : {CspHash::Kind::Script, CspHash::Kind::Style}) {
    std::vector<std::string> mine;
    for (const auto& hash : hashes) {
      if (hash.kind == kind) mine.push_back(hash.source);
    }
    // Without hashes of this kind the directive must not be created: a new style-src would take
    // over from default-src for styles. For the same reason a directive created below needs
    // "'self'", or the page's own files would be refused.
    if (mine.empty()) continue;
    auto& sources = directive(kind == CspHash::Kind::Script ? "script-src" : "style-src");
    bool has_self = false;
    for (const auto& s : sources) has_self = has_self || s == "'self'";
    if (!has_self) sources.emplace_back("'self'");
    sources.insert(sources.end(), mine.begin(), mine.end());
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string page_request_path(std::string_view url) {
  std::size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  if (url.substr(0, kPageOrigin.size()) != kPageOrigin) return {};
  std::string_view path = url.substr(kPageOrigin.size());
  if (!path.empty() && path.front() != '/') return {};  // another host that merely starts alike
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return utf8::to_valid(percent_decode(path));
}

// A request for "/docs" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html";
// that last step also answers unknown paths, with status 200. server.table must point to a table.
PageResponse answer_page_request(const PageServer& server, std::string_view url,
                                 std::string_view head_script) {
  std::string path = page_request_path(url);
  // Empty means the origin's root or a URL that page_request_path turned down; both get the start
  // document.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  std::string key = asset_key_from_path(path);
  std::optional<std::string> body = server.table->get(key);
  if (!body) {
    for (std::string_view suffix : {".html", "/index.html"}) {
      log::debug(kTarget, "Asset `{}` not found; fallback to {}{}", key, path, suffix);
      key = asset_key_from_path(path + std::string(suffix));
      body = server.table->get(key);
      if (body) break;
    }
  }
  if (!body) {
    log::debug(kTarget, "Asset `{}` not found; fallback to index.html", key);
    key = "/index.html";
    body = server.table->get(key);
  }
  PageResponse response;
  if (!body) {
    log::error(kTarget, "Asset `{}` not found and no page document to fall back to", path);
    response.status = 500;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
    return response;
  }
  response.headers.emplace_back("Content-Type", content_type_for(*body, key));
  if (ends_with(key, ".html")) {
    *body = utf8::to_valid(*body);
    std::vector<CspHash> hashes = server.hashes;
    if (!head_script.empty()) {
      const std::string element = "<script>" + std::string(head_script) + "</script>";
      // At the end of the head: the character set's declaration stays within the document's
      // first bytes, where it is looked for, and the module scripts run only once the whole
      // document is parsed.
      std::size_t head = body->find("</head>");
      body->insert(head == std::string::npos ? 0 : head, element);
      // The hash covers head_script exactly as inserted, without the tags. If the two texts
      // differed by one byte, the browser would refuse to run the script under the policy.
      hashes.push_back({CspHash::Kind::Script, csp_sha256_source(head_script)});
    }
    if (!server.csp.empty()) {
      response.headers.emplace_back("Content-Security-Policy",
                                    build_csp_header(server.csp, hashes));
    }
  }
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
  response.body = std::move(*body);
  return response;
}

// Encodes the 32 raw digest bytes, not their hex form; the single quotes are part of a policy's
// hash source.
std::string csp_sha256_source(std::string_view script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size())) +
         "'";
}

}  // namespace pv
