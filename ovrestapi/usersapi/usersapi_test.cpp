/*
 * Drives the account routes through client connections to an in-process sign-in server, and checks
 * the answers together with the stored rows, activity entries and event streams they leave behind.
 * The fixture creates one administrator and one ordinary account and signs both in; the tests then
 * act with those sessions, with the setup administrator's, or with those of accounts they add.
 * State is read back straight from the server's store, not through the routes under test. Where
 * events matter, the stream is opened before the request that causes them.
 */
#include "ovrestapi/usersapi/usersapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <thread>

#include "internal/ovuser/password.h"
#include "ovrestapi/signin_fixture.h"

namespace orvalis::usersapi {
namespace {

using namespace std::chrono_literals;
using ::orvalis::ovrestapi::signin_testing::SignInServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The sign-in server with the account routes wired to its own sessions.
SignInServer::WireFunc WireUsers() {
  // The hooks hold the server by reference, so it must outlive its routes. They look up auth and
  // registry when a request calls them, whereas the store's query object and the broker are taken
  // as plain pointers while the router callback runs, and so must exist by then.
  return [](SignInServer& s, ovrestapi::ServerDeps& deps) {
    deps.routes.userRouter = [&s](router::Router& r) {
      Register(r, Hooks{.WrapAdmin = [](router::HandlerFunc f) { return apiutil::adminFunc(std::move(f)); },
                        .RefreshAuthCookie =
                            [&s](router::RequestContext& c, const db::models::OvUser& u) {
                              // The key of the calling session is passed along because it is the
                              // one the new session replaces; the profile test relies on the old
                              // cookie failing afterwards.
                              return s.auth->refreshAuthCookie(c, u, ovrestapi::CurrentAuthKey(c));
                            },
                        .FullLogout = [&s](router::RequestContext& c) { s.auth->fullLogout(c); },
                        .RevokeUserAuthKeys = [&s](std::int64_t id) { s.registry->RevokeUserAuthKeys(id); },
                        .q = &s.store.q(),
                        .broker = s.broker.get()});
    };
  };
}

// Builds the exact text of a failure body, so tests can compare whole bodies, key order included.
// Without a detail the details field is a bare null; with "user already exists" it becomes a list
// holding that one string. The texts are inserted unescaped, so an argument must not contain
// quotes or backslashes.
std::string Envelope(std::string_view code, std::string_view message, std::string_view detail = {}) {
  std::string details = detail.empty() ? "null" : "[\"" + std::string(detail) + "\"]";
  return fmt::format(R"({{"code":"{}","details":{},"message":"{}"}})", code, details, message);
}

// What Next read from a stream: the name of the event line and the parsed JSON of the data line.
struct Event {
  std::string name;
  base::Json data;
};

// Each test gets a server and store of its own, so accounts changed or deleted by one test do not
// reach another. Many requests and expectations spell out the ids 1 for root and 2 for ann.
class UsersApiTest : public ::testing::Test {
 protected:
  UsersApiTest() : s(std::string(64, 'a'), WireUsers()) {
    // The order of these two creations gives root id 1 and ann id 2. An account added ahead of
    // them would shift the ids written into targets, bodies and activity entries.
    root = s.User("root@example.com", "root-password", true);
    ann = s.User("ann@example.com", "ann-password");
    root_token = s.Token(false, "root@example.com", "root-password");
    ann_token = s.Token(false, "ann@example.com", "ann-password");
  }

  // Sends one request with the token as its session cookie. A transport failure is recorded and an
  // empty response returned, so the caller goes on to its own checks instead of reading a missing
  // result.
  restframe::ClientResponse Call(const std::string& token, std::string method, std::string target,
                                 std::string body = {}) {
    restframe::ClientRequest req{.method = std::move(method), .target = std::move(target),
                                 .headers = SignInServer::CookieHeader(token, false), .body = std::move(body)};
    // Only a request with a body declares JSON; the GET and DELETE calls go out without a content
    // type.
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto res = s.Send(false, req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : restframe::ClientResponse{};
  }
  // Creation and update share this route: a body with an id changes that account, one without an
  // id creates an account.
  restframe::ClientResponse Save(const std::string& token, const base::Json& body) {
    return Call(token, "POST", "/user", base::DumpJson(body));
  }
  // A session of the setup administrator, which /me reports with id 0. Since that matches no
  // account a test addresses, the refusals about one's own account do not apply and the rules for
  // the last administrator can be reached.
  std::string SetupToken() {
    auto token = s.auth->AdminCodeToken();
    EXPECT_TRUE(token);
    return *token;
  }
  // Reads the row afresh, so a test sees what was persisted and not merely what was answered. A
  // missing row fails the test and yields an empty user.
  db::models::OvUser Stored(std::int64_t id) {
    auto u = ovuser::GetUserByID(id, s.store.q());
    EXPECT_TRUE(u);
    return u ? *u : db::models::OvUser{};
  }
  // Looks for the text anywhere in an entry. Entries run actor id, action, details, parted by
  // bars: a search starting with "1|" also pins root as the actor, while one starting with "|"
  // leaves the actor open.
  bool HasActivity(std::string_view entry) {
    for (const auto& a : s.Activity()) {
      if (a.find(entry) != std::string::npos) return true;
    }
    return false;
  }

  // An open /sse stream of a session, past its retry frame.
  std::unique_ptr<restframe::TestClient> Stream(const std::string& token) {
    auto client = restframe::TestClient::Connect(s.Port(false), false);
    EXPECT_TRUE(client);
    // Counted before the stream opens, so the loop below can tell this session's arrival from
    // those already connected.
    std::size_t before = s.broker->SessionCount();
    auto head = (*client)->OpenStream({.target = "/sse", .headers = SignInServer::CookieHeader(token, false)});
    EXPECT_TRUE(head && head->status == 200);
    EXPECT_TRUE((*client)->ReadChunk(2s));
    // The response can arrive before the broker has registered the session, and an event published
    // in between would be missed. The loop polls for at most 200 times 10 ms, about two seconds,
    // and then goes on regardless.
    for (int i = 0; i < 200 && s.broker->SessionCount() == before; ++i) std::this_thread::sleep_for(10ms);
    return std::move(*client);
  }
  // The next event; name "<closed>" or "<timeout>" when none comes.
  static Event Next(restframe::TestClient& c, std::chrono::milliseconds wait = 3s) {
    for (;;) {
      auto chunk = c.ReadChunk(wait);
      if (!chunk) return {"<" + chunk.error().message() + ">", nullptr};
      // A chunk starting with a colon is a comment in the event stream format, not an event. Each
      // one skipped starts the wait anew, so the total time can exceed the given wait.
      if (chunk->starts_with(":")) continue;
      Event e;
      // One chunk is taken as one whole event. The offsets 7 and 6 are the lengths of the "event:
      // " and "data: " prefixes.
      std::istringstream lines(*chunk);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("event: ")) e.name = line.substr(7);
        if (line.starts_with("data: ")) e.data = base::Json::parse(line.substr(6));
      }
      return e;
    }
  }

  SignInServer s;
  // Copies from the time of creation. Requests do not refresh them, so later state has to be read
  // with Stored.
  db::models::OvUser root, ann;
  std::string root_token, ann_token;
};

// Every row must be refused, which is why they can all run against one server: accounts 1 and 2
// and the three sessions stay usable to the end. Id 99 stands for an account that does not exist.
// The two attempts to delete account 1 differ only in the caller: root meets the rule about its
// own account, the setup administrator the one about the last administrator.
TEST_F(UsersApiTest, FailureTable) {
  std::string setup = SetupToken();
  struct Case {
    std::string who;  // "root", "ann" or "setup"
    std::string method, target, body;
    int status;
    // The whole expected body. Empty means that only the parse message is looked for, as with the
    // broken body sent to /user; the password routes answer malformed input with a fixed envelope,
    // so those rows are compared in full.
    std::string answer;
  } cases[] = {
      {"root", "POST", "/user", "{", 400, ""},
      {"ann", "POST", "/user", R"({"email":"x@example.com","name":"Xavier"})", 401,
       Envelope("Unauthenticated", "Invalid credentials")},
      {"ann", "GET", "/users", "", 401, Envelope("Unauthenticated", "Invalid credentials")},
      {"ann", "DELETE", "/settings/users/1", "", 401, Envelope("Unauthenticated", "Invalid credentials")},
      {"root", "POST", "/user", R"({"email":"new@example.com","name":"Newbie","password":"seven77"})", 500,
       Envelope("Internal", "Error saving user", "password must be at least 8 characters")},
      {"root", "POST", "/user", R"({"email":"ANN@example.com","name":"Copycat","enabled":true})", 500,
       Envelope("Internal", "Error saving user", "user already exists")},
      {"root", "POST", "/user", R"({"id":2,"email":"Root@Example.com","name":"Ann","enabled":true})", 500,
       Envelope("Internal", "Error saving user", "user already exists")},
      {"root", "PUT", "/settings/users/abc/password", R"({"newPassword":"long-enough"})", 400,
       Envelope("BadRequest", "Invalid user id")},
      {"root", "PUT", "/settings/users/0/password", R"({"newPassword":"long-enough"})", 400,
       Envelope("BadRequest", "Invalid user id")},
      {"root", "PUT", "/settings/users/2/password", "[1]", 400, Envelope("BadRequest", "Invalid JSON")},
      {"root", "PUT", "/settings/users/2/password", R"({"newPassword":"short"})", 400,
       Envelope("InvalidArgument", "Password must be at least 8 characters")},
      {"root", "PUT", "/settings/users/99/password", R"({"newPassword":"long-enough"})", 404,
       Envelope("NotFound", "User not found")},
      {"root", "DELETE", "/settings/users/-3", "", 400, Envelope("BadRequest", "Invalid user id")},
      {"root", "DELETE", "/settings/users/1", "", 400,
       Envelope("FailedPrecondition", "You cannot delete your own account")},
      {"root", "DELETE", "/settings/users/99", "", 404, Envelope("NotFound", "User not found")},
      {"setup", "DELETE", "/settings/users/1", "", 400,
       Envelope("FailedPrecondition", "Cannot delete the last admin user")},
      {"setup", "PUT", "/me", R"({"email":"a@example.com","name":"Someone"})", 401,
       Envelope("Unauthenticated", "Setup admin cannot update profile")},
      {"ann", "PUT", "/me", R"({"email":7})", 400, ""},
      {"ann", "PUT", "/me", R"({"email":"not an address","name":"Ann"})", 500,
       Envelope("Internal", "Error saving profile", "valid email is required")},
      {"setup", "PUT", "/me/password", R"({"currentPassword":"a","newPassword":"b"})", 401,
       Envelope("Unauthenticated", "Setup admin cannot change password")},
      {"ann", "PUT", "/me/password", "nope", 400, Envelope("BadRequest", "Invalid JSON")},
      {"ann", "PUT", "/me/password", R"({"currentPassword":"ann-password"})", 400,
       Envelope("BadRequest", "Current and new password required")},
      {"ann", "PUT", "/me/password", R"({"currentPassword":"wrong-one","newPassword":"new-password"})", 401,
       Envelope("Unauthenticated", "Invalid current password")},
      {"ann", "PUT", "/me/password", R"({"currentPassword":"ann-password","newPassword":"short"})", 500,
       Envelope("Internal", "Error updating password", "password must be at least 8 characters")},
  };
  for (const auto& c : cases) {
    // Any name other than root or ann selects the setup session.
    const std::string& token = c.who == "root" ? root_token : c.who == "ann" ? ann_token : setup;
    auto res = Call(token, c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << res.body;
    if (c.answer.empty()) {
      EXPECT_THAT(res.body, HasSubstr("\"message\":\"Error parsing JSON\"")) << c.body;
    } else {
      EXPECT_EQ(res.body, c.answer) << c.method << " " << c.target << " " << c.body;
    }
  }
  // Nothing of the refused requests stuck.
  EXPECT_EQ(Stored(2).Email, "ann@example.com");
  // A sign-in with the first password proves that none of the refused password changes was
  // written.
  EXPECT_TRUE(ovuser::Login("ann@example.com", "ann-password", s.store.q()));
  EXPECT_EQ(Stored(1).Admin, true);
}

// Checks the order on the wire: the account update, then the logout with its reason, then the end
// of the stream. Were the sessions revoked first, the stream would close before the client learned
// why.
TEST_F(UsersApiTest, DisablingAnAdministratorEndsItsSessionsAfterTellingItWhy) {
  // Root stays an enabled administrator beside bob, so the protection of the last one does not
  // refuse this update.
  auto bob = s.User("bob@example.com", "bob-password", true);
  std::string bob_token = s.Token(false, "bob@example.com", "bob-password");
  auto stream = Stream(bob_token);

  auto res = Save(root_token, {{"id", bob.ID}, {"email", "bob@example.com"}, {"name", "Bob"}, {"admin", true},
                               {"enabled", false}, {"password", "ignored-password"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // Leaving out the first letter catches a key ending in either "password" or "Password", while
  // forcePasswordChange does not match because no quote follows the word there.
  EXPECT_THAT(res.body, Not(HasSubstr("assword\"")));
  auto answer = base::Json::parse(res.body);
  EXPECT_EQ(answer["enabled"], false);
  // Disabling leaves the administrator flag alone; the two are separate settings.
  EXPECT_EQ(answer["admin"], true);

  Event update = Next(*stream);
  EXPECT_EQ(update.name, "userUpdate");
  // Comparing the whole payload also fails on an additional field, so the event stays limited to
  // these five.
  EXPECT_EQ(base::DumpJson(update.data), base::DumpJson(base::Json{
                                             {"id", bob.ID}, {"email", "bob@example.com"}, {"name", "Bob"},
                                             {"admin", true}, {"enabled", false}}));
  Event logout = Next(*stream);
  EXPECT_EQ(logout.name, "logout");
  EXPECT_EQ(logout.data["reason"], "Your account was disabled by an administrator.");
  // Revoking the account's keys closes its streams, so nothing may follow the logout.
  EXPECT_EQ(Next(*stream).name, "<closed>");

  EXPECT_EQ(s.Get(false, "/me", bob_token), 401);
  EXPECT_FALSE(Stored(bob.ID).Enabled);
  EXPECT_TRUE(HasActivity("1|Disabled user|User: Bob (bob@example.com)|"));
  // The password in the body of an update is dropped.
  EXPECT_TRUE(ovuser::CheckPassword(*Stored(bob.ID).Password, "bob-password"));
}

// Several changes in one update produce a single logout. Its reason is picked in the order
// revoked, disabled, address changed, each overriding the one before: the "all-three" row meets
// all of them and expects only the address text.
TEST_F(UsersApiTest, LogoutReasonsALaterRuleWins) {
  const std::string revoked = "Your admin access was revoked by an administrator.";
  const std::string disabled = "Your account was disabled by an administrator.";
  const std::string email = "Your email address was changed by an administrator. Please sign in again.";
  struct Case {
    std::string label;
    // The values sent. Each target starts as an enabled administrator, so false is a change and
    // true is none.
    bool admin, enabled;
    std::string new_email;  // "%" stands for the account's own address
    std::string reason;     // empty: no logout, sessions stay
  } cases[] = {
      {"revoke", false, true, "%", revoked},
      {"revoke-and-disable", false, false, "%", disabled},
      {"all-three", false, false, "moved-%", email},
      {"letter-case-only", true, true, "Case-%", email},
      {"nothing", true, true, "%", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label makes the address unique, so the accounts of earlier rows, which stay in the
    // store, do not collide with this one.
    std::string address = c.label + "@example.com";
    auto target = s.User(address, "long-password", true);
    std::string token = s.Token(false, address, "long-password");
    auto stream = Stream(token);
    std::string sent = c.new_email;
    sent.replace(sent.find('%'), 1, address);
    auto res = Save(root_token,
                    {{"id", target.ID}, {"email", sent}, {"name", "Target"}, {"admin", c.admin}, {"enabled", c.enabled}});
    ASSERT_EQ(res.status, 200) << res.body;
    // The update event comes in every row, including the one that ends no session.
    EXPECT_EQ(Next(*stream).name, "userUpdate");
    if (c.reason.empty()) {
      // Absence can only be shown by waiting. The wait is shorter than usual because this row runs
      // it out in full.
      EXPECT_EQ(Next(*stream, 400ms).name, "<timeout>");
      EXPECT_EQ(s.Get(false, "/me", token), 200);
    } else {
      Event e = Next(*stream);
      EXPECT_EQ(e.name, "logout");
      EXPECT_EQ(e.data["reason"], c.reason);
      EXPECT_EQ(s.Get(false, "/me", token), 401);
    }
  }
}

// Follows two accounts created without a password: one disabled from the start, the other an
// enabled administrator who can sign in only after a reset.
TEST_F(UsersApiTest, CreationFlagsAndPasswords) {
  // Created enabled, then at once disabled; no password: no sign-in yet.
  auto res = Save(root_token, {{"email", "carl@example.com"}, {"name", "Carl"}, {"enabled", false}});
  ASSERT_EQ(res.status, 200) << res.body;
  std::int64_t carl = base::Json::parse(res.body)["id"];
  // Ids 1 and 2 belong to the fixture's accounts, so a new one must lie above them.
  EXPECT_GT(carl, 2);
  EXPECT_FALSE(Stored(carl).Enabled);
  EXPECT_TRUE(HasActivity("|Disabled user|User: Carl (carl@example.com)|"));
  // The brief enabled state during creation must leave no entry of its own.
  EXPECT_FALSE(HasActivity("|Enabled user|"));

  res = Save(root_token, {{"email", "dora@example.com"}, {"name", "Dora"}, {"enabled", true}, {"admin", true}});
  ASSERT_EQ(res.status, 200) << res.body;
  std::int64_t dora = base::Json::parse(res.body)["id"];
  EXPECT_TRUE(Stored(dora).Admin);
  EXPECT_FALSE(HasActivity("|Granted admin role|"));  // a creation takes the flag as sent
  // An account without a password must not accept the empty one as a match.
  EXPECT_EQ(s.Login(false, "dora@example.com", "")->status, 401);

  // The administrator's reset gives the first password and ends sessions.
  res = Call(root_token, "PUT", fmt::format("/settings/users/{}/password", dora), R"({"newPassword":"dora-password"})");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  std::string dora_token = s.Token(false, "dora@example.com", "dora-password");
  EXPECT_EQ(s.Get(false, "/me", dora_token), 200);
  // Read after the first reset, so the increase checked below comes from the second reset alone.
  std::int32_t sv = Stored(dora).Sv;
  res = Call(root_token, "PUT", fmt::format("/settings/users/{}/password", dora), R"({"newPassword":"other-password"})");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(s.Get(false, "/me", dora_token), 401);
  EXPECT_GT(Stored(dora).Sv, sv);
  // The reset must leave the other columns as they were.
  EXPECT_EQ(Stored(dora).Name, "Dora");
  EXPECT_TRUE(HasActivity("1|Changed user password (Admin)|User: Dora (dora@example.com)|"));

  auto list = Call(root_token, "GET", "/users");
  EXPECT_EQ(list.status, 200);
  // Root, ann, Carl and Dora: the disabled account is listed too.
  EXPECT_EQ(base::Json::parse(list.body).size(), 4u);
  // Bcrypt hashes of this kind start with "$2a$", so the check catches a leaked hash under
  // whatever key it might appear.
  EXPECT_THAT(list.body, Not(HasSubstr("$2a$")));
}

// Walks through three refusals with different texts: an administrator demoting itself, someone
// else disabling the last enabled administrator, and someone removing the last flag when no
// enabled administrator is left.
TEST_F(UsersApiTest, LastAdministratorProtection) {
  auto alone = Save(root_token, {{"id", 1}, {"email", "root@example.com"}, {"name", "Root"}, {"admin", false},
                                 {"enabled", true}});
  EXPECT_EQ(alone.body, Envelope("FailedPrecondition",
                                 "Cannot remove admin or disable your own account because no other enabled admin "
                                 "users exist"));
  // With the setup session the target is no longer the caller's own account, so the general rule
  // answers instead.
  std::string setup = SetupToken();
  auto other = Save(setup, {{"id", 1}, {"email", "root@example.com"}, {"name", "Root"}, {"admin", true},
                            {"enabled", false}});
  EXPECT_EQ(other.body, Envelope("FailedPrecondition", "Cannot disable or revoke admin from the last enabled admin user"));
  EXPECT_TRUE(Stored(1).Admin);
  EXPECT_TRUE(Stored(1).Enabled);

  // A disabled administrator is still the last one holding the flag.
  auto dave = s.User("dave@example.com", "dave-password", true);
  // These direct writes go around the routes, whose protection would refuse them. Afterwards dave
  // is disabled and root demoted: no enabled administrator exists and dave holds the only flag, so
  // just the rule about the flag can apply.
  ASSERT_TRUE(ovuser::SetEnabled(dave, false, s.store.q()));
  ASSERT_TRUE(ovuser::SetAdmin(root, false, s.store.q()));
  auto last = Save(setup, {{"id", dave.ID}, {"email", "dave@example.com"}, {"name", "Dave"}, {"admin", false},
                           {"enabled", false}});
  EXPECT_EQ(last.body, Envelope("FailedPrecondition", "Cannot revoke admin role from the last admin user"));
  EXPECT_TRUE(Stored(dave.ID).Admin);
}

// Each of two administrators demotes the other at the same moment. If the check and the write were
// not one unit, both could see a second administrator, both succeed, and none would remain.
TEST_F(UsersApiTest, TwoAdministratorsDemotingEachOtherLeaveOne) {
  // The overlap depends on thread timing, so several rounds give it more chances to occur.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::string a_mail = fmt::format("a{}@example.com", round), b_mail = fmt::format("b{}@example.com", round);
    auto a = s.User(a_mail, "long-password", true);
    auto b = s.User(b_mail, "long-password", true);
    // With root demoted, the two new accounts are the only administrators. A third would allow
    // both demotions.
    ASSERT_TRUE(ovuser::SetAdmin(root, false, s.store.q()));
    std::string a_token = s.Token(false, a_mail, "long-password");
    std::string b_token = s.Token(false, b_mail, "long-password");
    int a_status = 0, b_status = 0;
    // Each thread writes only its own status, and both are read after the joins, so they need no
    // lock.
    std::thread ta([&] {
      a_status = Save(a_token, {{"id", b.ID}, {"email", b_mail}, {"name", "Bee"}, {"admin", false}, {"enabled", true}}).status;
    });
    std::thread tb([&] {
      b_status = Save(b_token, {{"id", a.ID}, {"email", a_mail}, {"name", "Ace"}, {"admin", false}, {"enabled", true}}).status;
    });
    ta.join();
    tb.join();
    // Exactly one request may succeed. The other's status is left open, since it may be refused by
    // the protection or because its own session has already lost its rights.
    EXPECT_EQ((a_status == 200) + (b_status == 200), 1) << a_status << " " << b_status;
    EXPECT_EQ(Stored(a.ID).Admin + Stored(b.ID).Admin, 1);
    // Leave no administrator of this round behind for the next.
    for (auto id : {a.ID, b.ID}) {
      // Read again because a and b predate the requests. A survivor left in place would be a third
      // administrator in the next round, where both demotions could then rightly succeed.
      auto u = Stored(id);
      ASSERT_TRUE(ovuser::SetAdmin(u, false, s.store.q()));
    }
  }
}

// Shows what excludeId falls back to. On /users a missing or unreadable value excludes nobody; on
// /me it excludes the caller, so ann's own address counts as available. An explicit 0 on /me is a
// readable number that matches no account, and her address is then taken. The first row shows that
// letter case is ignored.
TEST_F(UsersApiTest, CheckEmailDefaults) {
  struct Case {
    std::string token_of, target;
    bool available;
  } cases[] = {
      {"root", "/users/check-email?email=ROOT@example.com", false},
      {"root", "/users/check-email?email=root@example.com&excludeId=1", true},
      {"root", "/users/check-email?email=root@example.com&excludeId=abc", false},
      {"root", "/users/check-email?email=free@example.com", true},
      {"ann", "/me/check-email?email=ann@example.com", true},
      {"ann", "/me/check-email?email=ann@example.com&excludeId=abc", true},
      {"ann", "/me/check-email?email=ann@example.com&excludeId=0", false},
      {"ann", "/me/check-email?email=root@example.com", false},
  };
  for (const auto& c : cases) {
    auto res = Call(c.token_of == "root" ? root_token : ann_token, "GET", c.target);
    EXPECT_EQ(res.body, fmt::format(R"({{"available":{}}})", c.available)) << c.target;
  }
}

// A profile edit must neither clear a pending forced password change nor leave the old session
// valid; only the password change does away with the flag, and it ends every session.
TEST_F(UsersApiTest, OwnProfileKeepsTheForcedChangeAndRenewsTheSession) {
  ann.ForcePasswordChange = true;
  // Saving without a password keeps the stored one: the sign-in and the password change further
  // down still use "ann-password".
  ann.Password.reset();
  ASSERT_TRUE(ovuser::Save(ann, s.store.q()));
  auto me = Call(ann_token, "GET", "/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(base::Json::parse(me.body)["forcePasswordChange"], true);

  auto res = Call(ann_token, "PUT", "/me", R"({"email":"ann@example.org","name":"Annie","phone":"+100"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto answer = base::Json::parse(res.body);
  EXPECT_EQ(answer["forcePasswordChange"], true);
  EXPECT_EQ(answer["email"], "ann@example.org");
  // The answer carries a replacement cookie, which the rest of the test uses because the old token
  // stops working.
  std::string renewed = SignInServer::SetCookie(res, false);
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(s.Get(false, "/me", ann_token), 401);
  auto who = Call(renewed, "GET", "/whoami");
  EXPECT_EQ(base::Json::parse(who.body)["name"], "Annie");
  EXPECT_TRUE(HasActivity("2|Updated profile|name=Annie, email=ann@example.org|"));
  EXPECT_TRUE(Stored(2).ForcePasswordChange);

  // The own password change clears the flag and signs every session out.
  std::string second = s.Token(false, "ann@example.org", "ann-password");
  // A second session is open by now, so the checks below can show that the change ends all of them
  // and not just the caller's.
  res = Call(renewed, "PUT", "/me/password", R"({"currentPassword":"ann-password","newPassword":"fresh-password"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"message":"Logged out"})");
  // Max-Age=0 tells the browser to drop the cookie at once.
  EXPECT_THAT(SignInServer::SetCookies(res), testing::Contains(HasSubstr("Max-Age=0")));
  EXPECT_EQ(s.Get(false, "/me", renewed), 401);
  EXPECT_EQ(s.Get(false, "/me", second), 401);
  EXPECT_FALSE(Stored(2).ForcePasswordChange);
  EXPECT_EQ(Stored(2).Name, "Annie");
  EXPECT_TRUE(HasActivity("2|Changed password||"));
  // The new password works with the changed address, so both edits were stored.
  EXPECT_EQ(s.Login(false, "ann@example.org", "fresh-password")->status, 200);
}

// Covers the profile of the setup administrator, then the deletion of an account that has a stream
// open.
TEST_F(UsersApiTest, SetupAdminAndDeletion) {
  auto me = Call(SetupToken(), "GET", "/me");
  // Compared as text, so the key order counts, as does null for the unset time settings.
  EXPECT_EQ(me.body,
            R"({"id":0,"email":"","name":"Setup Admin","phone":"","forcePasswordChange":false,"enabled":false,)"
            R"("admin":true,"timeZone":null,"timeFormat":null})");

  auto stream = Stream(ann_token);
  auto res = Call(root_token, "DELETE", "/settings/users/2");
  EXPECT_EQ(res.status, 204);
  // The logout comes first here: a deletion sends no account update before it.
  Event e = Next(*stream);
  EXPECT_EQ(e.name, "logout");
  EXPECT_EQ(e.data["reason"], "Your account was deleted by an administrator.");
  EXPECT_EQ(Next(*stream).name, "<closed>");
  EXPECT_EQ(s.Get(false, "/me", ann_token), 401);
  EXPECT_FALSE(ovuser::GetUserByID(2, s.store.q()));
  // The entry still carries the name and address, though the row they came from is gone.
  EXPECT_TRUE(HasActivity("1|Deleted user|User: Test User (ann@example.com)|"));
}

}  // namespace
}  // namespace orvalis::usersapi
