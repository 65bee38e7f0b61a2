/*
 * Drives the webhook routes through the sign-in server with the administrator's cookie, and lets
 * test sends land on a loopback receiver that records what arrives. The fixture hands the server's
 * store and clock and a real sender to the routes, so an answer can be compared with the stored
 * row and with the request the receiver saw. One test follows a webhook from creation to deletion,
 * secrets included; the other checks what the test send signs, and with which secret. Later steps
 * of both tests build on rows and counts left by earlier ones.
 */
#include "ovrestapi/webhooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/notifier/http_peer_testing.h"
#include "ovrestapi/signin_fixture.h"

namespace orvalis::ovrestapi {
namespace {

using ::orvalis::ovrestapi::signin_testing::SignInServer;
using ::testing::HasSubstr;

// The webhook routes on the sign-in server, sending to a loopback receiver
// with the sender the alerts use, on the server's fake clock.
class WebhooksTest : public ::testing::Test {
 protected:
  // The route hook captures the server by reference, so its store and clock are looked up when the
  // routes are registered, not while this lambda fills the dependencies.
  WebhooksTest()
      : s(std::string(64, 'a'), [](SignInServer& srv, ServerDeps& deps) {
          deps.routes.webhooksRouter = [&srv](router::Router& r) {
            WebhooksEnv env;
            env.q = &srv.store.q();
            env.clock = &srv.clock;
            // A sender is built for each call on the fake clock, so the times it uses come from
            // the same source as the route's.
            env.sendWebhook = [&srv](const notifier::WebhookConfig& cfg, const std::string& event,
                                     const base::OrderedJson& payload) {
              notifier::WebhookSender sender(notifier::NewSenderClient(), &srv.clock);
              return sender.SendWebhook(cfg, event, payload);
            };
            webhooksRouter(r, std::move(env));
          };
        }) {
    // The account is created first, because the token is requested with its name and password.
    s.User("root@example.com", "root-password", true);
    root = s.Token(false, "root@example.com", "root-password");
  }

  // A null body sends neither body nor Content-Type, a string body goes out as it is, and any
  // other value is dumped as JSON. A failed exchange is recorded and answered with an empty
  // response, so the caller goes on to its own checks.
  restframe::ClientResponse Call(std::string method, std::string target, const base::Json& body = nullptr) {
    restframe::ClientRequest req{.method = std::move(method), .target = std::move(target),
                                 .headers = SignInServer::CookieHeader(root, false)};
    if (!body.is_null()) {
      req.body = body.is_string() ? body.get<std::string>() : base::DumpJson(body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto res = s.Send(false, req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : restframe::ClientResponse{};
  }
  // A status other than 200 is recorded without ending the helper, and the body is parsed in
  // either case.
  base::Json Create(const base::Json& body) {
    auto res = Call("POST", "/webhooks", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return base::Json::parse(res.body);
  }

  // Declared before the server, so it is destroyed after it and can still take a send while the
  // server shuts down.
  notifier::testing::HttpPeer peer;
  SignInServer s;
  std::string root;
};

// The message is pasted in without escaping, so it must hold no quote or backslash.
std::string Bad(std::string_view message) {
  return R"({"code":"BadRequest","details":null,"message":")" + std::string(message) + "\"}";
}

TEST_F(WebhooksTest, CrudValidationAndSecrets) {
  EXPECT_EQ(Call("GET", "/webhooks").body, "[]");
  // The blanks around the name must come back unchanged, while a name of blanks alone is refused
  // below: trimming decides whether a name is there, not what is stored.
  auto ops = Create({{"name", " Ops "}, {"url", peer.URL("/hook/200")}, {"secret", "s3cret"}, {"events", "job,system"},
                     {"enabled", true}});
  // Leaves out three fields to pin their defaults: a null secret, disabled, and empty events.
  auto bare = Create({{"name", "Alpha"}, {"url", peer.URL("/hook/204")}});
  EXPECT_EQ(ops["name"], " Ops ");
  EXPECT_EQ(ops["secret"], "<redacted>");
  EXPECT_EQ(ops["createdAt"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(bare["secret"], nullptr);
  EXPECT_EQ(bare["enabled"], false);
  EXPECT_EQ(bare["events"], "");
  auto list = base::Json::parse(Call("GET", "/webhooks").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], " Ops ");  // ordered by name: the blank sorts first
  EXPECT_EQ(list[1]["name"], "Alpha");
  EXPECT_EQ(Call("GET", "/webhooks").body.find("s3cret"), std::string::npos);
  // The answers show just the marker, so the row itself is read to see that the secret was stored
  // in encrypted form.
  auto stored = s.store.q().Webhook.Where(s.store.q().Webhook.ID.Eq(ops["id"].get<std::int64_t>())).Take();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Secret->starts_with("enc:"));

  const std::string ops_path = "/webhooks/" + std::to_string(ops["id"].get<std::int64_t>());
  // Answers are compared as whole texts. The PUT to 999 has a blank name as well and still gets
  // 404, so the row is looked up before the name is checked. Deleting an id that is no number
  // answers 204 like a real deletion.
  struct Case {
    std::string method, target;
    base::Json body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/webhooks/abc", nullptr, 404, R"({"code":"NotFound","details":null,"message":"Webhook not found"})"},
      {"GET", "/webhooks/0", nullptr, 404, R"({"code":"NotFound","details":null,"message":"Webhook not found"})"},
      {"PUT", "/webhooks/999", {{"name", " "}}, 404, R"({"code":"NotFound","details":null,"message":"Webhook not found"})"},
      {"POST", "/webhooks", {{"name", "   "}, {"url", "http://x"}}, 400, Bad("Name is required")},
      {"POST", "/webhooks", {{"name", "N"}, {"url", " "}}, 400, Bad("URL is required")},
      {"POST", "/webhooks", {{"name", "N"}, {"url", "http://x"}, {"enabled", "yes"}}, 400, Bad("Invalid JSON")},
      {"PUT", ops_path, {{"name", ""}, {"url", "http://x"}}, 400, Bad("Name is required")},
      {"DELETE", "/webhooks/abc", nullptr, 204, ""},
  };
  for (const auto& c : cases) {
    auto res = Call(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.answer) << c.method << " " << c.target;
  }
  // None of the cases may have added or removed a row.
  EXPECT_EQ(base::Json::parse(Call("GET", "/webhooks").body).size(), 2u);

  // The marker keeps the secret, the empty text removes it.
  s.clock.Advance(std::chrono::hours(1));
  auto kept = base::Json::parse(Call("PUT", ops_path,
                                     {{"name", "Ops"}, {"url", peer.URL("/hook/200")}, {"secret", "<redacted>"},
                                      {"events", "job"}, {"enabled", true}})
                                    .body);
  EXPECT_EQ(kept["secret"], "<redacted>");
  EXPECT_EQ(kept["createdAt"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(kept["updatedAt"], "2027-01-15T09:00:00Z");
  auto row = s.store.q().Webhook.Where(s.store.q().Webhook.ID.Eq(ops["id"].get<std::int64_t>())).Take();
  // Decrypting shows that the old secret survived and that the marker text was not stored in its
  // place.
  EXPECT_EQ(*secret::Decrypt(*row->Secret), "s3cret");
  // This body has no events, and the "job" set before is cleared: a PUT replaces the fields it
  // leaves out too.
  auto removed = base::Json::parse(
      Call("PUT", ops_path, {{"name", "Ops"}, {"url", peer.URL("/hook/200")}, {"secret", ""}, {"enabled", true}}).body);
  EXPECT_EQ(removed["secret"], nullptr);
  EXPECT_EQ(removed["events"], "");

  EXPECT_EQ(Call("DELETE", ops_path).status, 204);
  EXPECT_EQ(Call("GET", ops_path).status, 404);
}

// The stored row points at /hook/500 while the "stored" case sends /hook/200 and succeeds, so the
// URL comes from the body and just the secret from the row.
TEST_F(WebhooksTest, TestSendsASignedPing) {
  auto stored = Create({{"name", "Ops"}, {"url", peer.URL("/hook/500")}, {"secret", "s3cret"}, {"enabled", true}});
  const std::int64_t id = stored["id"];
  struct Case {
    std::string label;
    base::Json body;
    std::string answer;     // empty: success
    std::string signed_by;  // the secret the request is signed with; empty: unsigned
  } cases[] = {
      {"stored", {{"id", id}, {"url", peer.URL("/hook/200")}, {"secret", "<redacted>"}}, "", "s3cret"},
      {"typed", {{"url", peer.URL("/hook/204")}, {"secret", "typed"}}, "", "typed"},
      {"marker-without-row", {{"id", 999}, {"url", peer.URL("/hook/200")}, {"secret", "<redacted>"}}, "", ""},
      {"refused", {{"url", peer.URL("/hook/500")}}, "Webhook test failed", ""},
      {"no-url", {{"url", ""}}, "Webhook test failed", "-"},
  };
  // Counts the requests that reached the receiver. The "no-url" case leaves the loop before the
  // increment, so four of the five cases count.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = Call("POST", "/webhooks/test", c.body);
    if (c.answer.empty()) {
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.body, R"({"ok":true,"message":"Webhook test successful"})");
    } else {
      EXPECT_EQ(res.status, 500);
      EXPECT_THAT(res.body, HasSubstr("\"message\":\"" + c.answer + "\""));
      EXPECT_THAT(res.body, HasSubstr("\"details\":[\""));
    }
    if (c.signed_by == "-") continue;
    auto got = peer.AwaitRequests(++seen);
    ASSERT_EQ(got.size(), seen);
    const auto& req = got.back();
    EXPECT_EQ(req.headers.Get("X-Orvalis-Event"), "ping");
    auto payload = base::Json::parse(req.body);
    EXPECT_EQ(payload["ping"], true);
    EXPECT_EQ(payload["message"], "Orvalis webhook test ping");
    EXPECT_EQ(std::to_string(payload["timestamp"].get<std::int64_t>()), req.headers.Get("X-Orvalis-Timestamp"));
    if (c.signed_by.empty()) {
      EXPECT_FALSE(req.headers.Has("X-Orvalis-Signature"));
    } else {
      // Recomputed over the body as received, so a body changed after signing would not match.
      EXPECT_EQ(req.headers.Get("X-Orvalis-Signature"), notifier::WebhookSignature(c.signed_by, req.body));
    }
  }

  // A stored secret that cannot be read is never replaced by no signature.
  ASSERT_TRUE(s.store.pool().Exec("UPDATE webhooks SET secret = 'enc:broken' WHERE id = " + std::to_string(id)));
  auto res = Call("POST", "/webhooks/test", {{"id", id}, {"url", peer.URL("/hook/200")}, {"secret", "<redacted>"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr("stored webhook secret"));
  // The count is still that of the loop: the refused test sent nothing.
  EXPECT_EQ(peer.Requests().size(), seen);
}

}  // namespace
}  // namespace orvalis::ovrestapi
