#pragma once
// For tests only: an agent's Ed25519 identity and the tokens it signs, in
// every form the server's token check must tell apart (valid, expired, not
// yet valid, another algorithm, unsigned, malformed). Safe from any thread.

#include <chrono>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::testagent {

class AgentKey {
 public:
  // A fresh key pair from the system's random source.
  AgentKey();
  // The key kept in `path` (the raw private key in standard Base64), made
  // and written there (mode 0600) when the file does not exist yet, so an
  // agent keeps its identity across runs.
  static base::Result<std::unique_ptr<AgentKey>> LoadOrCreate(const std::string& path);
  ~AgentKey();
  AgentKey(const AgentKey&) = delete;
  AgentKey& operator=(const AgentKey&) = delete;

  // The raw 32-byte public key in standard Base64, as enrolment sends it.
  const std::string& PublicKeyBase64() const { return public_b64_; }

  // A compact EdDSA token over `claims` (key order kept).
  std::string Sign(const base::OrderedJson& claims) const;
  // The same with a header of the caller's (for algorithm confusion).
  std::string SignWithHeader(const base::OrderedJson& header, const base::OrderedJson& claims) const;

  // Claims an agent sends: uuid and name, "exp" `lifetime` from now.
  static base::OrderedJson Claims(const std::string& uuid, const std::string& name,
                                  std::chrono::seconds lifetime = std::chrono::seconds(60));

 private:
  struct Pkey;
  explicit AgentKey(std::unique_ptr<Pkey> key);
  std::unique_ptr<Pkey> key_;
  std::string public_b64_;
};

// A token of the same claims with an HS256 or "none" header, signed with
// `secret` (or unsigned) instead of an agent key.
std::string HmacToken(const base::OrderedJson& claims, const std::string& secret);
std::string UnsignedToken(const base::OrderedJson& claims);

}  // namespace orvalis::testagent
