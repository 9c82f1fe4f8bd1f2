#include "commands/api_keys.hpp"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "data_app_fixture.hpp"
#include "framework/base64.hpp"
#include "framework/log.hpp"
#include "support/other_user.hpp"

namespace pv {
namespace {

using nlohmann::json;

constexpr const char* kText = "Test-Installation-Text1";  // 23 characters, this suite's own
constexpr const char* kDecryptionFailed =
    "Decryption failed — key may have been stored on a different machine";

std::array<unsigned char, 32> sha256(const std::string& s) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Deciphers a stored value the way the stored format is defined, independently of the vault:
// Base64 of nonce(12) || ciphertext || tag(16) under SHA-256(P machine "::" user "::" P).
std::optional<std::string> decipher_independently(const std::string& stored,
                                                  const std::string& machine,
                                                  const std::string& user) {
  auto blob = base64_decode(stored);
  if (!blob || blob->size() < 28) return std::nullopt;
  auto key = sha256(std::string(kText) + machine + "::" + user + "::" + kText);
  std::string plain(blob->size() - 28, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob->data()) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        blob->data() + 12, static_cast<int>(plain.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, blob->data() + blob->size() - 16) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plain;
}

class ApiKeyVault : public test::DataAppTest {
 protected:
  void SetUp() override {
    options->vault_text = kText;
    DataAppTest::SetUp();
    log::init(
        {.page_sink = [this](log::Level level, std::string_view target, std::string_view msg) {
          std::lock_guard lock(log_mutex);
          records.push_back({level, std::string(target), std::string(msg)});
        }});
  }
  void TearDown() override {
    log::shutdown();
    DataAppTest::TearDown();
  }

  std::string stored(const std::string& provider) {
    auto store = app->store("api_keys.json");
    EXPECT_TRUE(store);
    auto v = (*store)->get(provider);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  void plant(const std::string& provider, json value) {
    auto store = app->store("api_keys.json");
    ASSERT_TRUE(store);
    (*store)->set(provider, std::move(value));
  }
  std::string all_log_text() {
    std::lock_guard lock(log_mutex);
    std::string out;
    for (const auto& r : records) out += r.target + " " + r.message + "\n";
    return out;
  }

  struct Record {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::mutex log_mutex;
  std::vector<Record> records;
  test::ScopedEnv computer{"COMPUTERNAME", "desk-1"};
  test::ScopedEnv hostname{"HOSTNAME", "ignored-host"};
  test::ScopedEnv username{"USERNAME", "ada"};
  test::ScopedEnv user{"USER", "ignored-user"};
};

TEST_F(ApiKeyVault, StoresTheDefinedCipherFormat) {
  const std::string key = "sk-proj-abc123";
  ASSERT_TRUE(save_api_key(*app, "openai", key));
  auto value = stored("openai");
  EXPECT_EQ(value.size(), 4 * ((key.size() + 28 + 2) / 3));
  EXPECT_EQ(decipher_independently(value, "desk-1", "ada"), key);
  EXPECT_EQ(get_api_key(*app, "openai"), key);
  EXPECT_EQ(has_api_key(*app, "openai"), true);

  // Written to disk as a plain JSON string member, and readable in the next run.
  reopen();
  EXPECT_EQ(read_json("api_keys.json")["openai"], value);
  EXPECT_EQ(load_api_key(*app, "openai"), key);
}

TEST_F(ApiKeyVault, EmptyAndUnicodeKeysRoundTripWithAFreshNonceEachTime) {
  ASSERT_TRUE(save_api_key(*app, "e", ""));
  EXPECT_EQ(stored("e").size(), 40u);
  EXPECT_EQ(load_api_key(*app, "e"), "");

  const std::string key = " clé 🔑 with blanks ";
  ASSERT_TRUE(save_api_key(*app, "u", key));
  auto first = stored("u");
  ASSERT_TRUE(save_api_key(*app, "u", key));
  auto second = stored("u");
  EXPECT_NE(first, second);
  EXPECT_EQ(decipher_independently(first, "desk-1", "ada"), key);
  EXPECT_EQ(load_api_key(*app, "u"), key) << "not trimmed, not validated";
}

TEST_F(ApiKeyVault, TheMachineAndUserNamesComeFromTheEnvironmentInOrder) {
  struct Case {
    const char* name;
    const char* computername;
    const char* hostname;
    const char* username;
    const char* user;
    const char* machine_part;
    const char* user_part;
  };
  const Case cases[] = {
      {"first choice", "pc", "h", "u1", "u2", "pc", "u1"},
      {"fallbacks", nullptr, "h", nullptr, "u2", "h", "u2"},
      {"neither set", nullptr, nullptr, nullptr, nullptr, "unknown-host", "unknown-user"},
      {"empty counts as set", "", "h", "", "u2", "", ""},
      {"invalid UTF-8 counts as unset", "\xff", "h", "\xc3", "u2", "h", "u2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv a("COMPUTERNAME", c.computername), b("HOSTNAME", c.hostname),
        d("USERNAME", c.username), e("USER", c.user);
    ASSERT_TRUE(save_api_key(*app, "p", "secret-1"));
    EXPECT_EQ(decipher_independently(stored("p"), c.machine_part, c.user_part), "secret-1");
    EXPECT_EQ(load_api_key(*app, "p"), "secret-1");
  }
}

TEST_F(ApiKeyVault, AnotherMachineOrUserCannotDecipher) {
  ASSERT_TRUE(save_api_key(*app, "openai", "sk-1"));
  for (auto [var, value] : {std::pair{"COMPUTERNAME", "desk-2"}, std::pair{"USERNAME", "bob"}}) {
    test::ScopedEnv other(var, value);
    auto r = load_api_key(*app, "openai");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kDecryptionFailed);
    EXPECT_EQ(has_api_key(*app, "openai"), true);
  }
  options->vault_text = "Another-Installation-23";
  EXPECT_EQ(load_api_key(*app, "openai").error(), kDecryptionFailed);
}

TEST_F(ApiKeyVault, DamagedValuesFailWithoutChangingTheStore) {
  ASSERT_TRUE(save_api_key(*app, "good", "sk-good"));
  auto blob = *base64_decode(stored("good"));
  auto flipped = blob;
  flipped[14] ^= 1;
  auto bad_tag = blob;
  bad_tag.back() ^= 0x80;
  struct Case {
    const char* name;
    json value;
    std::string error;
  };
  const Case cases[] = {
      {"ciphertext bit", base64_encode(flipped), kDecryptionFailed},
      {"tag bit", base64_encode(bad_tag), kDecryptionFailed},
      {"13 bytes", base64_encode(std::string(13, 'a')), kDecryptionFailed},
      {"27 bytes", base64_encode(std::string(27, 'a')), kDecryptionFailed},
      // An old plaintext key that happens to be canonical Base64 of 13+ bytes cannot be told apart.
      {"base64-looking plaintext", "c2stcHJvai1hYmNkZWZnaGlq", kDecryptionFailed},
      {"null", nullptr, "Invalid key format for p"},
      {"number", 5, "Invalid key format for p"},
      {"object", json::object(), "Invalid key format for p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant("p", c.value);
    auto r = load_api_key(*app, "p");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ((*app->store("api_keys.json"))->get("p"), c.value) << "left as it was";
    EXPECT_EQ(has_api_key(*app, "p"), true) << "presence alone counts";
  }
  auto missing = load_api_key(*app, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No API key found for nobody. Please add one in Settings.");
}

TEST_F(ApiKeyVault, DecipheredBytesMustBeUtf8) {
  auto value = encrypt_api_key(*app, "ok\xff");
  ASSERT_TRUE(value);
  plant("p", *value);
  auto r = load_api_key(*app, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Invalid UTF-8: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("ok"), std::string::npos) << "no part of the key in the error";
}

TEST_F(ApiKeyVault, LegacyPlaintextIsReturnedOnceLoggedAndStoredEnciphered) {
  const std::string cases[] = {
      "sk-ant-api03_abc",  // outside the alphabet
      "c2stMTIz",          // canonical Base64, but only 6 bytes
      "",                  // decodes to nothing
  };
  for (const auto& legacy : cases) {
    SCOPED_TRACE(legacy);
    plant("anthropic", legacy);
    records.clear();
    EXPECT_EQ(load_api_key(*app, "anthropic"), legacy);
    auto now = stored("anthropic");
    EXPECT_NE(now, legacy);
    EXPECT_EQ(decipher_independently(now, "desk-1", "ada"), legacy);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "pimvorra_lib::commands::api_keys");
    EXPECT_EQ(records[0].message,
              "Migrating plaintext API key for 'anthropic' to encrypted storage");
    EXPECT_EQ(get_api_key(*app, "anthropic"), legacy);
    EXPECT_EQ(records.size(), 1u) << "migrated only once";
  }
}

TEST_F(ApiKeyVault, AnEncipheredValueThatNoLongerDecodesIsTakenAsPlaintext) {
  ASSERT_TRUE(save_api_key(*app, "p", "sk-12345"));  // 8 + 28 = 36 bytes: no padding
  ASSERT_TRUE(save_api_key(*app, "q", "sk-1234"));   // 35 bytes: one "="
  const std::string with_newline = stored("p") + "\n";
  std::string unpadded = stored("q");
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  for (const auto& text : {with_newline, unpadded}) {
    plant("r", text);
    EXPECT_EQ(load_api_key(*app, "r"), text);
    EXPECT_EQ(decipher_independently(stored("r"), "desk-1", "ada"), text);
  }
}

TEST_F(ApiKeyVault, KeysNeverReachALogLine) {
  const std::string secret = "sk-very-secret-value";
  ASSERT_TRUE(save_api_key(*app, "openai", secret));
  (void)load_api_key(*app, "openai");
  plant("legacy", secret + "_legacy");
  (void)load_api_key(*app, "legacy");
  {
    test::ScopedEnv other("COMPUTERNAME", "elsewhere");
    auto r = load_api_key(*app, "openai");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find(secret), std::string::npos);
  }
  close();
  EXPECT_EQ(all_log_text().find(secret), std::string::npos) << all_log_text();
  EXPECT_EQ(all_log_text().find(kText), std::string::npos);
}

TEST_F(ApiKeyVault, DeleteAndHasWorkOnPresenceOnly) {
  EXPECT_EQ(has_api_key(*app, "x"), false);
  EXPECT_TRUE(delete_api_key(*app, "x")) << "absent is no failure";
  plant("x", nullptr);
  EXPECT_EQ(has_api_key(*app, "x"), true);
  ASSERT_TRUE(delete_api_key(*app, "x"));
  EXPECT_EQ(has_api_key(*app, "x"), false);
}

// The other keys of a damaged file are not lost: the save keeps the file aside, and says so.
TEST_F(ApiKeyVault, AMalformedFileReadsAsEmptyAndTheNextSaveKeepsItAside) {
  write_file("api_keys.json", R"({"openai": "abc", )");
  reopen();
  EXPECT_EQ(has_api_key(*app, "openai"), false);
  EXPECT_EQ(load_api_key(*app, "openai").error(),
            "No API key found for openai. Please add one in Settings.");
  close();
  EXPECT_EQ(read_file("api_keys.json"), R"({"openai": "abc", )") << "not rewritten by reading";
  open_app();
  ASSERT_TRUE(save_api_key(*app, "mistral", "m"));
  close();
  auto j = read_json("api_keys.json");
  EXPECT_EQ(j.size(), 1u);
  EXPECT_TRUE(j.contains("mistral"));
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("api_keys.json.unreadable-"))
      aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0].filename().string()), R"({"openai": "abc", )");
  EXPECT_NE(all_log_text().find("Kept the unreadable store file " +
                                (dir / "api_keys.json").string() + " as " + aside[0].string()),
            std::string::npos)
      << all_log_text();
}

TEST_F(ApiKeyVault, OtherMembersOfTheFileAreLeftAlone) {
  write_file("api_keys.json", R"({"note": {"kept": true}, "openai": "sk-legacy"})");
  reopen();
  ASSERT_TRUE(save_api_key(*app, "grok", "g"));
  close();
  EXPECT_EQ(read_json("api_keys.json")["note"], json::parse(R"({"kept": true})"));
}

TEST_F(ApiKeyVault, AFolderInPlaceOfTheFileIsAStoreErrorForEveryCommand) {
  std::filesystem::create_directory(dir / "api_keys.json");
  reopen();
  std::vector<std::string> errors = {
      save_api_key(*app, "p", "k").error(), has_api_key(*app, "p").error(),
      delete_api_key(*app, "p").error(), get_api_key(*app, "p").error()};
  for (const auto& e : errors) EXPECT_EQ(e.rfind("Store error: ", 0), 0u) << e;
}

TEST_F(ApiKeyVault, WithoutAnInstallationTextNothingIsEncipheredOrDeciphered) {
  ASSERT_TRUE(save_api_key(*app, "openai", "sk-1"));
  test::ScopedEnv no_files("XDG_CONFIG_DIRS", (dir / "no-such-folder").c_str());
  for (std::optional<std::string> text :
       {std::optional<std::string>{}, std::optional<std::string>{"too-short"}}) {
    SCOPED_TRACE(text.value_or("(none)"));
    options->vault_text = text;
    if (!text) {
      // The build under test may carry a configured text; this case needs none at all.
      if (derive_storage_key(*app))
        GTEST_SKIP() << "this build has an installation text configured";
    }
    auto saved = save_api_key(*app, "anthropic", "sk-2");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("Encryption failed: Key vault is not configured", 0), 0u)
        << saved.error();
    EXPECT_EQ(has_api_key(*app, "anthropic"), false) << "nothing stored";
    auto loaded = load_api_key(*app, "openai");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().rfind("Key vault is not configured", 0), 0u) << loaded.error();
    if (text) {
      EXPECT_EQ(loaded.error().find(*text), std::string::npos);
    }
    EXPECT_EQ(has_api_key(*app, "openai"), true);
  }
}

TEST_F(ApiKeyVault, TheInstallationFileConfiguresTheText) {
  options->vault_text = std::nullopt;
  std::filesystem::create_directories(dir / "etc" / "pimvorra");
  std::ofstream(dir / "etc" / "pimvorra" / "vault-text") << kText << "\n";
  test::ScopedEnv dirs("XDG_CONFIG_DIRS", ("relative:" + (dir / "etc").string()).c_str());
  ASSERT_TRUE(save_api_key(*app, "openai", "sk-file"));
  EXPECT_EQ(decipher_independently(stored("openai"), "desk-1", "ada"), "sk-file");

  std::ofstream(dir / "etc" / "pimvorra" / "vault-text") << "Twenty-four-characters!!\n";
  auto r = load_api_key(*app, "openai");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not 23 ASCII characters"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("Twenty"), std::string::npos);
}

// The installation text that scripts/run makes (as root, through sudo) serves every desktop user
// of the machine, also one whose text an earlier version had made readable by root only.
TEST_F(ApiKeyVault, TheInstalledTextServesEveryUser) {
  options->vault_text = std::nullopt;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto file = dir / "etc" / "pimvorra" / "vault-text";
  const auto script = std::filesystem::path(PIMVORRA_TEST_DATA_DIR).parent_path().parent_path() /
                      "scripts" / "install-vault-text";
  test::ScopedEnv dirs("XDG_CONFIG_DIRS", (dir / "etc").c_str());
  for (const char* step : {"made", "earlier 0600"}) {
    SCOPED_TRACE(step);
    if (std::string_view(step) != "made")
      std::filesystem::permissions(file, std::filesystem::perms(0600));
    ASSERT_EQ(std::system((script.string() + " " + file.string()).c_str()), 0);
    const std::string answer = test::run_as_other_user([this] {
      auto enciphered = encrypt_api_key(*app, "sk-another-user");
      return enciphered ? std::string("enciphered") : enciphered.error();
    });
    EXPECT_EQ(answer, "enciphered");
  }
}

}  // namespace
}  // namespace pv
