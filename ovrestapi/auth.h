#pragma once
// Sign-in and sessions: the password sign-in that sets the session cookie,
// the session refresh, logout and full logout, and the session middleware
// that checks the cookie's token on every authenticated route and stores
// the signed-in user under "user" (a db::models::OvUser built from the
// token's claims) and its session key under "authKey" (text). A password
// session lives while its key is in the session-key registry; an admin-code
// session (user id 0) needs no key and ends with its token.
//
// Cookies: HttpOnly, Path=/, SameSite=Lax. Over TLS the cookie is Secure;
// a browser then refuses any cookie of that name set over plain HTTP on the
// same host, so plain HTTP uses a cookie of its own name. Both are read and
// both are cleared.
//
// Writes from other sites (POST, PUT, PATCH, DELETE behind the middleware,
// and the sign-in) are refused with 403 when the browser says they come
// from elsewhere.
//
// One Auth serves every request thread; it holds no per-request state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/db/models/models.h"
#include "ovrestapi/authkeys/authkeys.h"
#include "ovrestapi/server.h"
#include "restframe/router/request_context.h"

namespace orvalis::ovrestapi {

inline constexpr std::string_view kAuthCookie = "ovtoken";
inline constexpr std::string_view kPlainAuthCookie = "ovtoken_http";
inline constexpr std::chrono::seconds kSessionLifetime{604800};
inline constexpr std::chrono::seconds kAdminCodeLifetime{600};

// The claims of a session token, in their JSON order.
struct AuthClaim {
  std::int64_t UserID = 0;
  bool Admin = false;
  std::string AuthKey;
  std::string Email;
  std::string Phone;
  std::string Name;
};
base::OrderedJson ToJson(const AuthClaim& claim);
// Members by name, letter case ignored; a member of the wrong type (a
// userId given as text) fails.
base::Status DecodeClaims(const base::Json& claims, AuthClaim& out);

// The signing key of session tokens: <dataDir>/.session_key, 64 hex
// characters made once (mode 0600). A file that exists but cannot be read
// is an error that must stop start-up. Deleting the file ends every
// session at the next start.
base::Result<std::string> LoadOrCreateSessionKey(const std::string& dataDir);

struct AuthDeps {
  const db::Query* q = &db::Q;
  authkeys::Registry* registry = &authkeys::Default();
  std::string signingKey;
  const base::Clock* clock = &base::SystemClock();
  // Origins allowed besides the request's own and the stored server URL's.
  std::vector<std::string> allowedOrigins;
  // The stored server URL (may be empty).
  std::function<std::string()> serverURL;
};

class Auth {
 public:
  explicit Auth(AuthDeps deps);

  // POST /auth/login
  void userLogin(router::RequestContext& c);
  // A new session key and token for `user`, and the cookie; replaces the
  // key the record carries (a refresh inside a session). Answers only on
  // failure, and then returns false.
  bool refreshAuthCookie(router::RequestContext& c, const db::models::OvUser& user, std::string_view oldKey = {});
  void tokenRefresh(router::RequestContext& c, const db::models::OvUser& user, std::string_view oldKey = {});
  // GET /logout
  void logout(router::RequestContext& c);
  // Raises the current user's session version, then logout.
  void fullLogout(router::RequestContext& c);

  // The session middleware.
  void AuthGinMiddleware(router::RequestContext& c);
  // For GET /sse: nothing for an admin-code session.
  std::optional<StreamIdentity> streamIdentity(const router::RequestContext& c) const;

  // An admin-code session's token (user id 0, admin, 10 minutes).
  base::Result<std::string> AdminCodeToken() const;
  void SetAuthCookie(router::RequestContext& c, const std::string& token, std::chrono::seconds maxAge) const;
  void ClearAuthCookie(router::RequestContext& c) const;
  // Answers 403 and returns true when a browser marks the request as sent
  // from another site.
  bool RefuseCrossSite(router::RequestContext& c) const;

  const AuthDeps& deps() const { return deps_; }

 private:
  // The claims of a token whose signature verified, and its expiry.
  struct Verified {
    AuthClaim claim;
    double exp = 0;
  };
  std::optional<AuthClaim> Verify(const std::string& token) const;

  AuthDeps deps_;
  // A browser sends the same token with every request: the signature and
  // the claims are checked once per token text; the expiry and the session
  // key at every request.
  mutable std::mutex verified_mu_;
  mutable std::unordered_map<std::string, Verified> verified_;
};

// The session key of the current request ("authKey"), or empty.
std::string CurrentAuthKey(const router::RequestContext& c);

}  // namespace orvalis::ovrestapi
