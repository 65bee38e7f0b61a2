/*
 * Guards agent routes in two steps. allowOnlyAgentPort answers 404 unless the request came over
 * TLS on the agent port in effect, and AgentAuthMiddleware then checks an EdDSA bearer token
 * against the public key stored for the agent. Verified claims go into the request context as
 * "agent_claims" for the handlers that follow. The reason for a refused token goes to the log,
 * while the client sees only a general message.
 */
#include <openssl/evp.h>

#include <cmath>
#include <memory>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/ovsettings/ovsettings.h"
#include "ovrestapi/agentsapi/internal.h"
#include "restframe/restresponse/restresponse.h"
#include "webutil/jwt.h"

namespace orvalis::agentsapi {

namespace detail {

db::models::OvSetting Settings(const AgentsEnv& env) {
  return env.settings ? env.settings() : ovsettings::ReadOvSettings();
}

// A missing, non-text or blank claim gives an empty string, so callers need a single test.
std::string TextClaim(const base::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

}  // namespace detail

namespace {

using restresponse::Code;

constexpr std::size_t kMaxTokenBytes = 16 * 1024;

log::Logger AuthLog() { return log::Logger().With({{"component", "agent-ws"}, {"op", "auth"}}); }

// Answers with an empty 404, as if the route did not exist. Abort keeps the token check and the
// handler from running.
void RefuseNotFound(router::RequestContext& c) {
  c.response().status = 404;
  c.response().body.clear();
  c.Abort();
}

// Ed25519 has fixed sizes, 32 bytes for a raw public key and 64 for a signature, so other lengths
// are refused before OpenSSL is called.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument must be null, because Ed25519 does its own hashing. For the same reason
  // the message is verified in one call instead of being fed in pieces.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature; a mismatch and an internal error both give other values.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// "exp" must lie ahead and "nbf" must not, when present, without leeway.
base::Status CheckTimes(const base::Json& claims, base::Time now) {
  // At second 1000, an "exp" of 1000 is already expired, while an "nbf" of 1000 is already valid.
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  for (const char* key : {"exp", "nbf"}) {
    auto it = claims.find(key);
    if (it == claims.end()) continue;
    if (!it->is_number()) return base::Fail(base::Errorf("token has invalid claims: {} is not a number", key));
    const double at = it->get<double>();
    if (std::string_view(key) == "exp" && !(seconds < at)) return base::Fail("token has invalid claims: token is expired");
    if (std::string_view(key) == "nbf" && seconds < at) {
      return base::Fail("token has invalid claims: token is not valid yet");
    }
  }
  return base::Ok();
}

// The checks in their order; the row is read with the still unverified
// uuid, because the key comes from it.
base::Result<base::Json> VerifyAgentToken(const AgentsEnv& env, std::string_view token) {
  // Limits the size before any parsing is done on input from a client not yet authenticated.
  if (token.size() > kMaxTokenBytes) return base::Fail("token is malformed: too long");
  auto jwt = webutil::ParseCompact(token);
  if (!jwt) return base::Fail(base::Wrap(jwt.error(), "token is malformed"));
  auto alg = jwt->header.find("alg");
  // The algorithm is fixed here and not chosen by the token, so "none" or an HMAC method is
  // refused before a key is looked up.
  if (alg == jwt->header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "EdDSA") {
    return base::Fail("token is unverifiable: signing method is not EdDSA");
  }
  const std::string uuid = detail::TextClaim(jwt->payload, "uuid");
  if (uuid.empty()) return base::Fail("missing uuid claim");

  const auto& q = detail::Q(env);
  auto row = q.Agent.Where(q.Agent.UUID.Eq(uuid)).First();
  if (!row) {
    AuthLog().Error("agent connect: db lookup failed", {{"uuid", uuid}, {"error", row.error()}});
    return base::Fail(base::Wrap(row.error(), "agent lookup"));
  }
  if (base::ToLower(row->Status) != "active") {
    AuthLog().Warn("agent connect: agent not active", {{"uuid", uuid}, {"status", row->Status}});
    return base::Fail("agent not active");
  }
  // The column can be null as well as empty; both mean that there is nothing to verify against.
  if (!row->PublicKey || row->PublicKey->empty()) {
    AuthLog().Error("agent connect: agent missing public key", {{"uuid", uuid}});
    return base::Fail("agent missing public key");
  }
  auto key = base::Base64Decode(*row->PublicKey);
  // The stored text must be base64 of the bare key bytes; a PEM block is refused.
  if (!key || key->size() != 32) return base::Fail("agent public key is not a 32-byte Ed25519 key");
  if (!VerifyEd25519(*key, jwt->signingInput, jwt->signature)) {
    return base::Fail("token signature is invalid: ed25519: verification error");
  }
  // Times are judged after the signature, so a time error is reported only for claims the agent's
  // key has signed.
  if (auto times = CheckTimes(jwt->payload, detail::Now(env)); !times) return base::Fail(times.error());
  return std::move(jwt->payload);
}

}  // namespace

// A forced port wins over the settings row, and the row over the default. Null, zero and negative
// values count as unset.
std::int64_t AgentPortInEffect(const AgentsEnv& env) {
  if (env.forced_agent_port >= 1) return env.forced_agent_port;
  auto s = detail::Settings(env);
  if (s.AgentPort && *s.AgentPort >= 1) return *s.AgentPort;
  return kDefaultAgentPort;
}

bool isAgentPort(const router::RequestContext& c, const AgentsEnv& env) {
  // An unknown local port fails: the registration routes must not open up
  // on a listener we cannot tell apart.
  const auto port = c.request().local_port;
  // Comparing as text avoids narrowing: a setting of 65979 stays different from port 443, though a
  // cast to 16 bits would make them equal.
  return port != 0 && std::to_string(port) == std::to_string(AgentPortInEffect(env));
}

router::HandlerFunc allowOnlyAgentPort(AgentsEnv env) {
  return [env = std::move(env)](router::RequestContext& c) {
    if (!c.request().tls || !isAgentPort(c, env)) RefuseNotFound(c);
  };
}

router::HandlerFunc AgentAuthMiddleware(AgentsEnv env) {
  return [env = std::move(env)](router::RequestContext& c) {
    std::string_view header = c.request().headers.Get("Authorization");
    // Seven is the length of "Bearer " with its space. The size test comes first, so a header of
    // just "Bearer" is refused here.
    if (header.size() < 7 || base::ToLower(header.substr(0, 7)) != "bearer ") {
      restresponse::RestErrorRespond(c, Code::Unauthenticated, "missing bearer token");
      c.Abort();
      return;
    }
    auto claims = VerifyAgentToken(env, base::TrimSpace(header.substr(7)));
    if (!claims) {
      AuthLog().Debug("invalid agent jwt", {{"error", claims.error()}});
      restresponse::RestErrorRespond(c, Code::Unauthenticated, "invalid token");
      c.Abort();
      return;
    }
    // Reached only after every check has passed; the claims keep their JSON types.
    c.Set("agent_claims", std::move(*claims));
  };
}

}  // namespace orvalis::agentsapi
