#pragma once
// Compact JSON Web Tokens (RFC 7519): unpadded Base64url, the three-part
// compact form, and the HS256 tokens of the session cookie. ParseCompact
// only splits and decodes, so a verifier of another algorithm (the agents'
// EdDSA tokens) can check the signature itself. Plain functions, safe from
// any thread; the clock is a parameter so tests can set the time.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::webutil {

// The raw 32-byte HMAC-SHA256 of `data` under `key`.
base::Result<std::string> HmacSha256(std::string_view key, std::string_view data);

std::string Base64URLEncode(std::string_view bytes);
// Strict: the URL-safe alphabet without padding.
base::Result<std::string> Base64URLDecode(std::string_view text);

// A token split into its parts; header and payload must be JSON objects.
struct CompactJWT {
  base::Json header;
  base::Json payload;
  std::string signingInput;  // "<header>.<payload>" as received
  std::string signature;     // raw bytes
};
base::Result<CompactJWT> ParseCompact(std::string_view token);

// Signs `claims` (an object; its key order is kept) with HS256 after adding
// iat = now and exp = now + lifetime, in whole seconds.
base::Result<std::string> GenerateJWT(const base::OrderedJson& claims, std::chrono::seconds lifetime,
                                      std::string_view key, const base::Clock& clock = base::SystemClock());

// Checks an HS256 token: only that algorithm, a signature made with `key`
// (compared in constant time) and an `exp` still in the future. A token
// without `exp` is refused: ours always carry one. Returns the claims.
base::Result<base::Json> ValidateJWT(std::string_view token, std::string_view key,
                                     const base::Clock& clock = base::SystemClock());

// The claims of a valid token; "token has invalid claims" otherwise.
base::Result<base::Json> ExtractJwtClaims(std::string_view token, std::string_view key,
                                          const base::Clock& clock = base::SystemClock());

// The claims of a valid token decoded into a record by DecodeClaims(json,
// target), found by argument-dependent lookup; members the record lacks
// (iat, exp) are ignored by the decoder.
template <typename T>
base::Status ExtractJwtClaimsInto(std::string_view token, std::string_view key, T& target,
                                  const base::Clock& clock = base::SystemClock()) {
  auto claims = ExtractJwtClaims(token, key, clock);
  if (!claims) return base::Fail(claims.error());
  return DecodeClaims(*claims, target);
}

}  // namespace orvalis::webutil
