#pragma once
// For the updater's tests: an Ed25519 key pair made at test time, and
// signatures and digests of byte strings in the manifests' hex forms.

#include <string>
#include <string_view>

namespace orvalis::updater::testing {

class TestKeyPair {
 public:
  TestKeyPair();
  ~TestKeyPair();
  TestKeyPair(const TestKeyPair&) = delete;
  TestKeyPair& operator=(const TestKeyPair&) = delete;

  // The raw public key as 64 lower-case hex digits.
  std::string PublicKeyHex() const;
  // The pure Ed25519 signature of `content` as 128 lower-case hex digits.
  std::string SignHex(std::string_view content) const;

 private:
  void* key_;  // EVP_PKEY*
};

// SHA-256 of `content` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view content);

}  // namespace orvalis::updater::testing
