/*
 * Makes Ed25519 keys, signatures and SHA-256 digests with OpenSSL for the tests. Results are
 * encoded as hex from the length OpenSSL reports.
 */
#include "internal/updater/test_keys.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "internal/base/text.h"

namespace orvalis::updater::testing {

// OpenSSL returns null on failure; the constructor then throws, so no object exists without a key.
TestKeyPair::TestKeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (key_ == nullptr) throw std::runtime_error("generate Ed25519 key");
}

TestKeyPair::~TestKeyPair() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string TestKeyPair::PublicKeyHex() const {
  unsigned char raw[32];
  // Goes in as the buffer's capacity and comes back as the bytes written: 32, hence 64 hex digits.
  std::size_t len = sizeof(raw);
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

std::string TestKeyPair::SignHex(std::string_view content) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof(sig);
  // The digest must be null, because Ed25519 does its own hashing.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  // Ed25519 signs in one call; OpenSSL offers no piecewise update for it.
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  EVP_MD_CTX_free(ctx);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

std::string Sha256Hex(std::string_view content) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace orvalis::updater::testing
