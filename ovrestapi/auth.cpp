/*
 * Grants, checks and ends sign-in sessions that travel in a cookie. A sign-in checks the password,
 * issues a key in the session registry, signs a token carrying that key and the user's details,
 * and sends it as a cookie. The middleware goes the other way: it reads the cookie, verifies the
 * token, looks the key up in the registry and puts user and key into the request context. Logout
 * and the stream identity read them from there, so they depend on the middleware having run first.
 * Request threads share the registry and a mutex-guarded cache of verified tokens.
 */
#include "ovrestapi/auth.h"

#include "internal/base/text.h"
#include "internal/log/log.h"
#include "internal/ovuser/ovuser.h"
#include "internal/secret/secret.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/middlewares/middlewares.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"
#include "webutil/jwt.h"

namespace orvalis::ovrestapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;

constexpr std::string_view kSessionKeyFile = ".session_key";
constexpr std::size_t kSigningKeyBytes = 32;  // 64 hex characters
// Bounds the cache of verified tokens. At the limit the whole map is emptied, which costs one new
// signature check for each token still in use.
constexpr std::size_t kMaxVerifiedTokens = 10000;

log::Logger Log() { return log::Logger().With({{"component", "auth"}}); }

// The abort is needed besides the answer: it keeps the handlers after the middleware from running.
void Refuse(router::RequestContext& c) {
  RestErrorRespond(c, Code::Unauthenticated, "Invalid credentials");
  c.Abort();
}

// The methods for which the middleware checks the request's origin; the comparison is exact, in
// upper case.
bool Unsafe(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// "scheme://host[:port]" of a URL, lower-cased; empty when it has none.
std::string OriginOf(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, host_end));
  if (origin.size() == scheme_end + 3) return {};
  return base::ToLower(origin);
}

std::int64_t UnixMillis(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

// The value is written unescaped, so it must not contain a semicolon; the dot-separated base64url
// text of a token has none. A maxAge of 0 makes the browser drop the cookie.
std::string CookieLine(std::string_view name, std::string_view value, std::int64_t maxAge, bool secure) {
  std::string line = std::string(name) + "=" + std::string(value) + "; Path=/; Max-Age=" + std::to_string(maxAge) +
                     "; HttpOnly; SameSite=Lax";
  if (secure) line += "; Secure";
  return line;
}

}  // namespace

// The member names must stay the same as in DecodeClaims, which reads these claims back from the
// token.
base::OrderedJson ToJson(const AuthClaim& claim) {
  return base::OrderedJson{{"userId", claim.UserID}, {"admin", claim.Admin}, {"authKey", claim.AuthKey},
                           {"email", claim.Email},   {"phone", claim.Phone}, {"name", claim.Name}};
}

base::Status DecodeClaims(const base::Json& claims, AuthClaim& out) {
  router::JsonBinder b(claims);
  b.Field("userId", out.UserID)
      .Field("admin", out.Admin)
      .Field("authKey", out.AuthKey)
      .Field("email", out.Email)
      .Field("phone", out.Phone)
      .Field("name", out.Name);
  return b.status();
}

base::Result<std::string> LoadOrCreateSessionKey(const std::string& dataDir) {
  std::string path = dataDir + "/" + std::string(kSessionKeyFile);
  auto existing = secret::ReadKeyFile(path);
  // A read failure must not fall through to making a new key, since tokens signed with the old one
  // would then stop verifying.
  if (!existing) return base::Fail(base::Wrap(existing.error(), "read session signing key"));
  if (existing->has_value() && !(*existing)->empty()) return std::move(**existing);
  auto key = secret::RandomHex(kSigningKeyBytes);
  if (!key) return base::Fail(base::Wrap(key.error(), "make session signing key"));
  // The key is handed out only once it is on disk; otherwise the next start would make another and
  // refuse tokens signed with this one.
  if (auto saved = secret::WriteKeyFile(path, *key); !saved) {
    return base::Fail(base::Wrap(saved.error(), "save session signing key"));
  }
  Log().Info("Generated new session signing key", {{"path", path}});
  return key;
}

std::string CurrentAuthKey(const router::RequestContext& c) {
  const auto* key = c.Value<std::string>("authKey");
  return key == nullptr ? std::string() : *key;
}

Auth::Auth(AuthDeps deps) : deps_(std::move(deps)) {}

// An Origin header must equal the request's own origin, the stored server URL's or a configured
// one. Without it, Sec-Fetch-Site decides. A request with neither header passes, as clients other
// than browsers usually send neither.
bool Auth::RefuseCrossSite(router::RequestContext& c) const {
  const auto& req = c.request();
  std::string_view origin = req.headers.Get("Origin");
  bool refused = false;
  if (!origin.empty()) {
    std::string asked = base::ToLower(origin);
    bool known = asked == base::ToLower(middlewares::RequestOrigin(req));
    // The function may be unset, and calling an empty std::function throws. It is asked anew for
    // each check that needs it, so a changed server URL counts without a restart.
    if (!known && deps_.serverURL) {
      std::string stored = OriginOf(deps_.serverURL());
      known = !stored.empty() && asked == stored;
    }
    // Entries are compared whole apart from letter case, so each must be a bare origin without a
    // path or trailing slash.
    for (const auto& allowed : deps_.allowedOrigins) known = known || asked == base::ToLower(allowed);
    refused = !known;
  } else {
    std::string site = base::ToLower(req.headers.Get("Sec-Fetch-Site"));
    // "same-site" is refused as well because it covers sibling subdomains, which are other
    // origins.
    refused = site == "cross-site" || site == "same-site";
  }
  if (!refused) return false;
  RestErrorRespond(c, Code::PermissionDenied, "Cross-site request refused");
  c.Abort();
  return true;
}

void Auth::SetAuthCookie(router::RequestContext& c, const std::string& token, std::chrono::seconds maxAge) const {
  bool tls = c.request().tls;
  c.response().headers.Add("Set-Cookie", CookieLine(tls ? kAuthCookie : kPlainAuthCookie, token, maxAge.count(), tls));
}

void Auth::ClearAuthCookie(router::RequestContext& c) const {
  bool tls = c.request().tls;
  // Both forms: a plain-HTTP cookie also reaches the TLS listener. Over plain
  // HTTP the Secure one is ignored by browsers, which is harmless.
  c.response().headers.Add("Set-Cookie", CookieLine(kAuthCookie, "", 0, tls));
  c.response().headers.Add("Set-Cookie", CookieLine(kPlainAuthCookie, "", 0, false));
}

// The claim keeps user id 0 and an empty session key. The middleware skips the registry for id 0,
// so expiry is what ends such a token.
base::Result<std::string> Auth::AdminCodeToken() const {
  AuthClaim claim;
  claim.Admin = true;
  return webutil::GenerateJWT(ToJson(claim), kAdminCodeLifetime, deps_.signingKey, *deps_.clock);
}

// The key is issued first because the token must carry it, and the cookie is set last, after
// everything that can fail. On false the error answer is already written, so the caller must not
// answer again.
bool Auth::refreshAuthCookie(router::RequestContext& c, const db::models::OvUser& user, std::string_view oldKey) {
  authkeys::Registry& registry = *deps_.registry;
  std::string key = registry.Issue(user.ID, user.Sv, UnixMillis(*deps_.clock));
  AuthClaim claim{user.ID, user.Admin, key, user.Email, user.Phone.value_or(""), user.Name};
  auto token = webutil::GenerateJWT(ToJson(claim), kSessionLifetime, deps_.signingKey, *deps_.clock);
  if (!token) {
    registry.Erase(key);
    Log().Error("Error generating JWT", {{"error", token.error()}});
    RestErrorRespond(c, Code::Internal, "Error generating JWT");
    return false;
  }
  // Remembers whether the old key was really present, so that the rollback below does not bring
  // back a session that had already ended.
  bool replaced = !oldKey.empty() && registry.Erase(oldKey);
  // The key must be stored before the browser holds it, or a restart would
  // refuse a session we just granted.
  if (auto saved = registry.SaveAuthKeys(); !saved) {
    // Puts the registry back as it was: the new key goes and the replaced one returns, so the
    // browser's existing cookie keeps working.
    registry.Erase(key);
    if (replaced) registry.Insert(std::string(oldKey));
    Log().Error("Error saving session", {{"error", saved.error()}});
    RestErrorRespond(c, Code::Internal, "Error saving session");
    return false;
  }
  SetAuthCookie(c, *token, kSessionLifetime);
  return true;
}

void Auth::tokenRefresh(router::RequestContext& c, const db::models::OvUser& user, std::string_view oldKey) {
  if (!refreshAuthCookie(c, user, oldKey)) return;
  restresponse::RestSuccess(c, base::Json{{"status", "logged in"}});
}

void Auth::userLogin(router::RequestContext& c) {
  // Sign-in makes this check itself, whatever the method and with no session needed; otherwise
  // another site could sign a browser in to an account of its choosing.
  if (RefuseCrossSite(c)) return;
  auto body = router::ParseJsonBody(c.request());
  std::string email, password;
  if (body) {
    router::JsonBinder b(*body);
    b.Field("email", email).Field("password", password);
    // A field of the wrong type is folded into the parse result, so it gets the same answer as
    // malformed JSON.
    if (!b.status()) body = base::Fail(b.status().error());
  }
  if (!body) {
    RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
    return;
  }
  auto user = ovuser::Login(email, password, *deps_.q);
  if (!user) {
    RestErrorRespond(c, Code::Unauthenticated, "Invalid credentials");
    return;
  }
  // The id is passed explicitly because sign-in has not put a user into the context.
  apiutil::RecordActivityFor(c, user->ID, "Logged in", "");
  tokenRefresh(c, *user);
}

void Auth::logout(router::RequestContext& c) {
  std::string key = CurrentAuthKey(c);
  // An admin-code session has no key, so for it only the cookie is cleared.
  if (!key.empty()) deps_.registry->EndSession(key);
  ClearAuthCookie(c);
  apiutil::RecordActivity(c, "Logged out", "");
  restresponse::RestSuccess(c, base::Json{{"message", "Logged out"}});
}

void Auth::fullLogout(router::RequestContext& c) {
  // The result is dropped on purpose, so this session still ends when raising the version fails.
  if (const auto* user = apiutil::CurrentUser(c); user != nullptr) (void)ovuser::IncrementSv(*user, *deps_.q);
  logout(c);
}

// Remembers the outcome of the signature check by token text. The caller must still check the
// session key, because a cached claim says nothing about a logout since.
std::optional<AuthClaim> Auth::Verify(const std::string& token) const {
  double now = std::chrono::duration<double>(deps_.clock->Now().time_since_epoch()).count();
  {
    // The lock covers the lookup but not the signature check, so slow work does not hold up other
    // requests. Two threads may verify the same new token at once; the later emplace then leaves
    // the first entry in place.
    std::lock_guard lock(verified_mu_);
    auto it = verified_.find(token);
    if (it != verified_.end()) {
      // The claim is copied while the lock is held, so the caller may change it freely. A token
      // whose expiry equals the current time already counts as expired.
      if (now < it->second.exp) return it->second.claim;
      verified_.erase(it);
      return std::nullopt;
    }
  }
  auto claims = webutil::ExtractJwtClaims(token, deps_.signingKey, *deps_.clock);
  if (!claims) return std::nullopt;
  Verified v;
  if (!DecodeClaims(*claims, v.claim)) return std::nullopt;
  v.exp = (*claims)["exp"].get<double>();  // a number: ValidateJWT checked it
  std::lock_guard lock(verified_mu_);
  if (verified_.size() >= kMaxVerifiedTokens) verified_.clear();
  verified_.emplace(token, v);
  return v.claim;
}

void Auth::AuthGinMiddleware(router::RequestContext& c) {
  // This comes before the cookie is read, since a browser can attach the cookie to a request that
  // another site started.
  if (Unsafe(c.request().method) && RefuseCrossSite(c)) return;
  const auto& req = c.request();
  // The form of the listener's own scheme first; a plain-HTTP cookie also
  // arrives over TLS.
  auto token = req.Cookie(req.tls ? kAuthCookie : kPlainAuthCookie);
  if (!token || token->empty()) token = req.Cookie(req.tls ? kPlainAuthCookie : kAuthCookie);
  if (!token || token->empty()) return Refuse(c);
  auto verified = Verify(*token);
  if (!verified) return Refuse(c);
  AuthClaim& claim = *verified;
  // Asking the registry on each request makes a logout take effect at once, even while the token
  // is unexpired and its claims are cached.
  if (claim.UserID != 0 && !deps_.registry->Has(claim.AuthKey)) return Refuse(c);
  // Built from the claims without a database read, so a changed name or admin flag appears only
  // with a new token. Fields not set here, such as Sv, keep their defaults.
  db::models::OvUser user;
  user.ID = claim.UserID;
  user.Email = claim.Email;
  user.Name = claim.Name;
  user.Phone = claim.Phone;
  user.Admin = claim.Admin;
  c.Set("user", std::move(user));
  c.Set("authKey", std::move(claim.AuthKey));
}

std::optional<StreamIdentity> Auth::streamIdentity(const router::RequestContext& c) const {
  const auto* user = apiutil::CurrentUser(c);
  std::string key = CurrentAuthKey(c);
  if (user == nullptr || user->ID == 0 || key.empty()) return std::nullopt;
  return StreamIdentity{key, user->ID, user->Admin};
}

}  // namespace orvalis::ovrestapi
