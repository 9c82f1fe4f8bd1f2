/*
 * Keeps provider API keys in a store, enciphered with AES-256-GCM under a key that is derived
 * afresh for each operation and is not itself stored. Saving enciphers the text and writes Base64;
 * loading decodes that, tells old plaintext entries from enciphered ones by decoded length, and
 * deciphers or migrates them. The derived key depends on the installation text and on machine and
 * user names from the environment, so a value opens only where all of these are the same. Failures
 * come back as error results, except a failing random source or SHA-256, which ends the process.
 */
#include "commands/api_keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "commands/service_options.hpp"
#include "commands/vault_text.hpp"
#include "framework/base64.hpp"
#include "framework/log.hpp"
#include "framework/utf8.hpp"

namespace pv {
namespace {

constexpr std::string_view kTarget = "pimvorra_lib::commands::api_keys";
// The stored layout is nonce, ciphertext, tag, and reading and writing both slice by these sizes.
// Changing either makes existing entries unreadable.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// AES-GCM enciphers at most 2^36 - 32 bytes under one nonce.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP update calls take an int length; longer inputs go in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Shared by a blob that is too short, a cipher set-up failure and a tag mismatch, so callers
// cannot tell these apart.
constexpr std::string_view kDecryptionFailed =
    "Decryption failed — key may have been stored on a different machine";

using Key = std::array<std::uint8_t, 32>;

// Wipes the derived key when it goes out of scope.
struct KeyGuard {
  // A reference, so the guard must be declared after the key it wipes; it is then destroyed first,
  // while the key still exists.
  Key& key;
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Frees the context on every return path. The allocation may give null, which users test before
// the first cipher call; freeing null does nothing.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Takes the oldest queued error and drops the rest, so that a later failure on this thread does
// not report a stale one.
std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "cipher error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The position of the first byte that does not continue valid UTF-8, with the reason, or none.
std::optional<std::string> utf8_fault(std::string_view s) {
  const auto fault = utf8::first_fault(s);
  if (!fault) return std::nullopt;
  if (fault->truncated) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length,
                     fault->index);
}

// The first of the variables that is set and valid UTF-8 (empty counts), else the fallback.
std::string environment_name(const char* first, const char* second, std::string_view fallback) {
  // A variable with invalid UTF-8 is passed over as if unset, while an empty one is taken and
  // stops the search.
  for (const char* name : {first, second}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !utf8_fault(value)) return value;
  }
  return std::string(fallback);
}

void fill_random(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    // Without randomness no key can be enciphered safely; this is not a state to carry on in.
    std::fputs("pimvorra: the system's random source failed\n", stderr);
    std::abort();
  }
}

// Stored value -> key text; the legacy test has been made by the caller.
Result<std::string> decrypt(const App& app, const std::vector<std::uint8_t>& blob) {
  if (blob.size() < kNonceSize + kTagSize) return fail(std::string(kDecryptionFailed));
  auto key = derive_storage_key(app);
  if (!key) return fail(key.error());
  KeyGuard guard{*key};

  const std::uint8_t* nonce = blob.data();
  const std::uint8_t* cipher = blob.data() + kNonceSize;
  // Cannot wrap below zero, thanks to the length check above. A blob of 68 bytes has 40 bytes of
  // ciphertext at offset 12 and its tag at offset 52; one of 28 bytes holds an empty text.
  std::size_t cipher_size = blob.size() - kNonceSize - kTagSize;
  const std::uint8_t* tag = blob.data() + blob.size() - kTagSize;

  CipherContext c;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key->data(), nonce) != 1) {
    ERR_clear_error();
    return fail(std::string(kDecryptionFailed));
  }
  // Filled before the tag has been checked, so it must not leave this function until the final
  // step succeeds; each failure from here on wipes it.
  std::string plain(cipher_size, '\0');
  std::size_t done = 0;
  while (done < cipher_size) {
    int piece = static_cast<int>(std::min(kChunk, cipher_size - done));
    int out_len = 0;
    if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + done, &out_len,
                          cipher + done, piece) != 1) {
      ERR_clear_error();
      OPENSSL_cleanse(plain.data(), plain.size());
      return fail(std::string(kDecryptionFailed));
    }
    done += static_cast<std::size_t>(out_len);
  }
  // The expected tag has to be set before the final call, which does the comparison. GCM writes no
  // further bytes there.
  int final_len = 0;
  // The tag check inside the final step compares in constant time.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag)) !=
          1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + done,
                          &final_len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(std::string(kDecryptionFailed));
  }
  if (auto fault = utf8_fault(plain)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(fmt::format("Invalid UTF-8: {}", *fault));
  }
  return plain;
}

Result<std::shared_ptr<Store>> open_store(App& app) {
  auto store = app.store(std::string(kApiKeysFile));
  if (!store) return fail(fmt::format("Store error: {}", store.error()));
  return store;
}

}  // namespace

// Hashes text, machine, "::", user, "::", text into the 32-byte key. Any change to the order,
// separators or fallback names gives another key, and entries already stored no longer open.
Result<Key> derive_storage_key(const App& app) {
  auto text = vault_installation_text(service_options(app)->vault_text);
  if (!text) return fail(text.error());
  std::string machine = environment_name("COMPUTERNAME", "HOSTNAME", "unknown-host");
  std::string user = environment_name("USERNAME", "USER", "unknown-user");

  std::string material;
  // The exact final length, the 4 being the two separators: the appends never reallocate, which
  // would leave unwiped copies of the text in freed memory.
  material.reserve(text->size() * 2 + machine.size() + user.size() + 4);
  material += *text;
  material += machine;
  material += "::";
  material += user;
  material += "::";
  material += *text;

  Key key{};
  unsigned int size = 0;
  bool ok =
      EVP_Digest(material.data(), material.size(), key.data(), &size, EVP_sha256(), nullptr) == 1;
  OPENSSL_cleanse(material.data(), material.size());
  OPENSSL_cleanse(text->data(), text->size());
  if (!ok || size != key.size()) {
    // SHA-256 over a short buffer does not fail on a working library.
    std::fputs("pimvorra: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return key;
}

Result<std::string> encrypt_api_key(const App& app, std::string_view plain) {
  if (plain.size() > kMaxPlaintext) {
    return fail("Encryption failed: the key is longer than AES-GCM can encipher");
  }
  auto key = derive_storage_key(app);
  if (!key) return fail(fmt::format("Encryption failed: {}", key.error()));
  KeyGuard guard{*key};

  // Sized once for all three parts, so a 40-byte key gives 68 bytes. The nonce is drawn anew for
  // each call, because GCM must not use one twice under the same key.
  std::vector<std::uint8_t> blob(kNonceSize + plain.size() + kTagSize);
  fill_random(blob.data(), kNonceSize);

  CipherContext c;
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key->data(), blob.data()) != 1) {
    return fail(fmt::format("Encryption failed: {}", openssl_error()));
  }
  std::uint8_t* out = blob.data() + kNonceSize;
  std::size_t done = 0;
  while (done < plain.size()) {
    int piece = static_cast<int>(std::min(kChunk, plain.size() - done));
    int out_len = 0;
    if (EVP_EncryptUpdate(c.ctx, out + done, &out_len,
                          reinterpret_cast<const unsigned char*>(plain.data()) + done,
                          piece) != 1) {
      return fail(fmt::format("Encryption failed: {}", openssl_error()));
    }
    done += static_cast<std::size_t>(out_len);
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(c.ctx, out + done, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          blob.data() + kNonceSize + plain.size()) != 1) {
    return fail(fmt::format("Encryption failed: {}", openssl_error()));
  }
  return base64_encode(blob);
}

Result<std::string> load_api_key(App& app, std::string_view provider) {
  auto store = open_store(app);
  if (!store) return fail(store.error());
  auto stored = (*store)->get(provider);
  if (!stored)
    return fail(fmt::format("No API key found for {}. Please add one in Settings.", provider));
  if (!stored->is_string()) return fail(fmt::format("Invalid key format for {}", provider));
  const auto& text = stored->get_ref<const std::string&>();

  // Legacy or enciphered is decided by the decoded length alone; nothing is deciphered first.
  auto blob = base64_decode(text);
  // Text that is not Base64, or decodes to 12 bytes or fewer, has no room beyond a nonce and
  // counts as plaintext. From 13 to 27 bytes it counts as enciphered and decrypt() rejects it.
  if (!blob || blob->size() <= kNonceSize) {
    log::info(kTarget, "Migrating plaintext API key for '{}' to encrypted storage", provider);
    // If enciphering fails, the entry stays plaintext and the key is still returned; the next load
    // tries again.
    if (auto enciphered = encrypt_api_key(app, text)) {
      (*store)->set(std::string(provider), std::move(*enciphered));
    }
    return text;
  }
  return decrypt(app, *blob);
}

Result<StoreChange> save_api_key(App& app, const std::string& provider, const std::string& key) {
  auto store = open_store(app);
  if (!store) return fail(store.error());
  // Enciphered before the store is touched, so a failure leaves the previous entry in place. An
  // empty key still gives a 28-byte blob, which loading recognises as enciphered.
  auto enciphered = encrypt_api_key(app, key);
  if (!enciphered) return fail(enciphered.error());
  auto change = (*store)->set(provider, std::move(*enciphered));
  return StoreChange{*store, change};
}

Result<bool> has_api_key(App& app, const std::string& provider) {
  auto store = open_store(app);
  if (!store) return fail(store.error());
  // Tells only that an entry exists, not that it can be deciphered here.
  return (*store)->has(provider);
}

Result<StoreChange> delete_api_key(App& app, const std::string& provider) {
  auto store = open_store(app);
  if (!store) return fail(store.error());
  auto change = (*store)->remove(provider);
  return StoreChange{*store, change};
}

Result<std::string> get_api_key(App& app, const std::string& provider) {
  // Reading through here can also write, since a plaintext entry is migrated on the way.
  return load_api_key(app, provider);
}

}  // namespace pv
