#include "internal/sshutil/key_pair.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "internal/base/text.h"
#include "internal/sshutil/openssh_key.h"
#include "internal/sshutil/wire.h"

namespace orvalis::sshutil {

namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::size_t kKeyLen = 32;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string PublicBlob(std::string_view pub) {
  std::string blob;
  PutString(blob, kKeyType);
  PutString(blob, pub);
  return blob;
}

base::Result<std::string> Pkcs8PrivateKey(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(OpenSslError("encode PKCS#8 private key"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

base::OrderedJson ToJson(const KeyPair& pair) {
  base::OrderedJson j = base::OrderedJson::object();
  j["privateKey"] = pair.PrivateKey;
  j["publicKey"] = pair.PublicKey;
  return j;
}

base::Result<KeyPair> GenerateED25519KeyPair(std::string_view format) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return base::Fail(OpenSslError("generate ed25519 key"));

  std::string priv(kKeyLen, '\0'), pub(kKeyLen, '\0');
  std::size_t priv_len = priv.size(), pub_len = pub.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(priv.data()), &priv_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &pub_len) != 1 ||
      priv_len != kKeyLen || pub_len != kKeyLen) {
    return base::Fail(OpenSslError("read ed25519 key"));
  }

  std::string lower = base::ToLower(format);
  auto private_text = (lower == "pkcs8" || lower == "pem") ? Pkcs8PrivateKey(key.get())
                                                           : OpenSshEd25519PrivateKey(priv, pub);
  OPENSSL_cleanse(priv.data(), priv.size());
  if (!private_text) return base::Fail(private_text.error());

  KeyPair pair;
  pair.PrivateKey = std::move(*private_text);
  pair.PublicKey = std::string(kKeyType) + " " + Base64Encode(PublicBlob(pub)) + "\n";
  return pair;
}

}  // namespace orvalis::sshutil
