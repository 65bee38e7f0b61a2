/*
 * Drives the settings routes through a running sign-in server and checks both the answers and the
 * row left in the store. The fixture supplies its own hooks: status and running settings come from
 * its fields, restart counts and fails, and stop only records the time. Tests usually put values
 * in place with Seed, send requests with Call and read the outcome with Stored. Steps inside a
 * test build on the row that earlier steps left, so their order matters. NormalizeTestNumber is
 * also checked alone, without a server.
 */
#include "ovrestapi/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/base64.h"
#include "internal/log/log_capture.h"
#include "ssebroker/addressing.h"
#include "internal/notifier/http_peer_testing.h"
#include "internal/notifier/smtp_peer_testing.h"
#include "ovrestapi/signin_fixture.h"

namespace orvalis::ovrestapi {
namespace {

using namespace std::chrono_literals;
using ::orvalis::ovrestapi::signin_testing::SignInServer;
using ::testing::HasSubstr;

// Builds the exact error body, with members in alphabetical order: a detail becomes a one-element
// array, no detail becomes null. Nothing is escaped, so the texts passed in must not contain
// quotes or backslashes.
std::string Envelope(std::string_view code, std::string_view message, std::string_view detail = {}) {
  std::string details = detail.empty() ? "null" : "[\"" + std::string(detail) + "\"]";
  return fmt::format(R"({{"code":"{}","details":{},"message":"{}"}})", code, details, message);
}

// The settings routes on the sign-in server; the SMS API is a loopback
// peer, e-mail goes out for real, the listeners follow the settings row.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest()
      : sms_peer(), s(std::string(64, 'a'), [this](SignInServer& srv, ServerDeps& deps) {
          // The row is read again on each call, so a network restart picks up a port that was
          // saved in the meantime. Unset ports fall back to the ones the server already uses.
          deps.settings = [this, &srv] {
            auto row = ovsettings::ReadOvSettings();
            ListenerSettings l;
            // HTTP stays on whatever the row says, because the tests send their requests through
            // that listener.
            l.HTTPEnabled = true;
            l.HTTPPort = row.HTTPPort.value_or(srv.http_port);
            l.HTTPSPort = row.HTTPSPort.value_or(srv.https_port);
            l.AgentEnabled = false;
            l.HTTPSMode = "selfsigned";
            return l;
          };
          deps.routes.settingsRouter = [this, &srv](router::Router& r) {
            SettingsEnv env;
            // Points the handlers at this server's own store instead of the process default, the
            // same store that Seed and Stored use.
            env.q = &srv.store.q();
            env.sendSMS = [this](const notifier::SMSConfig& cfg, const std::vector<std::string>& to,
                                 const std::string& message) {
              static const notifier::SMSSender sender(notifier::NewSenderClient(), sms_peer.URL());
              return sender.SendSMS(cfg, to, message);
            };
            env.serverStatus = [this] { return status; };
            env.runningSettings = [this]() -> base::Result<std::vector<settingsreg::AppSetting>> {
              // An empty list stands for a failing registry, so a test reaches the error branch
              // just by leaving the list empty.
              if (running.empty()) return base::Fail("registry gone");
              return running;
            };
            env.closeStreams = [&srv] { return ssebroker::ShutdownAllSSESessions(*srv.broker); };
            env.restartNetwork = [&srv] { return srv.api->restartNetworkListenersFromSettings(); };
            // Counts the request and then fails, so the test process is not restarted and the
            // error logging gets exercised.
            env.restart = [this] {
              ++restarts;
              return base::Status(base::Fail("spawn failed"));
            };
            // Records when stop was called instead of stopping anything. The call comes from a
            // detached thread, hence the atomic.
            env.stop = [this] { stopped_ns = std::chrono::steady_clock::now().time_since_epoch().count(); };
            settingsRouter(r, std::move(env));
          };
        }) {
    // The third argument makes root an administrator; ann goes without it and serves for the
    // refusal checks.
    s.User("root@example.com", "root-password", true);
    s.User("ann@example.com", "ann-password");
    root = s.Token(false, "root@example.com", "root-password");
  }

  // A null token means the administrator. A failed transfer marks the test as failed but still
  // returns an empty response, so the caller's own checks run on.
  restframe::ClientResponse Call(std::string method, std::string target, std::string body = {},
                                 const std::string* token = nullptr) {
    restframe::ClientRequest req{.method = std::move(method), .target = std::move(target),
                                 .headers = SignInServer::CookieHeader(token ? *token : root, false),
                                 .body = std::move(body)};
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto res = s.Send(false, req);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : restframe::ClientResponse{};
  }
  // Reads the database and not the row in memory, so a check on it proves that a change was really
  // saved. Without a row it returns an empty model.
  db::models::OvSetting Stored() {
    auto row = s.store.q().OvSetting.Where(s.store.q().OvSetting.ID.Eq(0)).Take();
    if (!row) return {};
    // These three columns are encrypted in the store; the ones that are set are decrypted so that
    // tests can compare plain text.
    for (auto* f : {&row->SMTPPassword, &row->TwilioAPISecret, &row->TwilioPassword}) {
      if (*f) *f = *secret::Decrypt(**f);
    }
    return *row;
  }
  // Changes the row in memory and saves it, so that the routes and the store agree. The exclusive
  // lock keeps out server threads that read the row. A failed ASSERT leaves only this function,
  // and the test itself continues.
  void Seed(const std::function<void(db::models::OvSetting&)>& change) {
    std::unique_lock lock(ovsettings::OvSettingsLock());
    change(ovsettings::OvSettings());
    ASSERT_TRUE(ovsettings::SetOvSettings(s.store.q()));
  }

  // Declared before the server on purpose: members are destroyed in reverse order, so the peer and
  // the fields below outlive the server whose hooks use them.
  notifier::testing::HttpPeer sms_peer;
  std::string status = "active";
  std::vector<settingsreg::AppSetting> running;
  std::atomic<int> restarts{0};
  std::atomic<std::int64_t> stopped_ns{0};  // steady clock, 0 until stopped
  SignInServer s;
  std::string root;
};

TEST_F(SettingsTest, ReadersOfAnEmptyRowAndTheSummary) {
  // Bodies are compared as whole texts, which also pins the member order and the types: the port
  // is the text "587" here but the number 587 in the summary.
  EXPECT_EQ(Call("GET", "/settings/settings/email").body,
            R"({"fromEmail":"","fromName":"","secure":"","smtpHost":"","smtpLogin":"","smtpPassword":null,"smtpPort":"587"})");
  EXPECT_EQ(Call("GET", "/settings/settings/sms").body,
            R"({"accountSid":"","authToken":null,"fromNumber":"","provider":""})");
  EXPECT_EQ(Call("GET", "/settings/settings/alerts").body,
            R"({"alertOnAgentLost":false,"systemAlertEmails":"","systemAlertPhones":""})");
  EXPECT_EQ(Call("GET", "/settings/settings/updater").body,
            R"({"agentEnabled":false,"agentMode":"","agentWindowStart":"","enabled":false,"mode":"","windowStart":""})");
  EXPECT_EQ(Call("GET", "/settings/settings/server-url").body, R"({"serverUrl":""})");
  EXPECT_EQ(Call("GET", "/settings/settings/summary").body,
            R"({"agent":{"enabled":true,"port":5172},)"
            R"("email":{"configured":false,"fromEmail":"","fromName":"","secure":"","smtpHost":"","smtpPort":587},)"
            R"("http":{"enabled":false,"port":5170},)"
            R"("https":{"certInfo":null,"enabled":true,"hasUploadedCert":false,"hasUploadedKey":false,"mode":"selfsigned","port":5171},)"
            R"("serverUrl":"","sms":{"configured":false}})");

  // The false flags override the defaults for HTTPS and the agent. Ports 0 and -4 lie below 1 and
  // must be replaced, whereas the SMTP port 0 must come through.
  Seed([](db::models::OvSetting& r) {
    r.HTTPEnabled = false;
    r.HTTPSEnabled = false;
    r.AgentEnabled = false;
    r.HTTPSPort = 0;
    r.AgentPort = -4;
    r.SMTPPort = 0;
    r.SMTPHost = "mail.example.com";
    r.SMTPFromEmail = "ops@example.com";
    r.SmsProvider = "twilio";
    r.SmsFromNumber = "+15550001";
  });
  auto summary = base::Json::parse(Call("GET", "/settings/settings/summary").body);
  EXPECT_EQ(summary["https"]["port"], 5171);
  EXPECT_EQ(summary["agent"]["port"], 5172);
  EXPECT_EQ(summary["email"]["smtpPort"], 0);  // stored 0 stays 0
  EXPECT_EQ(summary["email"]["configured"], true);
  EXPECT_EQ(summary["sms"].dump(), R"({"configured":true,"fromNumber":"+15550001","provider":"twilio"})");
  EXPECT_EQ(summary["http"]["enabled"], false);
  // Only the status changes; the row still holds false for all three listeners, so the true values
  // below must come from the status.
  status = "uninitialized";
  summary = base::Json::parse(Call("GET", "/settings/settings/summary").body);
  for (auto key : {"http", "https", "agent"}) EXPECT_EQ(summary[key]["enabled"], true) << key;
}

TEST_F(SettingsTest, ChangesTrimTextsKeepSecretsAndRefuseWrongTypes) {
  // The token is placed only in the fallback columns, so the SMS step can show that the marker
  // neither moves nor overwrites it.
  Seed([](db::models::OvSetting& r) {
    r.SMTPPort = 2525;
    r.SMTPPassword = "stored-pass";
    r.TwilioUsername = "ACfallback";
    r.TwilioPassword = "fallback-token";
  });
  // The steps run in order on one row. Each refused step checks for the value that was there
  // before it, such as port 465 after a numeric smtpPort.
  struct Step {
    std::string method, target, body;
    int status;
    std::function<void(const db::models::OvSetting&)> check;
  } steps[] = {
      {"PUT", "email", R"({"smtpHost":" smtp.example.com ","smtpPort":" ","smtpPassword":"<redacted>","fromEmail":" a@b.c "})",
       204,
       [](const auto& r) {
         EXPECT_EQ(r.SMTPHost, "smtp.example.com");
         EXPECT_EQ(r.SMTPFromEmail, "a@b.c");
         // The port was sent as a single space, which trims to nothing and so keeps the seeded
         // 2525.
         EXPECT_EQ(r.SMTPPort, 2525);
         EXPECT_EQ(r.SMTPPassword, "stored-pass");
       }},
      {"PUT", "email", R"({"smtpPort":"25x","smtpPassword":""})", 204,
       [](const auto& r) {
         // "25x" is no decimal number, so the port is kept although the request as a whole
         // succeeds.
         EXPECT_EQ(r.SMTPPort, 2525);
         EXPECT_EQ(r.SMTPPassword, "stored-pass");
         EXPECT_EQ(r.SMTPHost, "");  // absent texts count as empty
       }},
      {"PUT", "email", R"({"smtpPort":" 465 ","smtpPassword":" new pass "})", 204,
       [](const auto& r) {
         EXPECT_EQ(r.SMTPPort, 465);
         // Unlike the other texts, a password keeps its outer spaces.
         EXPECT_EQ(r.SMTPPassword, " new pass ");
       }},
      {"PUT", "email", R"({"smtpPort":587})", 400, [](const auto& r) { EXPECT_EQ(r.SMTPPort, 465); }},
      {"PUT", "sms", R"({"provider":" twilio ","accountSid":" ACnew ","authToken":"<redacted>"})", 204,
       [](const auto& r) {
         EXPECT_EQ(r.SmsProvider, "twilio");
         EXPECT_EQ(r.TwilioAccountSid, "ACnew");
         EXPECT_EQ(r.TwilioUsername, "ACfallback");
         EXPECT_EQ(r.TwilioPassword, "fallback-token");
         // The marker must not be stored as if it were a token.
         EXPECT_FALSE(r.TwilioAPISecret);
       }},
      {"PUT", "alerts", R"({"systemAlertEmails":" a@x.y, b@x.y ","alertOnAgentLost":true})", 204,
       [](const auto& r) {
         EXPECT_EQ(r.SystemAlertEmails, "a@x.y, b@x.y");
         EXPECT_EQ(r.AlertOnAgentLost, true);
       }},
      {"PUT", "alerts", R"({"alertOnAgentLost":"yes"})", 400, [](const auto& r) { EXPECT_EQ(r.AlertOnAgentLost, true); }},
      {"PUT", "branding", R"({"brandName":" Ops ","brandLogoUrl":""})", 204,
       [](const auto& r) {
         EXPECT_EQ(r.BrandName, "Ops");
         EXPECT_EQ(r.BrandLogoURL, "");
       }},
      {"PUT", "server-url", R"({"serverUrl":"  https://ov.example  "})", 204,
       [](const auto& r) { EXPECT_EQ(r.ServerURL, "https://ov.example"); }},
      {"POST", "/serverUrl", R"({"serverUrl":" kept as sent "})", 204,
       [](const auto& r) { EXPECT_EQ(r.ServerURL, " kept as sent "); }},
      {"POST", "/serverUrl", R"({"serverUrl":""})", 204, [](const auto& r) { EXPECT_EQ(r.ServerURL, ""); }},
      {"POST", "/serverUrl", R"({"serverUrl":5})", 400, [](const auto& r) { EXPECT_EQ(r.ServerURL, ""); }},
      {"POST", "/serverUrl", R"({"other":"x"})", 400, [](const auto& r) { EXPECT_EQ(r.ServerURL, ""); }},
      {"PUT", "updater/agent", R"({"enabled":true,"mode":" automatic ","windowStart":" 02:00 "})", 204,
       [](const auto& r) {
         EXPECT_EQ(r.UpdaterAgentEnabled, true);
         EXPECT_EQ(r.UpdaterAgentMode, "automatic");
         EXPECT_EQ(r.UpdaterAgentWindowStart, "02:00");
         // Saving the agent policy must leave the flag of the app policy unset.
         EXPECT_FALSE(r.UpdaterEnabled);
       }},
      {"PUT", "updater/app", "", 400, [](const auto& r) { EXPECT_FALSE(r.UpdaterEnabled); }},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.target + " " + st.body);
    // Targets with a leading slash are full paths; the rest are names under the common prefix.
    std::string target = st.target.starts_with("/") ? st.target : "/settings/settings/" + st.target;
    auto res = Call(st.method, target, st.body);
    EXPECT_EQ(res.status, st.status) << res.body;
    // Runs after refused requests too, which shows that a 400 changed nothing in the store.
    st.check(Stored());
  }
  EXPECT_EQ(Call("POST", "/serverUrl", R"({"other":"x"})").body, Envelope("BadRequest", "Missing serverUrl"));
  EXPECT_EQ(Call("PUT", "/settings/settings/email", R"({"smtpPort":587})").body, Envelope("BadRequest", "Invalid JSON"));
  // Readers never show a secret; the SID now wins over its fallback.
  auto email = Call("GET", "/settings/settings/email").body;
  EXPECT_THAT(email, HasSubstr(R"("smtpPassword":"\u003credacted\u003e")"));
  EXPECT_THAT(email, HasSubstr(R"("smtpPort":"465")"));
  EXPECT_EQ(Call("GET", "/settings/settings/sms").body,
            R"({"accountSid":"ACnew","authToken":"\u003credacted\u003e","fromNumber":"","provider":"twilio"})");
  // The updater follows the saved row.
  auto values = ovsettings::CurrentUpdaterValues();
  // The fixture sets no syncUpdater hook, so these values also prove that the default one ran
  // after the save.
  EXPECT_EQ(values.AgentMode, "automatic");
  EXPECT_EQ(values.AgentWindowStart, "02:00");
  // A non-administrator is refused.
  std::string ann = s.Token(false, "ann@example.com", "ann-password");
  EXPECT_EQ(Call("GET", "/settings/settings/summary", "", &ann).status, 401);
  EXPECT_EQ(Call("POST", "/settings/shutdown", "", &ann).status, 401);
  // The refusal has to come before the handler: a started shutdown would have set this after its
  // pause.
  EXPECT_EQ(stopped_ns, 0);
}

TEST_F(SettingsTest, FailedSaveKeepsMemoryAsStored) {
  ASSERT_EQ(Call("PUT", "/settings/settings/branding", R"({"brandName":"Before"})").status, 204);
  // The trigger makes every UPDATE of the table fail with a known text. It goes in after "Before"
  // is stored, so there is a good value to fall back to.
  ASSERT_TRUE(s.store.pool().Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON ov_settings BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto res = Call("PUT", "/settings/settings/branding", R"({"brandName":"After"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, HasSubstr(R"("message":"Error saving settings")"));
  // The store's own error text has to reach the administrator along with the general message.
  EXPECT_THAT(res.body, HasSubstr("disk full"));
  // The reader goes through ReadOvSettings, so this shows that the edit made for the failed save
  // did not stay in memory.
  EXPECT_THAT(Call("GET", "/settings/settings/branding").body, HasSubstr(R"("brandName":"Before")"));
  // A failed updater save leaves the updater as it was.
  res = Call("PUT", "/settings/settings/updater/app", R"({"enabled":false,"mode":"automatic"})");
  EXPECT_EQ(res.status, 500);
  // "automatic" here would mean that the updater was synced although the save failed.
  EXPECT_EQ(ovsettings::CurrentUpdaterValues().Mode, "notify");
}

TEST_F(SettingsTest, TestMailGoesToTheSenderOnlyWithTheStoredPasswordForItsOwnServer) {
  ORVALIS_REQUIRE_AIOSMTPD();
  notifier::testing::SmtpPeer peer({.mode = "plain", .auth = "PLAIN,LOGIN"});
  const std::string port = std::to_string(peer.port());
  Seed([&](db::models::OvSetting& r) {
    r.SMTPHost = "127.0.0.1";
    r.SMTPPort = peer.port();
    r.SMTPLogin = "alerts";
    r.SMTPPassword = "pa55 word";
  });
  // Varies just the three values that tie a stored password to its server, and the password
  // itself; the rest of the form stays the same.
  auto body = [&](const std::string& host, const std::string& p, const std::string& login, const std::string& password) {
    return base::DumpJson(base::Json{{"smtpHost", host}, {"smtpPort", p}, {"secure", "none"}, {"fromName", "Ops"},
                                     {"fromEmail", "ops@example.com"}, {"smtpLogin", login}, {"smtpPassword", password}});
  };
  const std::string other = "Enter the password to test other SMTP settings";
  // Each refused case departs from the stored settings in one value. "default-port" sends an empty
  // port, which counts as 587 and not as the peer's port. The last two cases bring their own
  // password, pass that check and fail in the sender.
  struct Case {
    std::string label, body;
    int status;
    std::string message;
  } cases[] = {
      {"stored", body("127.0.0.1", port, "alerts", "<redacted>"), 204, ""},
      {"typed", body("127.0.0.1", port, "alerts", "pa55 word"), 204, ""},
      {"other-host", body("localhost", port, "alerts", "<redacted>"), 400, other},
      {"other-port", body("127.0.0.1", "2525", "alerts", "<redacted>"), 400, other},
      {"default-port", body("127.0.0.1", "", "alerts", "<redacted>"), 400, other},
      {"other-login", body("127.0.0.1", port, "someone", "<redacted>"), 400, other},
      {"nobody-listens", body("127.0.0.1", std::to_string(testutil::FreePort()), "alerts", "x"), 500, "SMTP test failed"},
      {"no-host", body("", port, "alerts", "x"), 500, "SMTP test failed"},
  };
  for (const auto& c : cases) {
    auto res = Call("POST", "/settings/settings/email/test", c.body);
    EXPECT_EQ(res.status, c.status) << c.label << ": " << res.body;
    if (!c.message.empty()) {
      EXPECT_THAT(res.body, HasSubstr("\"message\":\"" + c.message + "\"")) << c.label;
    }
  }
  auto mails = peer.Messages();
  // Two messages, one each for "stored" and "typed", show that no refused or failed case delivered
  // anything.
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].rcpt, std::vector<std::string>{"ops@example.com"});
  EXPECT_THAT(mails[0].data, HasSubstr("Subject: Orvalis SMTP Test"));
  EXPECT_THAT(mails[0].data, HasSubstr("This is a test email from Orvalis to verify your SMTP settings."));
  EXPECT_EQ(Stored().SMTPHost, "127.0.0.1");  // nothing was stored
}

TEST_F(SettingsTest, TestSMSNumbersAndTheStoredToken) {
  // Only the fallback columns are filled, so the first case depends on both the SID and the token
  // being found there.
  Seed([](db::models::OvSetting& r) {
    r.TwilioUsername = "ACstored";
    r.TwilioPassword = "stored-token";
  });
  auto body = [](const std::string& sid, const std::string& token, const std::string& number) {
    return base::DumpJson(
        base::Json{{"fromNumber", "+15550001"}, {"accountSid", sid}, {"authToken", token}, {"testNumber", number}});
  };
  // The numbers cover each way through the normalization: ten digits, eleven with a leading 1, and
  // three that are neither and go out as typed. In the expected form text "+" appears as %2B and a
  // space as "+".
  struct Case {
    std::string sid, token, number;
    int status;
    std::string to;  // the form value sent, or the refusal's message
  } cases[] = {
      {"ACstored", "<redacted>", " (555) 123-4567 ", 204, "To=%2B15551234567"},
      {"ACother", "typed", "1-555-123-4567", 204, "To=%2B15551234567"},
      {"ACother", "typed", "+44 20 7946 0958", 204, "To=%2B44+20+7946+0958"},
      {"ACother", "typed", "25551234567", 204, "To=25551234567"},
      {"ACother", "typed", "123456789012", 204, "To=123456789012"},
      {"ACother", "<redacted>", "5551234567", 400, "Enter the auth token to test another account"},
      {"ACstored", "<redacted>", "   ", 400, "Test number is required"},
      {"ACother", "typed", "+15550002", 500, "SMS test failed"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    auto res = Call("POST", "/settings/settings/sms/test", body(c.sid, c.token, c.number));
    EXPECT_EQ(res.status, c.status) << c.number << ": " << res.body;
    if (c.status != 204) {
      EXPECT_THAT(res.body, HasSubstr("\"message\":\"" + c.to + "\"")) << c.number;
      // A 500 counts as a request to the peer, whereas a 400 is answered before anything is sent.
      if (c.status == 500) ++sent;
      continue;
    }
    // Waits for one request more than before; the size check then shows that a successful call
    // sends a single request.
    auto got = sms_peer.AwaitRequests(++sent);
    ASSERT_EQ(got.size(), sent);
    // The "&" closes the value, so a number with extra digits at the end cannot pass as a match.
    EXPECT_THAT(got.back().body, ::testing::StartsWith(c.to + "&")) << c.number;
    EXPECT_THAT(got.back().body, HasSubstr("Body=Orvalis+SMS+Test+message."));
    // The account in the path must be the one from the form, also when the token is the stored
    // one.
    EXPECT_THAT(got.back().path, HasSubstr("/Accounts/" + c.sid + "/"));
  }
  // The stored token went only to its own account.
  auto first = sms_peer.Requests().front();
  // The first case sent only the marker, so the token in this header must have been filled in from
  // the row.
  EXPECT_EQ(first.headers.Get("Authorization"), "Basic " + base::Base64Encode("ACstored:stored-token"));
}

TEST_F(SettingsTest, ActiveSettingsAreMasked) {
  // The names probe the matching: upper case, a word in the middle, the "_key" ending, mixed case,
  // and "monkey", which ends in "key" without the underscore. The empty db_secret must stay
  // visibly empty.
  running = {{"smtp_password", "p", "a"},  {"API_TOKEN_limit", "x", "b"}, {"signing_key", "k", "c"},
             {"monkey", "visible", "d"},   {"db_secret", "", "e"},        {"PrivateKeyPath", "/k", "f"},
             {"log_level", "info", "g"}};
  EXPECT_EQ(Call("GET", "/settings/settings/active").body,
            R"({"settings":[{"setting":"smtp_password","value":"••••••","description":"a"},)"
            R"({"setting":"API_TOKEN_limit","value":"••••••","description":"b"},)"
            R"({"setting":"signing_key","value":"••••••","description":"c"},)"
            R"({"setting":"monkey","value":"visible","description":"d"},)"
            R"({"setting":"db_secret","value":"","description":"e"},)"
            R"({"setting":"PrivateKeyPath","value":"••••••","description":"f"},)"
            R"({"setting":"log_level","value":"info","description":"g"}]})");
  // Makes the hook fail, whose error text then appears in the details.
  running.clear();
  EXPECT_EQ(Call("GET", "/settings/settings/active").body,
            Envelope("Internal", "Error listing active settings", "registry gone"));
}

TEST_F(SettingsTest, ControlActionsAnswerFirst) {
  // Restart of the listeners on the ports just saved.
  std::uint16_t fresh = testutil::FreePort();
  // Saving only writes the row; the listener moves with the restart below.
  ASSERT_EQ(Call("PUT", "/settings/settings/http", fmt::format(R"({{"enabled":true,"port":"{}"}})", fresh)).status, 204);
  log::CaptureLog capture;
  EXPECT_EQ(Call("POST", "/settings/restart-network").body, R"({"status":"restarting-network"})");
  bool moved = false;
  // The restart runs in a thread of its own after the answer, so the new port is polled for up to
  // about five seconds.
  for (int i = 0; i < 100 && !moved; ++i) {
    std::this_thread::sleep_for(50ms);
    auto res = restframe::Fetch(fresh, false, {.target = "/whoami", .headers = SignInServer::CookieHeader(root, false)});
    moved = res && res->status == 200;
  }
  EXPECT_TRUE(moved);
  // The old port must no longer answer, otherwise a second listener was merely added.
  EXPECT_FALSE(restframe::Fetch(s.http_port, false, {.target = "/whoami"}));
  EXPECT_TRUE(capture.Contains("msg=\"admin network restart requested\" component=server"));
  EXPECT_TRUE(capture.Contains("msg=\"terminated SSE sessions for network restart\" component=server count="));
  // Later requests go through the fixture's server object, which has to follow the listener to its
  // new port.
  s.http_port = fresh;

  // A failed restart is logged; the listeners stay up.
  EXPECT_EQ(Call("POST", "/settings/restart").body, R"({"status":"restarting"})");
  // The log line is written after the hook returns, so once it shows up the counter below has its
  // final value.
  for (int i = 0; i < 100 && !capture.Contains("failed to restart server"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(capture.Contains("msg=\"failed to restart server\" component=server error=\"spawn failed\""));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(s.Get(false, "/whoami", root), 200);

  // Shutdown answers, then triggers the server's stop after a pause.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Call("POST", "/settings/shutdown").body, R"({"status":"shutting down"})");
  // Holds because the handler's thread waits for the shutdown delay, 200 ms by default, before it
  // calls stop.
  EXPECT_EQ(stopped_ns, 0);
  // The wait also keeps the fixture alive until the detached thread has written to it.
  for (int i = 0; i < 100 && stopped_ns == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(stopped_ns, 0);
  // Both sides count from the steady clock's epoch. The start is taken before the request, so the
  // whole delay lies in between; 190 ms leaves a little slack below the 200.
  EXPECT_GE(std::chrono::steady_clock::duration(stopped_ns.load()) - asked.time_since_epoch(), 190ms);
  EXPECT_TRUE(capture.Contains("msg=\"admin shutdown requested\" component=server"));
}

TEST(NormalizeTestNumberTest, Table) {
  // The second and third rows both have eleven digits, and only the leading 1 earns a "+". The
  // next two have thirteen and seven digits and keep their punctuation, and an empty text stays
  // empty.
  struct Case {
    std::string in, out;
  } cases[] = {{"(555) 123-4567", "+15551234567"}, {" 1-555-123-4567 ", "+15551234567"},
               {"2-555-123-4567", "2-555-123-4567"}, {"+44 (0)20 7946 0958", "+44 (0)20 7946 0958"},
               {"555-1234", "555-1234"},           {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeTestNumber(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvalis::ovrestapi
