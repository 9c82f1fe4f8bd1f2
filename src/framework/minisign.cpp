/*
 * Reads minisign public keys and checks data against minisign signatures with libsodium. Keys and
 * signatures may come as the file text or as Base64 around it, and a key also as its bare key
 * line. Verification goes through the file's shape, the algorithm, the key id, the signature over
 * the data and last the signature over the trusted comment. The comment is returned only when all
 * of these hold.
 */
#include "framework/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "framework/base64.hpp"

namespace pv {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends in a blank, unlike the prefix above, so that the returned comment starts at its first
// character.
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines are views, so the text must outlive them. Empty lines at the end are dropped but those
// in between count, which matters to the callers' exact line counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  // A final line break leaves no empty last line.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The file text itself, or the text that a Base64 wrapping decodes to.
std::optional<std::string> unwrap(std::string_view text) {
  text = trim(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string inner(decoded->begin(), decoded->end());
  // Base64 that decodes to something else, such as a bare key, is not a file; the key parser then
  // falls back to reading it as a key line.
  if (!trim(inner).starts_with(kUntrusted)) return std::nullopt;
  return inner;
}

bool sodium_ready() {
  // sodium_init gives 0 at first, 1 when already done and -1 on failure. The static runs it once,
  // even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string minisign_key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  // The id is stored with its lowest byte first, so it is printed backwards: 01 02 03 04 05 06 07
  // 08 becomes "0807060504030201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string_view key_line = trim(text);
  // Declared outside the block because `key_line` may point into it until the decoding below.
  std::string file;
  if (auto inner = unwrap(text)) {
    file = std::move(*inner);
    const auto lines = split_lines(file);
    if (lines.size() != 2)
      return fail("the public key file must have a comment line and a key line");
    key_line = trim(lines[1]);
  }
  auto bytes = base64_decode(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (!bytes || bytes->size() != 42) return fail("the public key is not a minisign key");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return fail("the public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                                    const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  auto file = unwrap(signature);
  if (!file) return fail("the signature is not a minisign signature");
  const auto lines = split_lines(*file);
  if (lines.size() != 4 || !lines[2].starts_with(kTrusted)) {
    return fail("the signature is not a minisign signature");
  }
  auto sig = base64_decode(trim(lines[1]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return fail("the signature is not a minisign signature");
  // "ED" signs a BLAKE2b hash of the data, "Ed" the data itself. Checking one in the manner of the
  // other would fail.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return fail("the signature uses an unknown algorithm");

  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(sig->begin() + 2, 8, key_id.begin());
  // Gives a clearer message than a failed check would. A matching id proves nothing by itself, as
  // anyone can copy it.
  if (key_id != key.key_id) {
    return fail(fmt::format("the signature was made with key {}, not with the trusted key {}",
                            minisign_key_id_hex(key_id), minisign_key_id_hex(key.key_id)));
  }
  // Points into `sig`, which must stay alive and unchanged until the second check.
  const std::uint8_t* ed_sig = sig->data() + 10;

  int verified = -1;
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    // The full 64-byte hash without a key; another length would give a different hash, and the
    // signature would not match.
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(ed_sig, hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(ed_sig, data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return fail("the signature does not match the data");

  // The global signature covers the signature bytes followed by the trusted comment.
  const std::string_view trusted = lines[2].substr(kTrusted.size());
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail("the signature's trusted comment is not signed");
  }
  // Joining the comment to this signature's bytes ties the two together, so a comment taken from
  // another signature fails. The "trusted comment: " prefix is not part of the signed bytes.
  std::vector<std::uint8_t> signed_comment(ed_sig, ed_sig + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the signature's trusted comment has been altered");
  }
  // Copied, because the view points into the local `file`.
  return std::string(trusted);
}

}  // namespace pv
