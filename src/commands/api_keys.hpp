#pragma once
// The API-key vault: one key per provider id in "api_keys.json", each stored as standard padded
// Base64 of nonce(12) || AES-256-GCM ciphertext || tag(16). The cipher key is SHA-256 of
// P || machine || "::" || user || "::" || P, derived anew for every use, where P is the
// installation's 23-character vault text (see docs/architecture.md, "Key vault"), the machine is
// COMPUTERNAME, else HOSTNAME, else "unknown-host", and the user USERNAME, else USER, else
// "unknown-user". Keys never appear in a log line or an error text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace pv {

inline constexpr std::string_view kApiKeysFile = "api_keys.json";

// The 32-byte cipher key. Fails only when no installation text is configured (or the configured
// one is not 23 ASCII characters); the text names the problem, never the value.
Result<std::array<std::uint8_t, 32>> derive_storage_key(const App& app);

// Enciphers a key text into the stored Base64 form, with a fresh random nonce.
// Errors: "Encryption failed: {}", or the derivation's configuration error.
Result<std::string> encrypt_api_key(const App& app, std::string_view key);

// The plaintext key of a provider, for the prompt pipeline, the model list and `get_api_key`.
// A legacy plaintext entry is returned as it is and stored again enciphered. Errors:
// "Store error: {}", "No API key found for {}. Please add one in Settings.",
// "Invalid key format for {}", "Decryption failed — key may have been stored on a different
// machine", "Invalid UTF-8: {}", or the derivation's configuration error.
Result<std::string> load_api_key(App& app, std::string_view provider);

// Commands. The changing ones give the change, to be followed to its write.
Result<StoreChange> save_api_key(App& app, const std::string& provider, const std::string& key);
Result<bool> has_api_key(App& app, const std::string& provider);            // no decoding at all
Result<StoreChange> delete_api_key(App& app, const std::string& provider);  // absent: no change
Result<std::string> get_api_key(App& app, const std::string& provider);

}  // namespace pv
