#pragma once
// A throw-away minisign key pair made by Debian's minisign (no password), and signatures of test
// packages made with it. Nothing of it outlives the object.
#include <string>

#include "support/temp_dir.hpp"

namespace pv::test {

class MinisignKeys {
 public:
  MinisignKeys();  // throws when minisign cannot make the pair
  // The key file as `minisign -G` wrote it, and its Base64 (the manifest's form).
  const std::string& public_key_file() const { return public_key_file_; }
  std::string public_key_base64() const;
  // The .minisig text for `data`; `legacy` signs the data itself ("Ed") instead of its hash.
  std::string sign(const std::string& data, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1 file:package") const;
  // The same, as the Base64 that an update manifest carries.
  std::string sign_base64(const std::string& data, bool legacy = false,
                          const std::string& trusted_comment = "timestamp:1 file:package") const;
  // An update package's signature as a release signs it: its trusted comment names `version`
  // beside minisign's own fields ("timestamp:1\tfile:package\tversion:<version>").
  std::string release_signature(const std::string& data, const std::string& version,
                                bool legacy = false) const;

 private:
  TempDir dir_;
  std::string public_key_file_;
};

}  // namespace pv::test
