#include "internal/testagent/agent_key.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "internal/base/base64.h"
#include "webutil/jwt.h"

namespace orvalis::testagent {

struct AgentKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

namespace {

std::string Part(const base::OrderedJson& j) { return webutil::Base64URLEncode(base::DumpJson(j)); }

}  // namespace

AgentKey::AgentKey() : key_(std::make_unique<Pkey>()) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key_->key) != 1) {
    throw std::runtime_error("ed25519 key generation failed");
  }
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_->key, raw, &len) != 1 || len != 32) {
    throw std::runtime_error("ed25519 public key export failed");
  }
  public_b64_ = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), len));
}

AgentKey::~AgentKey() = default;

std::string AgentKey::Sign(const base::OrderedJson& claims) const {
  return SignWithHeader(base::OrderedJson{{"alg", "EdDSA"}, {"typ", "JWT"}}, claims);
}

std::string AgentKey::SignWithHeader(const base::OrderedJson& header, const base::OrderedJson& claims) const {
  const std::string input = Part(header) + "." + Part(claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_->key) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw std::runtime_error("ed25519 signing failed");
  }
  return input + "." + webutil::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

base::OrderedJson AgentKey::Claims(const std::string& uuid, const std::string& name, std::chrono::seconds lifetime) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return base::OrderedJson{{"uuid", uuid}, {"name", name}, {"exp", (now + lifetime).count()}};
}

std::string HmacToken(const base::OrderedJson& claims, const std::string& secret) {
  const std::string input = Part(base::OrderedJson{{"alg", "HS256"}, {"typ", "JWT"}}) + "." + Part(claims);
  auto mac = webutil::HmacSha256(secret, input);
  return input + "." + webutil::Base64URLEncode(mac ? *mac : std::string());
}

std::string UnsignedToken(const base::OrderedJson& claims) {
  return Part(base::OrderedJson{{"alg", "none"}, {"typ", "JWT"}}) + "." + Part(claims) + ".";
}

}  // namespace orvalis::testagent
