/*
 * MakePair turns a PairSpec into a new key and a certificate signed with that same key, even when
 * the spec names another issuer. Both are written to memory BIOs, which BioText empties into
 * strings and frees. Two calls with equal specs give different keys, which is how tests get pairs
 * that do not match.
 */
#pragma once
// For tests: certificates and keys made with OpenSSL on the spot (RSA,
// ECDSA P-256 and Ed25519), with chosen names and validity, as PEM texts.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvalis::settingsnetworkapi::testing {

struct TestPair {
  std::string cert;
  std::string key;  // PKCS #8 unless asked otherwise
};

struct PairSpec {
  // Any word other than rsa and ec gives an Ed25519 key.
  std::string kind = "rsa";  // rsa, ec, ed25519
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "orvalis.test"}};
  std::vector<std::pair<std::string, std::string>> issuer;  // empty: the subject
  // Written as year, month, day, hour, minute, second and Z for UTC.
  std::string not_before = "20260305090700Z";
  std::string not_after = "20360305090700Z";
  // Ed25519 has no such form, so this goes with rsa and ec.
  bool traditional_key = false;  // "RSA PRIVATE KEY" / "EC PRIVATE KEY"
};

// Takes over the BIO and frees it. The text is copied out first because `data` points into the
// BIO's own memory.
inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Entries are appended in the given order, each as a component of its own. The caller must free
// the name.
inline X509_NAME* MakeName(const std::vector<std::pair<std::string, std::string>>& entries) {
  X509_NAME* name = X509_NAME_new();
  for (const auto& [field, value] : entries) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  }
  return name;
}

inline TestPair MakePair(const PairSpec& spec = {}) {
  // The key size travels through a variadic call that reads a size_t, so a plain int literal would
  // have the wrong width.
  EVP_PKEY* key = spec.kind == "rsa" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                  : spec.kind == "ec" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) throw std::runtime_error("keygen");
  X509* cert = X509_new();
  // Versions count from zero in the encoding, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), spec.not_before.c_str());
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), spec.not_after.c_str());
  X509_set_pubkey(cert, key);
  X509_NAME* subject = MakeName(spec.subject);
  X509_NAME* issuer = MakeName(spec.issuer.empty() ? spec.subject : spec.issuer);
  // The certificate takes copies of the names, so both originals are freed right after.
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  // Signing comes after the last field is set, since the signature covers them all. Ed25519 hashes
  // by itself and accepts no separate digest.
  X509_sign(cert, key, spec.kind == "ed25519" ? nullptr : EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, cert);
  BIO* k = BIO_new(BIO_s_mem());
  if (spec.traditional_key) {
    PEM_write_bio_PrivateKey_traditional(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return {BioText(c), BioText(k)};
}

}  // namespace orvalis::settingsnetworkapi::testing
