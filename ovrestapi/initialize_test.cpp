/*
 * Tests admin-code sign-in, the two setup requests and the choice of the web application's
 * address. The request tests go through a SignInServer fixture and run twice, once plain and once
 * over TLS, chosen by the bool parameter. A code from s.codes is exchanged for a token, and that
 * token then authorises the later requests. Expiry is tested by advancing the fixture's clock,
 * whereas the listener restart is waited for in real time. The address tests call the functions
 * directly, without a server.
 */
#include "ovrestapi/initialize.h"

#include <functional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/log/log_capture.h"
#include "internal/rpc/service_table.h"
#include "ovrestapi/signin_fixture.h"
#include "webutil/jwt.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::ovrestapi {
namespace {

using namespace std::chrono_literals;
using ::orvalis::ovrestapi::signin_testing::Headers;
using ::orvalis::ovrestapi::signin_testing::SignInServer;
using ::testing::Contains;
using ::testing::HasSubstr;

// GoogleTest builds a new fixture object for each test and parameter, so codes, sessions and clock
// changes do not carry over through s.
class AdminCodeTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  // Enters a code the way a browser would, as the last part of the path. If no response arrives,
  // the test is marked failed and an empty response is returned, so callers can compare fields
  // without checking first.
  restframe::ClientResponse Use(const std::string& code) {
    // Spaces travel percent-encoded, as a browser sends them.
    std::string target = "/auth/settings/";
    // Only spaces are encoded, so "ab cd" becomes "ab%20cd". That is enough for codes made of
    // letters, digits and spaces.
    for (char ch : code) target += ch == ' ' ? std::string("%20") : std::string(1, ch);
    auto res = s.Send(tls(), {.target = target});
    EXPECT_TRUE(res);
    return res ? *res : restframe::ClientResponse{};
  }
  SignInServer s;
};

// The generator turns the bool into a readable suffix, so a failure shows as Plain or Tls instead
// of an index.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, AdminCodeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The same body is expected for a code that is wrong, blank, used, replaced or expired, so the
// answer does not reveal which one it was.
constexpr std::string_view kInvalidCode = R"({"code":"Unauthenticated","details":null,"message":"Invalid admin code"})";

TEST_P(AdminCodeTest, TypedFormsSignInOnceAsTheSetupAdministrator) {
  struct Form {
    std::string name;
    // Turns the printed code into what a person might type; sign-in has to accept each result as
    // the same code.
    std::function<std::string(const std::string&)> type;
  } forms[] = {
      {"as printed", [](const std::string& code) { return code; }},
      {"capitals without spaces",
       [](const std::string& code) {
         std::string out;
         for (char ch : code) {
           // std::toupper is undefined for negative values other than EOF, hence the cast to
           // unsigned char first.
           if (ch != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         }
         return out;
       }},
      {"extra spaces", [](const std::string& code) { return "  " + code.substr(0, 4) + "   " + code.substr(5) + " "; }},
  };
  for (const auto& f : forms) {
    // A code works once, so each typed form needs a new one.
    std::string code = s.codes->GenerateAdminCode();
    EXPECT_TRUE(std::regex_match(code, std::regex("[a-z0-9]{4} [a-z0-9]{4} [a-z0-9]{4}"))) << code;
    // Capturing begins after the code is generated, so the log checks below cover only its use.
    log::CaptureLog logs;
    auto res = Use(f.type(code));
    EXPECT_EQ(res.status, 200) << f.name;
    EXPECT_EQ(res.body, R"({"status":"logged in"})") << f.name;
    auto cookies = SignInServer::SetCookies(res);
    ASSERT_EQ(cookies.size(), 1u) << f.name;
    EXPECT_THAT(cookies[0], HasSubstr("; Path=/; Max-Age=600; HttpOnly; SameSite=Lax"));
    std::string token = SignInServer::SetCookie(res, tls());
    auto claims = webutil::ValidateJWT(token, std::string(64, 'a'), s.clock);
    ASSERT_TRUE(claims);
    // The claims stand for no stored user: userId is 0 and the key is empty. The difference
    // between exp and iat is 600 seconds, equal to the cookie's Max-Age.
    EXPECT_EQ(base::DumpJson(*claims),
              R"({"admin":true,"authKey":"","email":"","exp":1800000600,"iat":1800000000,"name":"","phone":"","userId":0})");
    auto me = s.Send(tls(), {.target = "/whoami", .headers = SignInServer::CookieHeader(token, tls())});
    EXPECT_THAT(me->body, HasSubstr(R"("id":0,)"));
    EXPECT_THAT(me->body, HasSubstr(R"("admin":true)"));
    EXPECT_EQ(s.Get(tls(), "/admin-only", token), 204);
    EXPECT_TRUE(s.registry->Keys().empty());  // a code session has no key
    // Used up.
    EXPECT_EQ(Use(f.type(code)).body, kInvalidCode) << f.name;
    EXPECT_TRUE(logs.Contains(R"(msg="invalid admin code")"));
    EXPECT_TRUE(logs.Contains("op=auth"));
    // The first group of the code stands in for the whole: a refused code must not be written to
    // the log.
    EXPECT_FALSE(logs.Contains(code.substr(0, 4)));
  }
  EXPECT_THAT(s.Activity(), Contains("0|Admin login code generated|||"));
  EXPECT_THAT(s.Activity(), Contains("0|Logged in as Admin||127.0.0.1|"));
  std::lock_guard lock(s.mu);
  EXPECT_THAT(s.notices, Contains(R"(security|info|Admin login code used|{"ip":"127.0.0.1"})"));
}

TEST_P(AdminCodeTest, RefusalsKeepTheCodeAndExpiryEndsIt) {
  EXPECT_EQ(Use("abcd efgh ijkl").body, kInvalidCode);  // none generated yet
  // A blank entry must be refused both here, with no code in existence, and again below once there
  // is one.
  EXPECT_EQ(Use("   ").body, kInvalidCode);
  std::string first = s.codes->GenerateAdminCode();
  EXPECT_EQ(Use("   ").body, kInvalidCode);
  // A code has 14 characters, three groups of four and two spaces, so index 13 is the last.
  // Swapping it for a different letter gives a near miss of full length.
  EXPECT_EQ(Use(first.substr(0, 13) + (first[13] == 'a' ? "b" : "a")).body, kInvalidCode);
  // The first 9 characters are two complete groups, which shows that a correct beginning is not
  // enough.
  EXPECT_EQ(Use(first.substr(0, 9)).body, kInvalidCode);

  // A newer code replaces the older one at once and keeps its own 10 minutes.
  s.clock.Advance(5min);
  std::string second = s.codes->GenerateAdminCode();
  // This refusal falls between generating the second code and using it, so the success below also
  // shows that a wrong attempt does not consume the current code.
  EXPECT_EQ(Use(first).body, kInvalidCode);
  // The first code is now 14 minutes old and the second 9, so only the second is within its 10
  // minutes.
  s.clock.Advance(9min);  // the first code's time has run out meanwhile
  EXPECT_EQ(Use(second).status, 200);

  std::string third = s.codes->GenerateAdminCode();
  // Advances by exactly the validity period: a code is already refused at the limit, not just
  // after it.
  s.clock.Advance(kAdminCodeValidity);
  EXPECT_EQ(Use(third).body, kInvalidCode);
}

// Follows a session without a key through the event stream and logout, then checks when its token
// really stops working.
TEST_P(AdminCodeTest, CodeSessionLogoutAndEventStream) {
  std::string token = SignInServer::SetCookie(Use(s.codes->GenerateAdminCode()), tls());
  auto sse = s.Send(tls(), {.target = "/sse", .headers = SignInServer::CookieHeader(token, tls())});
  ASSERT_TRUE(sse);
  EXPECT_EQ(sse->status, 200);
  EXPECT_EQ(sse->body, "");
  auto out = s.Send(tls(), {.target = "/logout", .headers = SignInServer::CookieHeader(token, tls())});
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, R"({"message":"Logged out"})");
  EXPECT_EQ(SignInServer::SetCookies(*out).size(), 2u);
  EXPECT_THAT(s.Activity(), Contains("0|Logged out||127.0.0.1|"));
  // Nothing to end on the server: the token itself lasts its 10 minutes.
  EXPECT_EQ(s.Get(tls(), "/checkauth", token), 204);
  // The clock has not moved since sign-in, so this step alone takes the token to its expiry and
  // turns 204 into 401.
  s.clock.Advance(kAdminCodeLifetime);
  EXPECT_EQ(s.Get(tls(), "/checkauth", token), 401);
}

TEST(AdminCodeServiceTest, ControlMethodGivesAFreshCode) {
  SignInServer s;
  // The static makes registration happen once per process, even if the test is repeated in the
  // same run.
  static bool registered = [] { return static_cast<bool>(RegisterAdminCodeService()); }();
  ASSERT_TRUE(registered);
  EXPECT_FALSE(rpc::Services().Call("AdminCode.GetAdminCode", base::Json::object()));  // no server yet
  // The generator captures the local s by reference, so it must be removed before s is destroyed.
  SetAdminCodeGenerator([&] { return s.codes->GenerateAdminCode(); });
  auto first = rpc::Services().Call("AdminCode.GetAdminCode", base::Json::object());
  auto second = rpc::Services().Call("AdminCode.GetAdminCode", base::Json::object());
  // Done before the assertion, because a failing ASSERT_TRUE returns at once and would leave the
  // generator pointing at a dead server.
  SetAdminCodeGenerator(nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The registry's mutex is held while its current code is read. It must match the second answer,
  // since a newer code replaces the older one.
  std::lock_guard lock(s.registry->mu());
  EXPECT_EQ(s.registry->adminCode().code, second->get<std::string>());
}

// Each test starts signed in through an admin code, the state in which the first administrator is
// created.
class InitializeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { code_token = SignInServer::SetCookie(*s.Send(tls(), {.target = "/auth/settings/" + Squeezed(s.codes->GenerateAdminCode())}), tls()); }
  // Removes the spaces so that the code can go into the path without encoding.
  static std::string Squeezed(std::string code) {
    std::erase(code, ' ');
    return code;
  }
  bool tls() const { return GetParam(); }
  restframe::ClientResponse Post(const std::string& target, const base::Json& body, const std::string& token) {
    auto res = s.Send(tls(), {.method = "POST", .target = target, .headers = SignInServer::CookieHeader(token, tls()),
                              .body = base::DumpJson(body)});
    EXPECT_TRUE(res);
    return res ? *res : restframe::ClientResponse{};
  }
  // Sends the password under a lower-case key, although the decoder names the field "Password".
  // The sign-in at the end of the first test therefore also covers matching without regard to
  // case.
  static base::Json Admin(std::string email, std::string url) {
    return {{"name", "First Admin"}, {"email", std::move(email)}, {"password", "admin-password"}, {"serverUrl", std::move(url)}};
  }
  SignInServer s;
  std::string code_token;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, InitializeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(InitializeTest, CreatesTheAdministratorWritesDefaultsAndRecommends) {
  struct Case {
    std::string email, url, recommendation;
  } cases[] = {
      {"a1@example.com", "HTTPS://orvalis.example.com", "http"},
      {"a2@example.com", "http://orvalis.example.com:5170", "https"},
      {"a3@example.com", "orvalis.example.com", ""},
  };
  {
    // Prepares the shared row in memory, under the lock, before the first request. It covers a
    // value to keep, a value to replace and a mode that differs from the default.
    std::unique_lock lock(ovsettings::OvSettingsLock());
    ovsettings::OvSettings().HTTPSPort = 9443;  // already set: kept
    ovsettings::OvSettings().HTTPPort = 0;      // below 1: replaced
    ovsettings::OvSettings().UpdaterMode = "auto";
  }
  for (const auto& c : cases) {
    base::Json body = Admin(c.email, c.url);
    // Asks for an ordinary account on purpose; the stored user must still be an administrator.
    body["admin"] = false;
    auto res = Post("/initialize", body, code_token);
    EXPECT_EQ(res.status, 200) << c.email << " " << res.body;
    EXPECT_EQ(res.body, base::DumpJson(base::Json{{"recommendation", c.recommendation}}));
    auto stored = s.store.q().OvUser.Where(s.store.q().OvUser.Email.Eq(c.email)).Take();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->Admin);
    // The body says nothing about "enabled", yet the new account has to be usable.
    EXPECT_TRUE(stored->Enabled);
    auto row = ovsettings::ReadOvSettings();
    // Each round replaces the address of the one before, unlike the defaults, which stay once set.
    EXPECT_EQ(row.ServerURL, c.url);
  }
  // Read from the database, not from memory, to show that the defaults were really written.
  auto row = *s.store.q().OvSetting.Take();
  EXPECT_EQ(row.ServerURL, "orvalis.example.com");
  EXPECT_EQ(row.HTTPEnabled, true);
  EXPECT_EQ(row.HTTPSEnabled, true);
  EXPECT_EQ(row.AgentEnabled, true);
  EXPECT_EQ(row.HTTPPort, 5170);
  EXPECT_EQ(row.HTTPSPort, 9443);
  EXPECT_EQ(row.AgentPort, 5172);
  EXPECT_EQ(row.UpdaterEnabled, true);
  EXPECT_EQ(row.UpdaterAgentEnabled, true);
  EXPECT_EQ(row.UpdaterMode, "auto");
  EXPECT_EQ(row.UpdaterAgentMode, "notify");
  EXPECT_EQ(row.UpdaterWindowStart, "00:00");
  EXPECT_EQ(row.UpdaterAgentWindowStart, "00:00");
  // One status update for each of the three successful requests.
  EXPECT_EQ(s.status_updates.load(), 3);
  EXPECT_THAT(s.Activity(), Contains("0|System initialized||127.0.0.1|"));
  // The new administrator can sign in.
  EXPECT_EQ(s.Login(tls(), "a1@example.com", "admin-password")->status, 200);
}

// Breaks the request at three successive points, namely decoding, saving the user and saving the
// settings, and then shows that the same request succeeds once the obstacle is gone.
TEST_P(InitializeTest, FailuresLeaveNothingHalfDone) {
  EXPECT_EQ(Post("/initialize", "not an object", code_token).body,
            R"({"code":"BadRequest","details":null,"message":"Invalid JSON"})");
  base::Json short_password = Admin("a@example.com", "https://x.example");
  // Five characters, below the minimum of 8, so saving the user fails before the settings row is
  // touched.
  short_password["password"] = "short";
  auto res = Post("/initialize", short_password, code_token);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"code":"Internal","details":["password must be at least 8 characters"],"message":"Error saving user"})");
  EXPECT_FALSE(ovsettings::ReadOvSettings().ServerURL);

  // The trigger refuses the settings insert, which comes after the user was saved inside the same
  // transaction. This is the case where a rollback has something to undo.
  ASSERT_TRUE(s.store.pool().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON ov_settings BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  res = Post("/initialize", Admin("a@example.com", "https://x.example"), code_token);
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr(R"("message":"Error saving serverUrl settings")"));
  EXPECT_EQ(*s.store.q().OvUser.Count(), 0);  // the account went with the settings
  // The database rollback does not reach the row in memory; this checks that the handler put its
  // earlier copy back.
  EXPECT_FALSE(ovsettings::ReadOvSettings().ServerURL);
  EXPECT_EQ(s.status_updates.load(), 0);

  ASSERT_TRUE(s.store.pool().Exec("DROP TRIGGER refuse"));
  res = Post("/initialize", Admin("a@example.com", "https://x.example"), code_token);
  EXPECT_EQ(res.status, 200) << res.body;  // the retry works
}

TEST_P(InitializeTest, FinalizeEndsTheSessionAndRestartsTheListenersWhenAskedTo) {
  // "none" matches neither listener, so the session ends without a settings change or a restart.
  auto res = Post("/initialize/finalize", {{"disable", "none"}}, code_token);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  auto cleared = SignInServer::SetCookies(res);
  ASSERT_EQ(cleared.size(), 2u);
  for (const auto& c : cleared) EXPECT_THAT(c, HasSubstr("=; Path=/; Max-Age=0"));
  // Waits longer than the default restart delay of 500 ms, so that an unwanted restart would have
  // been counted by now.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(s.restarts.load(), 0);
  // The optional is still empty, meaning that nothing was written, as opposed to a stored false.
  EXPECT_FALSE(ovsettings::ReadOvSettings().HTTPEnabled);

  // A password session of an administrator: its key goes too.
  s.User("root@example.com", "admin-password", true);
  std::string token = s.Token(tls(), "root@example.com", "admin-password");
  res = Post("/initialize/finalize", {{"disable", "https"}}, token);
  EXPECT_EQ(res.status, 204);
  // Checks the row in memory, and the next line the stored one, since the handler has to change
  // both.
  EXPECT_EQ(ovsettings::ReadOvSettings().HTTPSEnabled, false);
  EXPECT_EQ(s.store.q().OvSetting.Take()->HTTPSEnabled, false);
  EXPECT_TRUE(s.registry->Keys().empty());
  // The token has not expired, but its key is gone from the registry. The code session has no key,
  // so its token still gets past sign-in below.
  EXPECT_EQ(s.Get(tls(), "/checkauth", token), 401);
  // Polls for at most 100 times 20 ms, or 2 seconds, because the restart comes from a detached
  // thread after the response.
  for (int i = 0; i < 100 && s.restarts.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.restarts.load(), 1);

  EXPECT_EQ(Post("/initialize/finalize", "[]", code_token).status, 400);
}

// Each row pairs settings, status and command-line flags with the exact text expected. A fixed IP
// keeps the results independent of the machine's network.
TEST(ServerUIURLTest, Table) {
  using Row = db::models::OvSetting;
  auto ip = [] { return std::string("10.1.2.3"); };
  Row empty;
  Row stored;
  stored.ServerURL = "https://orvalis.example.com";
  Row ports;
  ports.HTTPPort = 8080;
  ports.HTTPSPort = 8443;
  Row https_off;
  https_off.HTTPSEnabled = false;
  // Copied from https_off, so it needs only the HTTP flag to have both listeners off.
  Row both_off = https_off;
  both_off.HTTPEnabled = false;
  struct Case {
    std::string name;
    Row row;
    std::string status;
    HTTPCommandDef cli;
    std::string want;
  } cases[] = {
      {"stored address wins", stored, "active", {.DisableHTTP = true, .DisableHTTPS = true}, "https://orvalis.example.com"},
      {"uninitialized", empty, "uninitialized", {}, "https://10.1.2.3:5171 or http://10.1.2.3:5170"},
      {"uninitialized ignores the row's flags", both_off, "uninitialized", {}, "https://10.1.2.3:5171 or http://10.1.2.3:5170"},
      {"uninitialized, row ports", ports, "uninitialized", {}, "https://10.1.2.3:8443 or http://10.1.2.3:8080"},
      {"uninitialized, forced ports", ports, "uninitialized", {.ForceHTTPPort = 81, .ForceHTTPSPort = 444},
       "https://10.1.2.3:444 or http://10.1.2.3:81"},
      {"uninitialized, http disabled", empty, "uninitialized", {.DisableHTTP = true}, "https://10.1.2.3:5171"},
      {"uninitialized, https disabled", empty, "uninitialized", {.DisableHTTPS = true}, "http://10.1.2.3:5170"},
      {"uninitialized, both disabled", empty, "uninitialized", {.DisableHTTP = true, .DisableHTTPS = true},
       "No UI listeners enabled"},
      {"flags unset give https", empty, "active", {}, "https://10.1.2.3:5171"},
      {"https off in the row", https_off, "active", {}, "http://10.1.2.3:5170"},
      {"https off on the command line", empty, "active", {.DisableHTTPS = true}, "http://10.1.2.3:5170"},
      {"both off in the row", both_off, "active", {}, "No UI listeners enabled"},
      {"https off, http disabled", https_off, "suspended", {.DisableHTTP = true}, "No UI listeners enabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetServerUIURL(c.row, c.status, c.cli, ip), c.want) << c.name;
  EXPECT_EQ(GetServerUIURL(empty, "active", {}, [] { return getPreferredIP("not an address"); }),
            "https://127.0.0.1:5171");
  // The route to a loopback address starts at that same address, so the result is known on any
  // host. The second probe takes the IPv6 path.
  EXPECT_EQ(getPreferredIP("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(getPreferredIP("::1"), "::1");
}

}  // namespace
}  // namespace orvalis::ovrestapi
