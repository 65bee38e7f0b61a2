/*
 * Drives sign-in, session checks, logout and key renewal through a running test server, mostly
 * once over plain HTTP and once over TLS. A typical test creates accounts, signs in to get a token
 * out of the Set-Cookie line, then sends that token to guarded routes and compares status and
 * body. The token, the registry in memory and the auth_keys table are held against each other,
 * because a session needs both a good signature and a registered key. The closing tests add a
 * browser-like cookie jar, the signing-key file and a restart on the same database.
 */
#include "ovrestapi/auth.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_capture.h"
#include "ovrestapi/signin_fixture.h"
#include "webutil/jwt.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::ovrestapi {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::orvalis::ovrestapi::signin_testing::Headers;
using ::orvalis::ovrestapi::signin_testing::SignInServer;

// Shared by the 401 cases below, so an unknown account, a wrong password, a disabled account and a
// bad session cannot be told apart by the answer.
constexpr std::string_view kInvalidCredentials =
    R"({"code":"Unauthenticated","details":null,"message":"Invalid credentials"})";

// The parameter picks the transport: false is plain HTTP, true is TLS. gtest builds a new fixture
// for each test and parameter, so accounts, keys and clock changes do not leak from one test into
// another.
class SignInTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  SignInServer s;
};

// The generator names the instances Plain and Tls, so a failure report shows the transport instead
// of an index.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, SignInTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(SignInTest, PasswordSignInSetsTheCookieAndTheMiddlewareAcceptsIt) {
  auto ann = s.User("Ann@Example.com", "good-password");
  // The e-mail is typed in another case and with blanks around it, so this passes only if the
  // lookup trims it and ignores case.
  auto res = s.Login(tls(), "  ANN@example.COM ", "good-password", {{"User-Agent", "probe/1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"status":"logged in"})");
  auto cookies = SignInServer::SetCookies(*res);
  ASSERT_EQ(cookies.size(), 1u);
  // The cookie name depends on the transport. SignInBrowserTest below shows why: a plain sign-in
  // could not replace a Secure cookie of the same name.
  std::string name(tls() ? kAuthCookie : kPlainAuthCookie);
  EXPECT_THAT(cookies[0], ::testing::StartsWith(name + "="));
  // 604800 seconds are 7 * 24 * 3600, seven days. The token's exp minus iat has to give the same
  // figure, so cookie and token run out together.
  EXPECT_THAT(cookies[0], HasSubstr("; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax"));
  EXPECT_EQ(cookies[0].find("Secure") != std::string::npos, tls());
  // Without a Domain attribute a browser sends the cookie only to the exact host that set it.
  EXPECT_EQ(cookies[0].find("Domain"), std::string::npos);

  std::string token = SignInServer::SetCookie(*res, tls());
  auto claims = webutil::ValidateJWT(token, std::string(64, 'a'), s.clock);
  ASSERT_TRUE(claims);
  std::string key = (*claims)["authKey"];
  // The key is user id, session version and sign-in time in milliseconds. The account is new, so
  // its version is 0; with id 5 the key would be 5:0:1800000000000.
  EXPECT_EQ(key, std::to_string(ann.ID) + ":0:1800000000000");
  EXPECT_EQ((*claims)["exp"].get<std::int64_t>() - (*claims)["iat"].get<std::int64_t>(), 604800);
  EXPECT_TRUE(s.registry->Has(key));
  // Stored before the answer: a restart right now keeps the session.
  authkeys::Registry reloaded(authkeys::Options{.q = &s.store.q()});
  // This registry shares only the database with s.registry, so finding the key in it proves that
  // the row was written.
  ASSERT_TRUE(reloaded.LoadAuthKeys());
  EXPECT_TRUE(reloaded.Has(key));

  EXPECT_EQ(s.Get(tls(), "/checkauth", token), 204);
  auto me = s.Send(tls(), {.target = "/whoami", .headers = SignInServer::CookieHeader(token, tls())});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body, R"({"id":)" + std::to_string(ann.ID) +
                          R"(,"email":"Ann@Example.com","name":"Test User","phone":"","forcePasswordChange":false,"enabled":false,"admin":false,"timeZone":null,"timeFormat":null})");
  // The User-Agent sent with the sign-in has to turn up as the last field of the entry.
  EXPECT_THAT(s.Activity(), Contains(std::to_string(ann.ID) + "|Logged in||127.0.0.1|probe/1"));
}

TEST_P(SignInTest, RefusedSignInsAllLookTheSame) {
  s.User("ann@example.com", "good-password");
  auto off = s.User("off@example.com", "good-password");
  ASSERT_TRUE(ovuser::SetEnabled(off, false, s.store.q()));
  // Bodies that do not parse into the expected types get 400, failed credentials get 401. A
  // password is compared as typed, so a trailing blank fails, unlike the blanks around an e-mail.
  // The last case succeeds and shows that the JSON keys match in any case.
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  } cases[] = {
      {"not JSON", "{email", 400, R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
      {"empty body", "", 400, R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
      {"password as number", R"({"email":"ann@example.com","password":5})", 400,
       R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})"},
      {"unknown e-mail", R"({"email":"bob@example.com","password":"good-password"})", 401, std::string(kInvalidCredentials)},
      {"wrong password", R"({"email":"ann@example.com","password":"bad-password"})", 401, std::string(kInvalidCredentials)},
      {"password with a blank", R"({"email":"ann@example.com","password":"good-password "})", 401,
       std::string(kInvalidCredentials)},
      {"disabled account", R"({"email":"off@example.com","password":"good-password"})", 401,
       std::string(kInvalidCredentials)},
      {"keys in other case", R"({"EMAIL":"ann@example.com","Password":"good-password"})", 200,
       R"({"status":"logged in"})"},
  };
  for (const auto& c : cases) {
    auto res = s.Send(tls(), {.method = "POST", .target = "/auth/login", .body = c.body});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.answer) << c.name;
    // A refused attempt must leave a cookie that the client already holds as it is, so not even a
    // clearing line is sent.
    if (c.status != 200) {
      EXPECT_TRUE(SignInServer::SetCookies(*res).empty()) << c.name;
    }
  }
  // Just one of the eight cases signs in, which leaves one key here and one activity entry below.
  EXPECT_EQ(s.registry->Keys().size(), 1u);
  EXPECT_EQ(s.Activity().size(), 1u);  // refusals record nothing
}

TEST_P(SignInTest, MiddlewareRefusals) {
  auto ann = s.User("ann@example.com", "good-password");
  std::string token = s.Token(tls(), "ann@example.com", "good-password");
  auto claims = *webutil::ValidateJWT(token, std::string(64, 'a'), s.clock);
  // Signs chosen claims, by default with the same 64-letter key that ValidateJWT is given above. A
  // case then fails only for what it changes in the claims or the key.
  auto sign = [&](base::OrderedJson c, std::string key = std::string(64, 'a')) {
    return *webutil::GenerateJWT(c, 1h, key, s.clock);
  };
  // Apart from Admin this claim keeps its defaults, and user 0 is let in without a registry
  // lookup. That isolates the signature check: the same claims pass with the right key and fail
  // when signed with 64 times b.
  AuthClaim code_claim;
  code_claim.Admin = true;
  // Signature and account are good, but a key ending in :0:1 was not issued, so only the registry
  // lookup can refuse this token.
  AuthClaim removed{ann.ID, false, std::to_string(ann.ID) + ":0:1", "ann@example.com", "", "Ann"};
  base::OrderedJson text_id = ToJson(code_claim);
  // These are the claims of the accepted user 0 case with the id as a string. Text must be
  // refused, not converted to 0, or it would get past the registry lookup.
  text_id["userId"] = "0";
  struct Case {
    std::string name;
    Headers headers;
    int status;
  } cases[] = {
      {"no cookie", {}, 401},
      {"empty cookie", SignInServer::CookieHeader("", tls()), 401},
      {"garbage", SignInServer::CookieHeader("abc.def.ghi", tls()), 401},
      {"another signing key", SignInServer::CookieHeader(sign(ToJson(code_claim), std::string(64, 'b')), tls()), 401},
      {"key not in the registry", SignInServer::CookieHeader(sign(ToJson(removed)), tls()), 401},
      {"userId as text", SignInServer::CookieHeader(sign(text_id), tls()), 401},
      {"the other cookie name works too", SignInServer::CookieHeader(token, !tls()), tls() ? 204 : 204},
      {"user 0 needs no registry entry", SignInServer::CookieHeader(sign(ToJson(code_claim)), tls()), 204},
      {"valid session", SignInServer::CookieHeader(token, tls()), 204},
  };
  for (const auto& c : cases) {
    auto res = s.Send(tls(), {.target = "/checkauth", .headers = c.headers});
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(res->body, kInvalidCredentials) << c.name;
    }
  }
  // Past its exp a token is refused although its key is still registered.
  s.clock.Advance(kSessionLifetime);
  EXPECT_TRUE(s.registry->Has(claims["authKey"].get<std::string>()));
  EXPECT_EQ(s.Get(tls(), "/checkauth", token), 401);
}

TEST_P(SignInTest, TwoSignInsAndTheLogoutOfOne) {
  auto ann = s.User("ann@example.com", "good-password");
  std::string first = s.Token(tls(), "ann@example.com", "good-password");
  std::string second = s.Token(tls(), "ann@example.com", "good-password");  // same millisecond
  // Both sign-ins see the same clock value. Issue moves the second key on by one, from
  // 1800000000000 to 1800000000001, and that is what makes the tokens differ.
  ASSERT_NE(first, second);
  EXPECT_EQ(s.registry->Keys().size(), 2u);
  EXPECT_EQ(s.Get(tls(), "/checkauth", first), 204);
  EXPECT_EQ(s.Get(tls(), "/checkauth", second), 204);

  auto out = s.Send(tls(), {.target = "/logout", .headers = SignInServer::CookieHeader(first, tls())});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, R"({"message":"Logged out"})");
  auto cleared = SignInServer::SetCookies(*out);
  // Logout clears the TLS cookie name and the plain one, whatever the transport, hence two lines.
  ASSERT_EQ(cleared.size(), 2u);
  for (const auto& c : cleared) EXPECT_THAT(c, HasSubstr("=; Path=/; Max-Age=0; HttpOnly"));
  EXPECT_EQ(s.Get(tls(), "/checkauth", first), 401);
  EXPECT_EQ(s.Get(tls(), "/checkauth", second), 204);
  EXPECT_THAT(s.Activity(), Contains(std::to_string(ann.ID) + "|Logged out||127.0.0.1|"));
  authkeys::Registry reloaded(authkeys::Options{.q = &s.store.q()});
  ASSERT_TRUE(reloaded.LoadAuthKeys());
  // The logout has to reach the table too: a registry loaded from it must hold the second key and
  // not the first.
  EXPECT_EQ(reloaded.Keys(), s.registry->Keys());
}

TEST_P(SignInTest, LogoutClosesTheStreamsOfThatSignInOnly) {
  s.User("ann@example.com", "good-password");
  std::string first = s.Token(tls(), "ann@example.com", "good-password");
  std::string second = s.Token(tls(), "ann@example.com", "good-password");
  // Opens a stream on a connection of its own, as a stream keeps its connection busy. The first
  // chunk is read here, so the stream is known to be up before the logout and later reads do not
  // mistake that chunk for news.
  auto open = [&](const std::string& token) {
    auto client = restframe::TestClient::Connect(s.Port(tls()), tls());
    EXPECT_TRUE(client);
    auto head = (*client)->OpenStream({.target = "/sse", .headers = SignInServer::CookieHeader(token, tls())});
    EXPECT_TRUE(head && head->status == 200);
    EXPECT_TRUE((*client)->ReadChunk(2s));  // the retry frame
    return std::move(*client);
  };
  auto a = open(first);
  auto b = open(second);
  EXPECT_EQ(s.Get(tls(), "/logout", first), 200);
  // Reads past chunks still on their way and tells whether the stream ended with a close. A
  // silence of 2 seconds gives false, so a stream left open fails the test instead of hanging it.
  auto closed = [](restframe::TestClient& c) {
    for (;;) {
      auto chunk = c.ReadChunk(2s);
      if (!chunk) return chunk.error().message() == "closed";
    }
  };
  EXPECT_TRUE(closed(*a));
  // An open stream with nothing to send shows up as a timeout. It is read after the first stream
  // has closed, when the logout has already taken effect.
  auto still = b->ReadChunk(300ms);
  EXPECT_FALSE(still);
  EXPECT_EQ(still.error().message(), "timeout");
}

TEST_P(SignInTest, AdministratorRoutesAnswer401ToOthers) {
  s.User("ann@example.com", "good-password");
  s.User("root@example.com", "good-password", true);
  std::string user = s.Token(tls(), "ann@example.com", "good-password");
  std::string admin = s.Token(tls(), "root@example.com", "good-password");
  // A valid session without admin rights gets the same 401 and body as no session at all.
  auto res = s.Send(tls(), {.target = "/admin-only", .headers = SignInServer::CookieHeader(user, tls())});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, kInvalidCredentials);
  EXPECT_EQ(s.Get(tls(), "/admin-only", admin), 204);
  auto init = s.Send(tls(), {.method = "POST", .target = "/initialize", .headers = SignInServer::CookieHeader(user, tls()),
                             .body = "{}"});
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 401);
}

TEST_P(SignInTest, CrossSiteWritesAreRefused) {
  s.User("ann@example.com", "good-password");
  std::string token = s.Token(tls(), "ann@example.com", "good-password");
  // The setting has mixed case and a path, while an Origin header holds only scheme, host and
  // port. The server has to reduce the URL to its origin and ignore case for the match below to
  // work.
  s.serverURL = "https://Orvalis.Example.com:8443/app";
  std::string own = std::string(tls() ? "https://" : "http://") + "127.0.0.1:" + std::to_string(s.Port(tls()));
  // With neither header a request passes, since clients other than browsers usually send none. An
  // Origin must agree in scheme, host and port, so the own host under the other scheme is refused.
  // Without an Origin, Sec-Fetch-Site decides: same-origin and none pass, same-site and cross-site
  // do not.
  struct Case {
    std::string name;
    Headers headers;
    bool refused;
  } cases[] = {
      {"no origin, no fetch metadata", {}, false},
      {"own origin", {{"Origin", own}}, false},
      {"stored server URL's origin", {{"Origin", "https://orvalis.example.com:8443"}}, false},
      {"allowed origin", {{"Origin", "https://allowed.example"}}, false},
      {"other site", {{"Origin", "https://evil.example"}}, true},
      {"own host, other scheme", {{"Origin", std::string(tls() ? "http://" : "https://") + "127.0.0.1:" +
                                                 std::to_string(s.Port(tls()))}},
       true},
      {"null origin", {{"Origin", "null"}}, true},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"typed address", {{"Sec-Fetch-Site", "none"}}, false},
  };
  for (auto& c : cases) {
    // Host carries the same host and port that the own-origin case puts into Origin.
    c.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(s.Port(tls())));
    // The session cookie goes only into this copy. The sign-in below sends the case's headers
    // without it, which shows that the origin rule also covers requests that have no session yet.
    Headers with_cookie = c.headers;
    with_cookie.push_back(SignInServer::CookieHeader(token, tls())[0]);
    // The session is valid in each case, so a 403 here can come only from the origin rule.
    auto put = s.Send(tls(), {.method = "PUT", .target = "/jobs/1", .headers = with_cookie});
    ASSERT_TRUE(put) << c.name;
    EXPECT_EQ(put->status, c.refused ? 403 : 204) << c.name;
    if (c.refused) {
      EXPECT_EQ(put->body, R"({"code":"PermissionDenied","details":null,"message":"Cross-site request refused"})");
    }
    auto login = s.Login(tls(), "ann@example.com", "good-password", c.headers);
    ASSERT_TRUE(login) << c.name;
    EXPECT_EQ(login->status, c.refused ? 403 : 200) << c.name;
    // Reading is never refused.
    auto get = s.Send(tls(), {.target = "/checkauth", .headers = with_cookie});
    EXPECT_EQ(get->status, 204) << c.name;
  }
}

TEST_P(SignInTest, AFailedKeyWriteFailsTheSignInAndLogoutStillEndsTheSession) {
  s.User("ann@example.com", "good-password");
  std::string token = s.Token(tls(), "ann@example.com", "good-password");
  // The trigger aborts inserts only, so the new key can be made and encrypted but not stored.
  ASSERT_TRUE(s.store.pool().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON auth_keys BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto res = s.Login(tls(), "ann@example.com", "good-password");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_TRUE(SignInServer::SetCookie(*res, tls()).empty());
  // The failed sign-in has to take its key out of memory again; the one left belongs to the first
  // sign-in. Otherwise a session would exist that a restart loses.
  EXPECT_EQ(s.registry->Keys().size(), 1u);
  auto out = s.Send(tls(), {.target = "/logout", .headers = SignInServer::CookieHeader(token, tls())});
  EXPECT_EQ(out->status, 200);
  // The session check asks the registry in memory, so the token is refused as soon as its key is
  // gone there.
  EXPECT_EQ(s.Get(tls(), "/checkauth", token), 401);
}

TEST_P(SignInTest, RefreshReplacesOnlyTheCallersKeyAndFullLogoutEndsTheOthers) {
  auto ann = s.User("ann@example.com", "good-password");
  std::string mine = s.Token(tls(), "ann@example.com", "good-password");
  std::string other = s.Token(tls(), "ann@example.com", "good-password");
  // A refresh from inside the session, as a profile change does it.
  s.frame->router().GET("/refresh", {s.frame->router().Find("GET", "/checkauth").chain->front(),
                                     [&](router::RequestContext& c) {
                                       auto stored = *ovuser::GetUserByID(ann.ID, s.store.q());
                                       // The last argument names the one key to replace.
                                       // Afterwards the caller's old token is refused, while the
                                       // account's other sign-in goes on working.
                                       s.auth->tokenRefresh(c, stored, CurrentAuthKey(c));
                                     }});
  auto refreshed = s.Send(tls(), {.target = "/refresh", .headers = SignInServer::CookieHeader(mine, tls())});
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->body, R"({"status":"logged in"})");
  std::string renewed = SignInServer::SetCookie(*refreshed, tls());
  EXPECT_EQ(s.Get(tls(), "/checkauth", mine), 401);
  EXPECT_EQ(s.Get(tls(), "/checkauth", renewed), 204);
  EXPECT_EQ(s.Get(tls(), "/checkauth", other), 204);

  // The first handler of /checkauth is put in front, so the new route runs the same session check
  // and fullLogout has a signed-in caller to act on.
  s.frame->router().GET("/full-logout", {s.frame->router().Find("GET", "/checkauth").chain->front(),
                                         [&](router::RequestContext& c) { s.auth->fullLogout(c); }});
  EXPECT_EQ(s.Get(tls(), "/full-logout", renewed), 200);
  EXPECT_EQ(s.Get(tls(), "/checkauth", renewed), 401);
  EXPECT_EQ(s.Get(tls(), "/checkauth", other), 204);  // until the next sync
  // The sync compares the session version in each key with the account row. The account still
  // exists and is enabled, so the other key falls because its version no longer agrees.
  ASSERT_TRUE(s.registry->SyncAuthKeys());
  EXPECT_EQ(s.Get(tls(), "/checkauth", other), 401);
}

// A browser's cookie rules as far as they matter here: Secure cookies are
// sent only over TLS, a Secure cookie set over plain HTTP is ignored, and a
// plain-HTTP response cannot replace a Secure cookie of the same name.
class Browser {
 public:
  void Receive(const restframe::ClientResponse& res, bool tls) {
    for (const auto& line : SignInServer::SetCookies(res)) {
      std::string name = line.substr(0, line.find('='));
      // For "auth=abc; Path=/" the name ends at 4 and the semicolon is at 8, so the value starts
      // at 5 and is 8 - 4 - 1 = 3 characters long: abc. Without a semicolon the length is huge and
      // substr takes the rest.
      std::string value = line.substr(name.size() + 1, line.find(';') - name.size() - 1);
      bool secure = line.find("; Secure") != std::string::npos;
      if (secure && !tls) continue;
      auto it = jar_.find(name);
      // This stands before the Max-Age test, so a plain response can neither overwrite nor delete
      // a Secure cookie.
      if (!tls && it != jar_.end() && it->second.secure) continue;
      if (line.find("Max-Age=0") != std::string::npos) {
        jar_.erase(name);
      } else {
        jar_[name] = {value, secure};
      }
    }
  }
  Headers Cookies(bool tls) const {
    std::string header;
    for (const auto& [name, c] : jar_) {
      if (c.secure && !tls) continue;
      header += (header.empty() ? "" : "; ") + name + "=" + c.value;
    }
    // An empty jar gives no header at all rather than an empty Cookie header, so callers can test
    // the result with empty().
    if (header.empty()) return {};
    return {{"Cookie", header}};
  }

 private:
  struct Cookie {
    std::string value;
    bool secure;
  };
  std::map<std::string, Cookie> jar_;
};

TEST(SignInBrowserTest, PlainHTTPSignInAfterAnHTTPSSignInWorks) {
  SignInServer s;
  s.User("ann@example.com", "good-password");
  Browser browser;
  // The second round matters most: the jar still holds the Secure cookie of the first, which plain
  // HTTP can neither send nor replace. The third round goes back to TLS and sends both cookies at
  // once.
  for (bool tls : {true, false, true}) {
    auto login = s.Login(tls, "ann@example.com", "good-password");
    ASSERT_TRUE(login && login->status == 200);
    browser.Receive(*login, tls);
    auto check = s.Send(tls, {.target = "/checkauth", .headers = browser.Cookies(tls)});
    EXPECT_EQ(check->status, 204) << (tls ? "https" : "http");
  }
  // Logging out over TLS ends what the browser holds there.
  auto out = s.Send(true, {.target = "/logout", .headers = browser.Cookies(true)});
  browser.Receive(*out, true);
  // Over TLS the jar would hand out both cookies, so an empty result proves that the logout
  // cleared both names.
  EXPECT_TRUE(browser.Cookies(true).empty());
}

TEST(SessionKeyFileTest, MadeOncePrivateAndRequiredReadable) {
  testutil::TempDir dir;
  auto key = LoadOrCreateSessionKey(dir.path());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 64u);
  // 64 lower-case hex digits stand for 32 bytes.
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(dir.Join(".session_key").c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call must return the stored key, since a new one would invalidate the tokens signed
  // before.
  EXPECT_EQ(*LoadOrCreateSessionKey(dir.path()), *key);
  testutil::TempDir other;
  EXPECT_NE(*LoadOrCreateSessionKey(other.path()), *key);

  testutil::TempDir broken;
  std::filesystem::create_directory(broken.Join(".session_key"));  // exists, cannot be read
  // An unreadable key file has to be an error. Falling back to a new key would end the live
  // sessions without a word.
  EXPECT_FALSE(LoadOrCreateSessionKey(broken.path()));
}

TEST(SignInRestartTest, EndedSessionsStayEndedAndLiveOnesSurvive) {
  SignInServer s;
  auto ann = s.User("ann@example.com", "good-password");
  auto bob = s.User("bob@example.com", "good-password");
  auto cat = s.User("cat@example.com", "good-password");
  std::string logged_out = s.Token(false, "ann@example.com", "good-password");
  std::string revoked = s.Token(false, "bob@example.com", "good-password");
  std::string live = s.Token(false, "cat@example.com", "good-password");
  // One session ends by logout, one by revocation of the account, and the third goes on. Both ways
  // of ending must have rewritten the table by the time they return, because nothing else saves it
  // before the restart.
  EXPECT_EQ(s.Get(false, "/logout", logged_out), 200);
  s.registry->RevokeUserAuthKeys(bob.ID);

  // A restart without the shutdown sync (a crash, an update restart).
  s.store.Reopen();
  // The signing key is the same as before, so the refusals that follow come from the registry and
  // not from the signature.
  s.Build(std::string(64, 'a'));
  EXPECT_EQ(s.Get(false, "/checkauth", logged_out), 401);
  EXPECT_EQ(s.Get(false, "/checkauth", revoked), 401);
  EXPECT_EQ(s.Get(false, "/checkauth", live), 204);
  // Another signing key (the key file deleted) ends every session.
  s.Build(std::string(64, 'z'));
  // The table still holds this session's key; the token fails on its signature alone.
  EXPECT_EQ(s.Get(false, "/checkauth", live), 401);
  (void)ann;
  (void)cat;
}

}  // namespace
}  // namespace orvalis::ovrestapi
