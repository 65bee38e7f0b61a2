/*
 * Makes and checks bcrypt hashes through crypt_r. HashPassword builds a setting from a random salt
 * and passes it to Crypt; CheckPassword passes the stored hash as the setting and compares the two
 * texts. CheckDummyPassword runs that same check against a hash kept for the purpose.
 */
#include "internal/ovuser/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace orvalis::ovuser {

namespace {

// crypt_r's result for `password` under the settings of `setting`, or the
// empty text on failure.
std::string Crypt(std::string_view password, const std::string& setting) {
  // crypt_r takes a C string and would stop at the first NUL, so "abc\0def" would hash like "abc".
  if (password.find('\0') != std::string_view::npos) return {};
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string plain(password);
  const char* out = crypt_r(plain.c_str(), setting.c_str(), data.get());
  // A failure comes back as a short text starting with '*'.
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return base::Fail("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string_view::npos) return base::Fail("bcrypt: password contains a NUL byte");
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return base::Fail("bcrypt: cannot draw a salt");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(random), sizeof random, setting,
                       sizeof setting) == nullptr) {
    return base::Fail("bcrypt: cannot make a salt");
  }
  std::string hash = Crypt(password, setting);
  // A complete hash has 60 characters: 7 of prefix such as "$2a$10$", 22 of salt and 31 of digest.
  // An empty text from Crypt fails here too.
  if (hash.size() != 60) return base::Fail("bcrypt: hashing failed");
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() != 60 || !(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) {
    return false;
  }
  std::string stored(hash);
  // crypt reads version, cost and salt from the head of the stored hash, so hashes made with
  // another cost still verify.
  std::string again = Crypt(password, stored);
  // The sizes are compared first because CRYPTO_memcmp reads the full length from both buffers.
  return again.size() == stored.size() && CRYPTO_memcmp(again.data(), stored.data(), stored.size()) == 0;
}

void CheckDummyPassword(std::string_view password) {
  // Hashed once, on the first call, and kept for the life of the process; later calls pay for the
  // check alone.
  static const std::string* dummy = [] {
    auto h = HashPassword("no account has this password");
    return new std::string(h ? *h : std::string());
  }();
  (void)CheckPassword(*dummy, password);
}

}  // namespace orvalis::ovuser
