/*
 * Runs the dispatch against a scratch store and compares what left it with what was expected. SMS
 * and webhooks go through the real senders to a local HTTP peer and are read back from its
 * recorded requests, while e-mails are recorded by a closure under a mutex. A test fills settings
 * and rows, starts the dispatcher, dispatches, and calls Drain before looking at results, because
 * sends finish on pool threads. The queue limit is tested separately by holding the one worker
 * inside the settings callback.
 */
#include "internal/notify/dispatch.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "internal/notifier/http_peer_testing.h"

namespace orvalis::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

// Keeps what the assertions need; the two bodies are not recorded.
struct SentEmail {
  notifier::EmailConfig cfg;
  Strings to;
  std::string subject;
};

// A scratch store, settings with every channel ready, the SMS and webhook
// senders aimed at a loopback peer and an e-mail double.
class DispatchFixture {
 public:
  // The defaults make both direct channels ready and give them one system recipient each, so a
  // case states just its departure from that: the system lists apply to errors and warnings
  // without further setup.
  explicit DispatchFixture(notifier::testing::HttpPeer& peer) : peer_(peer) {
    settings_.SMTPHost = "smtp.example.com";
    settings_.SMTPPort = 2525;
    settings_.SMTPFromEmail = "orvalis@example.com";
    settings_.SmsProvider = "twilio";
    settings_.TwilioAccountSid = "AC1";
    settings_.TwilioAPISecret = "secret";
    settings_.SmsFromNumber = "+15550000";
    settings_.SystemAlertEmails = "ops@example.com";
    settings_.SystemAlertPhones = "+15559999";
  }

  // Call this after the rows and settings are prepared and before dispatching. The senders are
  // created first because the closures reach them through this fixture's members.
  Dispatcher& Start() {
    auto client = notifier::NewSenderClient();
    sms_ = std::make_unique<notifier::SMSSender>(client, peer_.URL());
    hooks_ = std::make_unique<notifier::WebhookSender>(client);
    DispatchOptions o;
    o.query = &store.q();
    // Returns a copy at each dispatch, so changes to settings_ made before the dispatch take
    // effect even if the dispatcher already exists.
    o.settings = [this] { return settings_; };
    o.send_email = [this](const notifier::EmailConfig& cfg, const Strings& to, const std::string& subject,
                          const std::string&, const std::string&) -> base::Status {
      // The closure runs on a pool thread while the test thread may read the list through
      // Emails().
      std::lock_guard lock(mu_);
      emails_.push_back({cfg, to, subject});
      return base::Ok();
    };
    o.send_sms = [this](const notifier::SMSConfig& cfg, const Strings& to, const std::string& text) {
      return sms_->SendSMS(cfg, to, text);
    };
    o.send_webhook = [this](const notifier::WebhookConfig& cfg, const std::string& event,
                            const base::OrderedJson& payload) { return hooks_->SendWebhook(cfg, event, payload); };
    dispatcher_ = std::make_unique<Dispatcher>(std::move(o));
    return *dispatcher_;
  }

  // The defaults leave the notify flags and alert lists null, and edit runs after them, so a case
  // can override any of them. The target kind "database" is what makes ConnectionID the fallback
  // source of recipients.
  std::int64_t AddJob(const std::function<void(db::models::Job&)>& edit) {
    db::models::Job j;
    j.Name = "nightly";
    j.ActionID = 1;
    j.TargetKind = "database";
    j.Enabled = true;
    edit(j);
    EXPECT_TRUE(store.q().Job.Create(j));
    return *j.ID;
  }
  // NotifyOnFailure stays null unless edit sets it, which the dispatch treats as true for a
  // connection's own errors.
  std::int64_t AddDbConnection(const std::function<void(db::models::DbConnection&)>& edit) {
    db::models::DbConnection c;
    c.Name = "warehouse";
    c.Driver = "sqlite";
    c.Dsn = "/tmp/x.db";
    c.AutoCheckIntervalSeconds = 60;
    c.Enabled = true;
    c.AutoCheckEnabled = 0;
    edit(c);
    EXPECT_TRUE(store.q().DbConnection.Create(c));
    return *c.ID;
  }
  void AddWebhook(const std::string& name, const std::string& events, std::optional<bool> enabled = true,
                  std::optional<std::string> secret = std::nullopt) {
    db::models::Webhook w;
    w.Name = name;
    // The webhook's name travels in the query string so that Received can tell from the request
    // alone which webhook was posted.
    w.URL = peer_.URL("/hook/200?name=" + name);
    w.Events = events;
    w.Enabled = enabled;
    w.Secret = std::move(secret);
    EXPECT_TRUE(store.q().Webhook.Create(w));
  }

  std::vector<SentEmail> Emails() {
    std::lock_guard lock(mu_);
    return emails_;
  }

  db::testing::ScratchStore store;
  db::models::OvSetting settings_;

 private:
  notifier::testing::HttpPeer& peer_;
  std::unique_ptr<notifier::SMSSender> sms_;
  std::unique_ptr<notifier::WebhookSender> hooks_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex mu_;
  std::vector<SentEmail> emails_;
};

// Data is optional on purpose: std::nullopt exercises the path where the recipient steps are
// skipped altogether.
db::models::Notification Note(std::string category, std::string severity, std::optional<base::Json> data) {
  db::models::Notification n;
  n.ID = 5;
  n.Category = std::move(category);
  n.Severity = std::move(severity);
  n.Subject = "subject";
  n.Data = std::move(data);
  return n;
}

// What reached the peer since `from`: the To numbers and the webhooks posted.
void Received(const notifier::testing::HttpPeer& peer, std::size_t from, Strings& phones, Strings& hooks) {
  auto got = peer.Requests();
  for (std::size_t i = from; i < got.size(); ++i) {
    const auto& r = got[i];
    if (r.path.starts_with("/hook/")) {
      // "/hook/200?name=jobs" gives "jobs": the search finds "name=" and skips its 5 characters.
      hooks.push_back(r.target.substr(r.target.find("name=") + 5));
    } else {
      // Relies on To being the first form field. "To=%2B15559999&..." loses its first 3 characters
      // and is cut at the first "&", then the encoded plus sign is turned back, giving
      // "+15559999".
      auto to = r.body.substr(3, r.body.find('&') - 3);
      phones.push_back(to.starts_with("%2B") ? "+" + to.substr(3) : to);
    }
  }
}

TEST(DispatchTest, RecipientsAndPostsByCategorySeverityAndFlags) {
  notifier::testing::HttpPeer peer;
  struct Case {
    const char* name;
    // Adds rows and settings; returns the notification.
    std::function<db::models::Notification(DispatchFixture&)> setup;
    Strings emails;
    Strings phones;
    Strings hooks;
  } cases[] = {
      {"info without recipients or webhooks sends nothing",
       [](DispatchFixture& f) {
         // Listens for "system", so a "job" notification passes it by.
         f.AddWebhook("other", "system");
         return Note("job", "info", base::Json::object());
       },
       {}, {}, {}},
      {"webhooks are posted without e-mail or SMS settings",
       [](DispatchFixture& f) {
         // An empty host and a null account with no username set switch both direct channels off.
         // The system lists still hold recipients, so this shows that readiness alone stops the
         // sends.
         f.settings_.SMTPHost = "";
         f.settings_.TwilioAccountSid.reset();
         f.AddWebhook("jobs", "job");
         return Note("job", "error", base::Json::object());
       },
       {}, {}, {"jobs"}},
      {"repeats and blanks collapse, letter case does not",
       [](DispatchFixture& f) {
         f.settings_.SystemAlertEmails = "ops@example.com, b@example.com";
         auto job = f.AddJob([](db::models::Job& j) {
           j.NotifyOnError = true;
           // Together with the system list the raw entries are ops, b, ops, an empty one, ops and
           // OPS. Trimming and the exact comparison leave three, in order of first appearance.
           j.AlertEmails = " ops@example.com ,, ops@example.com,OPS@example.com";
           j.AlertPhones = "+15550001, +15559999";
         });
         return Note("job", "error", base::Json{{"job_id", job}});
       },
       {"ops@example.com", "b@example.com", "OPS@example.com"}, {"+15559999", "+15550001"}, {}},
      {"unparsable addresses are left out, the same address in another form too",
       [](DispatchFixture& f) {
         // The repeat is not caught by text comparison, as the third entry has a display name; it
         // falls out once its parsed address equals the first.
         f.settings_.SystemAlertEmails = "ops@example.com, not an address, Ops Team <ops@example.com>, b@example.com";
         return Note("system", "error", std::nullopt);
       },
       {"ops@example.com", "b@example.com"}, {"+15559999"}, {}},
      {"failed run with notify_on_error null: system lists only",
       [](DispatchFixture& f) {
         // The flag stays null, which for a job means no alert to its own list.
         auto job = f.AddJob([](db::models::Job& j) { j.AlertEmails = "team@example.com"; });
         return Note("job", "error", base::Json{{"job_id", job}});
       },
       {"ops@example.com"}, {"+15559999"}, {}},
      {"job without lists falls back to its connection, whatever its notify_on_failure",
       [](DispatchFixture& f) {
         auto conn = f.AddDbConnection([](db::models::DbConnection& c) {
           c.AlertEmails = "dba@example.com";
           // Would silence the connection's own error alerts, but has no effect when its lists are
           // borrowed for a job that asked to be alerted.
           c.NotifyOnFailure = false;
         });
         auto job = f.AddJob([&](db::models::Job& j) {
           j.NotifyOnError = true;
           j.ConnectionID = conn;
         });
         return Note("job", "error", base::Json{{"job_id", job}});
       },
       {"ops@example.com", "dba@example.com"}, {"+15559999"}, {}},
      {"success with notify_on_success: the job's lists, no system lists",
       [](DispatchFixture& f) {
         // The severity "success" does not bring in the system lists, so the job's phone is the
         // sole recipient.
         auto job = f.AddJob([](db::models::Job& j) {
           j.NotifyOnSuccess = true;
           j.AlertPhones = "+15550001";
         });
         return Note("job", "success", base::Json{{"job_id", job}});
       },
       {}, {"+15550001"}, {}},
      {"warning: system lists only",
       [](DispatchFixture& f) {
         auto job = f.AddJob([](db::models::Job& j) {
           // Both flags are set to show that neither of them covers a warning.
           j.NotifyOnError = true;
           j.NotifyOnSuccess = true;
           j.AlertEmails = "team@example.com";
         });
         return Note("job", "warning", base::Json{{"job_id", job}});
       },
       {"ops@example.com"}, {"+15559999"}, {}},
      {"job_id 7.9 selects job 7",
       [](DispatchFixture& f) {
         // Six filler jobs in the fresh store give the next one id 7, which 7.9 is truncated to.
         for (int i = 0; i < 6; ++i) f.AddJob([](db::models::Job&) {});
         auto job = f.AddJob([](db::models::Job& j) {
           j.NotifyOnSuccess = true;
           j.AlertEmails = "seven@example.com";
         });
         EXPECT_EQ(job, 7);
         return Note("job", "success", base::Json{{"job_id", 7.9}});
       },
       {"seven@example.com"}, {}, {}},
      {"job_id as a text selects no job",
       [](DispatchFixture& f) {
         auto job = f.AddJob([](db::models::Job& j) {
           j.NotifyOnSuccess = true;
           j.AlertEmails = "team@example.com";
         });
         // The text holds the right digits, but a JSON string is not a number and counts as id 0.
         return Note("job", "success", base::Json{{"job_id", std::to_string(job)}});
       },
       {}, {}, {}},
      {"job_id beyond the 64-bit range counts as 0",
       [](DispatchFixture& f) {
         f.AddJob([](db::models::Job& j) {
           j.NotifyOnSuccess = true;
           j.AlertEmails = "team@example.com";
         });
         // As a double this is above 2^63, about 9.22e18, so it is refused before the cast and no
         // job is looked up.
         return Note("job", "success", base::Json{{"job_id", 1.9e19}});
       },
       {}, {}, {}},
      {"connection error with notify_on_failure null alerts its lists",
       [](DispatchFixture& f) {
         // The phone is appended after the system one, hence the order in the expected list.
         auto conn = f.AddDbConnection([](db::models::DbConnection& c) { c.AlertPhones = "+15550001"; });
         return Note("connection", "error", base::Json{{"connection_id", conn}, {"kind", "database"}});
       },
       {"ops@example.com"}, {"+15559999", "+15550001"}, {}},
      {"connection error with notify_on_failure false: system lists only",
       [](DispatchFixture& f) {
         auto conn = f.AddDbConnection([](db::models::DbConnection& c) {
           c.AlertPhones = "+15550001";
           // An explicit false removes the connection's own phone but leaves the system lists,
           // which depend on severity alone.
           c.NotifyOnFailure = false;
         });
         return Note("connection", "error", base::Json{{"connection_id", conn}, {"kind", "database"}});
       },
       {"ops@example.com"}, {"+15559999"}, {}},
      {"connection success: nobody",
       [](DispatchFixture& f) {
         // NotifyOnFailure is null and so counts as true, yet it applies to errors, and no other
         // flag covers a successful check.
         auto conn = f.AddDbConnection([](db::models::DbConnection& c) { c.AlertEmails = "dba@example.com"; });
         return Note("connection", "success", base::Json{{"connection_id", conn}, {"kind", "database"}});
       },
       {}, {}, {}},
      {"a capital T does not make SMS ready",
       [](DispatchFixture& f) {
         // The provider is compared exactly with "twilio". The phone list is still gathered but
         // not sent to.
         f.settings_.SmsProvider = "Twilio";
         return Note("system", "error", std::nullopt);
       },
       {"ops@example.com"}, {}, {}},
      {"webhook event lists are split, trimmed and compared exactly",
       [](DispatchFixture& f) {
         f.AddWebhook("both", "job, connection");
         // Differs from the webhook above in letter case as well as in the space, and is not
         // selected.
         f.AddWebhook("capital", "Job,Connection");
         f.AddWebhook("disabled", "connection", false);
         f.AddWebhook("second", "system,connection");
         return Note("connection", "info", std::nullopt);
       },
       {}, {}, {"both", "second"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer is shared by the cases while the fixture is new for each, so requests from earlier
    // cases have to be skipped.
    std::size_t before = peer.Requests().size();
    DispatchFixture f(peer);
    auto n = c.setup(f);
    auto& d = f.Start();
    // Runs on the test thread, so the sends are already queued when Drain is called.
    d.DispatchAlerts(n);
    d.Drain();
    Strings emails;
    for (const auto& e : f.Emails()) emails.insert(emails.end(), e.to.begin(), e.to.end());
    // Recipients share one e-mail send, so the count is 0 or 1 whatever the number of addresses.
    EXPECT_EQ(f.Emails().size(), c.emails.empty() ? 0u : 1u);
    EXPECT_EQ(emails, c.emails);
    Strings phones, hooks;
    Received(peer, before, phones, hooks);
    EXPECT_EQ(phones, c.phones);
    EXPECT_EQ(hooks, c.hooks);
  }
}

TEST(DispatchTest, WebhookPayloadCarriesTheNamesTheDispatchAdded) {
  notifier::testing::HttpPeer peer;
  DispatchFixture f(peer);
  // No notify flag is set: the job adds no recipient, yet its name must still reach the payload
  // and the e-mail subject.
  auto job = f.AddJob([](db::models::Job& j) { j.Name = "nightly"; });
  f.AddWebhook("jobs", "job", true, "plain-secret");
  auto& d = f.Start();
  auto n = Note("job", "error", base::Json{{"job_id", job}, {"status", "error"}});
  // A fixed creation time lets the body be compared as a whole string.
  n.CreatedAt = base::Time(std::chrono::seconds(1767225600));
  d.DispatchAlerts(n);
  d.Drain();
  std::vector<notifier::testing::Received> got;
  for (const auto& r : peer.Requests()) {
    if (r.path.starts_with("/hook/")) got.push_back(r);
  }
  ASSERT_EQ(got.size(), 1u);
  // job_name was absent from the data above and was added during the dispatch. The job_id is 1
  // because this is the first job in a fresh store.
  EXPECT_EQ(got[0].body,
            "{\"id\":5,\"createdAt\":\"2026-01-01T00:00:00Z\",\"category\":\"job\",\"severity\":\"error\","
            "\"subject\":\"subject\",\"origin\":null,\"data\":{\"job_id\":1,\"job_name\":\"nightly\","
            "\"status\":\"error\"}}");
  // Recomputed over the bytes the peer received, so a body changed after signing would fail here.
  EXPECT_EQ(got[0].headers.Get("X-Orvalis-Signature"), notifier::WebhookSignature("plain-secret", got[0].body));
  EXPECT_EQ(got[0].headers.Get("X-Orvalis-Event"), "job");
  ASSERT_EQ(f.Emails().size(), 1u);
  EXPECT_EQ(f.Emails()[0].subject, "Orvalis alert: nightly: ERROR");
}

TEST(DispatchTest, SendFailuresAreLoggedPerChannelAndPerWebhook) {
  notifier::testing::HttpPeer peer;
  DispatchFixture f(peer);
  f.settings_.TwilioAPISecret.reset();  // no token: the SMS sender refuses
  // Decrypting this value fails, which must skip this webhook and still let the next one through.
  f.AddWebhook("broken secret", "system", true, "enc:not-a-ciphertext");
  f.AddWebhook("fine", "system", true);
  log::CaptureLog logs(log::Level::kError);
  auto& d = f.Start();
  // Severity "error" brings in the system phone, so the SMS task is queued and its sender's
  // refusal gets logged.
  d.DispatchAlerts(Note("system", "error", base::Json{{"message", "bind: address in use"}}));
  d.Drain();
  Strings phones, hooks;
  Received(peer, 0, phones, hooks);
  EXPECT_THAT(hooks, ElementsAre("fine"));  // never posted unsigned
  Strings ours;
  for (const auto& line : logs.lines()) {
    // Other components may log errors too; the test counts just the lines of this one.
    if (line.find("component=notify ") != std::string::npos) ours.push_back(line);
  }
  ASSERT_EQ(ours.size(), 2u);
  // The SMS and webhook tasks can finish in either order on the pool, so the lines are sorted
  // before they are checked by position.
  std::sort(ours.begin(), ours.end());
  EXPECT_THAT(ours[0], HasSubstr("msg=\"dispatch sms alerts\" component=notify error=\"twilio auth token / API secret not provided\""));
  EXPECT_THAT(ours[1], HasSubstr("msg=\"dispatch webhook alert\" component=notify webhook=\"broken secret\" error="));
}

TEST(DispatchTest, FullQueueDropsTheDispatchAndNamesTheNotification) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  DispatchOptions o;
  // With a single worker, blocking one dispatch is enough to stop the queue from moving.
  o.threads = 1;
  o.settings = [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Holds the worker until the test opens the gate. Since open stays true, later dispatches pass
    // straight through.
    cv.wait(lock, [&] { return open; });
    return db::models::OvSetting{};
  };
  std::atomic<int> posted{0};
  o.send_webhook = [&](const notifier::WebhookConfig&, const std::string&, const base::OrderedJson&) {
    ++posted;
    return base::Ok();
  };
  db::testing::ScratchStore store;
  o.query = &store.q();
  // Declared after the mutex, the store and the other objects its closures refer to, so it is
  // destroyed, and its thread joined, before them.
  Dispatcher d(std::move(o));
  ASSERT_TRUE(d.Submit(Note("system", "info", std::nullopt)));
  {
    // The first dispatch must have been taken from the queue before it is filled. If it were still
    // waiting, it would count toward the limit, and the last of the 10000 submits below would be
    // refused.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  for (std::size_t i = 0; i < Dispatcher::kMaxWaitingDispatches; ++i) {
    ASSERT_TRUE(d.Submit(Note("system", "info", std::nullopt)));
  }
  // Capturing starts once the queue is full, so the one expected line belongs to the refused
  // dispatch.
  log::CaptureLog logs(log::Level::kError);
  auto dropped = Note("system", "info", std::nullopt);
  // An id unlike the 5 that Note gives shows that the log names this very notification.
  dropped.ID = 424242;
  EXPECT_FALSE(d.Submit(dropped));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0], HasSubstr("msg=\"dispatch alerts\" component=notify id=424242 error=\"dispatch queue is full\""));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  d.Drain();
  // Drain has emptied the queue, so the waiting count is back to 0 and a dispatch is accepted
  // again.
  EXPECT_TRUE(d.Submit(Note("system", "info", std::nullopt)));  // room again
  d.Drain();
}

TEST(CleanAndDedupeTest, Table) {
  // "a" and "b" come back trimmed at their first places and their later repeats go, blank entries
  // vanish, and "A" stays because letter case counts.
  EXPECT_EQ(cleanAndDedupe({" a ", "", "  ", "b", "a", "A", "b "}), (Strings{"a", "b", "A"}));
  EXPECT_TRUE(cleanAndDedupe({}).empty());
}

}  // namespace
}  // namespace orvalis::notify
