/*
 * Makes signed tokens for tests around an Ed25519 key that is either generated or kept in a file.
 * Each token is header, claims and signature, every part Base64URL-encoded and joined by dots.
 * Sign goes through SignWithHeader, while two free functions build an HS256 token and one without
 * a signature from the same parts.
 */
#include "internal/testagent/agent_key.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "webutil/jwt.h"

namespace orvalis::testagent {

// Owns the OpenSSL key and frees it on destruction; a null key is fine, as EVP_PKEY_free ignores
// it.
struct AgentKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

namespace {

std::string Part(const base::OrderedJson& j) { return webutil::Base64URLEncode(base::DumpJson(j)); }

}  // namespace

namespace {

std::string RawPublic(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != 32) {
    throw std::runtime_error("ed25519 public key export failed");
  }
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

}  // namespace

AgentKey::AgentKey() : key_(std::make_unique<Pkey>()) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key_->key) != 1) {
    throw std::runtime_error("ed25519 key generation failed");
  }
  public_b64_ = RawPublic(key_->key);
}

// RawPublic reads the key already moved into key_, so key_ must be declared before public_b64_ in
// the class: members are initialised in that order, whatever this list says.
AgentKey::AgentKey(std::unique_ptr<Pkey> key) : key_(std::move(key)), public_b64_(RawPublic(key_->key)) {}

// A file that opens but does not decode to exactly 32 bytes is an error; it is left alone and no
// new key replaces it.
base::Result<std::unique_ptr<AgentKey>> AgentKey::LoadOrCreate(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    auto made = std::unique_ptr<AgentKey>(new AgentKey());
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_private_key(made->key_->key, raw, &len) != 1 || len != 32) {
      return base::Fail("ed25519 private key export failed");
    }
    std::ofstream out(path, std::ios::trunc);
    out << base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len)) << "\n";
    out.close();
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    // Checked after close, so a failure while flushing the buffered text counts too.
    if (!out || ec) return base::Fail("write agent key " + path);
    return made;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The trim removes the newline written when the key was created.
  auto raw = base::Base64Decode(base::TrimSpace(text));
  if (!raw || raw->size() != 32) return base::Fail("agent key " + path + ": not a Base64 Ed25519 key");
  auto key = std::make_unique<Pkey>();
  key->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (key->key == nullptr) return base::Fail("agent key " + path + ": not an Ed25519 key");
  return std::unique_ptr<AgentKey>(new AgentKey(std::move(key)));
}

// Defined here because destroying key_ needs the complete Pkey type.
AgentKey::~AgentKey() = default;

std::string AgentKey::Sign(const base::OrderedJson& claims) const {
  return SignWithHeader(base::OrderedJson{{"alg", "EdDSA"}, {"typ", "JWT"}}, claims);
}

// The header is only text to be signed: whatever "alg" it names, the signature is still Ed25519 by
// this key.
std::string AgentKey::SignWithHeader(const base::OrderedJson& header, const base::OrderedJson& claims) const {
  const std::string input = Part(header) + "." + Part(claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // No digest is named because Ed25519 does its own hashing; OpenSSL then accepts the input only
  // in one call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_->key) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw std::runtime_error("ed25519 signing failed");
  }
  return input + "." + webutil::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

// A negative lifetime gives an already expired token: -60 s puts "exp" one minute in the past.
base::OrderedJson AgentKey::Claims(const std::string& uuid, const std::string& name, std::chrono::seconds lifetime) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return base::OrderedJson{{"uuid", uuid}, {"name", name}, {"exp", (now + lifetime).count()}};
}

std::string HmacToken(const base::OrderedJson& claims, const std::string& secret) {
  const std::string input = Part(base::OrderedJson{{"alg", "HS256"}, {"typ", "JWT"}}) + "." + Part(claims);
  auto mac = webutil::HmacSha256(secret, input);
  return input + "." + webutil::Base64URLEncode(mac ? *mac : std::string());
}

// The final dot keeps three parts, the last one empty.
std::string UnsignedToken(const base::OrderedJson& claims) {
  return Part(base::OrderedJson{{"alg", "none"}, {"typ", "JWT"}}) + "." + Part(claims) + ".";
}

}  // namespace orvalis::testagent
