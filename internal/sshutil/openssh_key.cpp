#include "internal/sshutil/openssh_key.h"

#include <array>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "internal/sshutil/wire.h"

namespace orvalis::sshutil {

namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::size_t kKeyLen = 32;

std::string PemBlock(std::string_view label, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

}  // namespace

base::Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(what));
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return base::Errorf("{}: {}", what, buf.data());
}

// Cipher and KDF "none", one key, an empty comment, the private section
// padded to the 8-byte block with 1, 2, 3, ...
base::Result<std::string> OpenSshEd25519PrivateKey(std::string_view seed, std::string_view pub) {
  std::uint32_t check = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) {
    return base::Fail(OpenSslError("generate check bytes"));
  }
  std::string public_blob;
  PutString(public_blob, kKeyType);
  PutString(public_blob, pub);

  std::string section;
  PutUint32(section, check);
  PutUint32(section, check);
  PutString(section, kKeyType);
  PutString(section, pub);
  PutUint32(section, static_cast<std::uint32_t>(seed.size() + pub.size()));
  section.append(seed);
  section.append(pub);
  PutString(section, "");
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;

  std::string body("openssh-key-v1", 15);  // the magic includes its NUL
  PutString(body, "none");
  PutString(body, "none");
  PutString(body, "");
  PutUint32(body, 1);
  PutString(body, public_blob);
  PutString(body, section);
  std::string pem = PemBlock("OPENSSH PRIVATE KEY", body);
  OPENSSL_cleanse(section.data(), section.size());
  OPENSSL_cleanse(body.data(), body.size());
  return pem;
}

std::optional<std::string> Pkcs8Ed25519AsOpenSsh(std::string_view pem, const char* passphrase) {
  if (pem.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos &&
      pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string_view::npos) {
    return std::nullopt;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::nullopt;
  // A null passphrase must not fall back to OpenSSL's terminal prompt.
  static char empty[] = "";
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, passphrase != nullptr ? const_cast<char*>(passphrase) : empty),
      &EVP_PKEY_free);
  ERR_clear_error();
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  std::string seed(kKeyLen, '\0'), pub(kKeyLen, '\0');
  std::size_t seed_len = seed.size(), pub_len = pub.size();
  bool ok = EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &seed_len) == 1 &&
            EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &pub_len) == 1 &&
            seed_len == kKeyLen && pub_len == kKeyLen;
  std::optional<std::string> out;
  if (ok) {
    if (auto text = OpenSshEd25519PrivateKey(seed, pub)) out = std::move(*text);
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

}  // namespace orvalis::sshutil
