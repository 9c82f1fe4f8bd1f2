#pragma once
// minisign public keys and signatures (Ed25519 via libsodium): the key id must match, the
// signature must hold over the data ("Ed") or over its BLAKE2b-512 hash ("ED", the default of
// current minisign), and the global signature must hold over the signature and its trusted
// comment, so that the comment cannot be swapped.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace pv {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key in any of its usual forms: the key file's text (an untrusted-comment line
// and the key line), the standard Base64 of that text (as the application manifest holds it),
// or the key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The key id as minisign prints it (16 upper-case hex digits, most significant byte first).
std::string minisign_key_id_hex(const std::array<std::uint8_t, 8>& key_id);

// Verifies `data` against a signature file's text or its standard Base64. Gives the trusted
// comment, which the global signature has just shown to be the signer's own.
Result<std::string> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature,
                                    const MinisignPublicKey& key);

}  // namespace pv
