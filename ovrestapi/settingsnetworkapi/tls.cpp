/*
 * Reads certificates and private keys from PEM text with OpenSSL, describes a certificate's names
 * and validity, and compares a key with a certificate. PemBlocks splits a text into typed DER
 * blocks, from which ParseCertificate and PublicKeyOf build objects held by owning pointers.
 * SummarizeCert looks for the first certificate block, while validateCertKeyPair takes the first
 * block of each text whatever its type and ends by calling SummarizeCert. OpenSSL's error queue is
 * shared by all calls on a thread, so it is emptied after failed parses to keep old errors out of
 * later messages.
 */
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "ovrestapi/settingsnetworkapi/settingsnetworkapi.h"

namespace orvalis::settingsnetworkapi {

namespace {

// The free function is a template argument, so the deleter holds no state. It must return void,
// which BIO_free_all does and BIO_free does not.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

struct PemBlock {
  std::string type;
  std::string der;
};

// The PEM blocks of a text in order; text around and between them is
// skipped, as is a block whose base64 does not decode.
std::vector<PemBlock> PemBlocks(const std::string& text) {
  std::vector<PemBlock> out;
  // The BIO reads the text in place without copying it, so `text` must outlive it.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // DER may contain zero bytes, so the length is passed along. Both values are copied before
    // OpenSSL's buffers are freed below.
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of the text leaves a "no start line" error in the queue, which OpenSSLError
  // would otherwise report for a later failure.
  ERR_clear_error();
  return out;
}

// Takes the oldest queued error, which is nearest to the cause, and drops the rest. The fallback
// serves when the queue is empty.
std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

base::Result<X509Ptr> ParseCertificate(const std::string& der) {
  // d2i_X509 moves the pointer it is given, so it gets a copy and not the string's own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail(OpenSSLError("malformed certificate"));
  return cert;
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // RFC 2253, but UTF-8 kept readable instead of escaped byte by byte.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // Text in a memory BIO has no terminating zero, so its length must come from here. The pointer
  // belongs to the BIO, hence the copy.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Gives an empty text for a time that cannot be read, and drops the seconds. For 20260305090700Z
// the fields are day 5, month 2 and year 126, which become "5 Mar 2026, 09:07 UTC".
std::string TimeText(const ASN1_TIME* t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "";
  return fmt::format("{} {} {}, {:02}:{:02} UTC", tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

// The public key a private key's DER gives: PKCS #1 RSA, PKCS #8 (RSA and
// ECDSA only), or SEC 1 EC. Other kinds give none.
KeyPtr PublicKeyOf(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const long size = static_cast<long>(der.size());
  const unsigned char* p = begin;
  KeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size));
  if (!key) {
    // A failed attempt may have moved the pointer, so every format starts again from the first
    // byte.
    p = begin;
    P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size));
    if (info) {
      KeyPtr k(EVP_PKCS82PKEY(info.get()));
      // An Ed25519 key parses as PKCS #8 but is left out here, so the result stays empty. Once the
      // wrapper has parsed, SEC 1 is not tried.
      if (k && (EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_EC)) {
        key = std::move(k);
      }
      ERR_clear_error();
      return key;
    }
    p = begin;
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, size));
  }
  ERR_clear_error();
  return key;
}

// The encoding names the algorithm along with the key, so equal bytes mean the same key of the
// same kind. OpenSSL allocates the buffer because `out` starts null.
std::optional<std::string> PublicDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(key, &out);
  if (len <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

}  // namespace

base::Result<CertSummary> SummarizeCert(const std::string& pemText) {
  auto blocks = PemBlocks(pemText);
  const PemBlock* chosen = nullptr;
  for (const auto& b : blocks) {
    // Blocks of other types are passed over, so a text that starts with its private key still
    // gives a summary.
    if (b.type == "CERTIFICATE") {
      chosen = &b;
      break;
    }
  }
  if (chosen == nullptr) return base::Fail("no CERTIFICATE block found");
  auto cert = ParseCertificate(chosen->der);
  if (!cert) return base::Fail(cert.error());
  // Names and times read through this pointer belong to `cert`; the summary holds copies as
  // strings.
  X509* c = cert->get();
  return CertSummary{NameText(X509_get_subject_name(c)), NameText(X509_get_issuer_name(c)),
                     TimeText(X509_get0_notBefore(c)), TimeText(X509_get0_notAfter(c))};
}

// Checks the certificate before the key, so with both bad the certificate is reported. A key in
// front of the certificate fails as "parse cert: ", since only the first block counts here.
base::Result<CertSummary> validateCertKeyPair(const std::string& certPEM, const std::string& keyPEM) {
  auto cert_blocks = PemBlocks(certPEM);
  if (cert_blocks.empty()) return base::Fail("invalid certificate PEM");
  auto cert = ParseCertificate(cert_blocks.front().der);
  if (!cert) return base::Fail("parse cert: " + cert.error().message());
  auto key_blocks = PemBlocks(keyPEM);
  if (key_blocks.empty()) return base::Fail("invalid key PEM");
  // Without a public key from PublicKeyOf, as for Ed25519, the comparison is skipped and the
  // summary is returned.
  if (KeyPtr pub = PublicKeyOf(key_blocks.front().der)) {
    auto from_key = PublicDer(pub.get());
    auto from_cert = PublicDer(X509_get0_pubkey(cert->get()));
    if (from_key && from_cert && *from_key != *from_cert) return base::Fail("certificate does not match private key");
  }
  return SummarizeCert(certPEM);
}

}  // namespace orvalis::settingsnetworkapi
