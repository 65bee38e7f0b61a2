// Sweeps on a scratch store with an injected clock: which rows are due,
// what is stored, which flips notify, what is broadcast, and the loop's
// ticks. Web tasks against a loopback server, SQLite files and the local
// shell are the peers.

#include "internal/connhealth/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/agentmux/fake_conn.h"
#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "internal/notify/notifications.h"
#include "internal/secret/secret.h"
#include "internal/webtaskrun/testserver.h"

namespace orvalis::connhealth {
namespace {

using namespace std::chrono_literals;
using db::models::DbConnection;
using db::models::ShellConnection;
using db::models::WebtaskConnection;

// Clock times and stored times in these tests are offsets from this fixed instant, so expected
// values can be compared exactly.
const base::Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h;

// One recorded call of Options::notify. The values are copied because the callback only gets
// references.
struct Notice {
  std::string category, severity, subject;
  base::Json data;
};

// One recorded broadcast. The event name is kept as a string because the string_view passed in
// need not outlive the call.
struct Sent {
  std::string event;
  base::Json payload;
};

// Gives each test its own store, clock, web server and recorders. The callbacks from Opts()
// capture this fixture, so a Checker built from them must end before the test does.
class CheckerTest : public testing::Test {
 protected:
  CheckerTest() : clock_(kT0), store_(&clock_) {}

  // The key is process-wide state. It must be set before a test encrypts a DSN, and TearDown
  // resets it so that it doesn't reach the next test.
  void SetUp() override { secret::Setup("connhealth-checker-test-key"); }
  void TearDown() override { secret::Reset(); }

  // Builds fresh options wired to the fake clock, the scratch store and the recorders. Tick,
  // max_wait and probes keep their defaults, so the loop tests lower max_wait themselves.
  Options Opts() {
    Options o;
    o.clock = &clock_;
    o.query = &store_.q();
    o.notify = [this](const std::string& category, const std::string& severity, const std::string& subject,
                      const base::Json& data) {
      std::lock_guard lock(mu_);
      notices_.push_back({category, severity, subject, data});
    };
    o.broadcast = [this](std::string_view event, const base::Json& payload) -> base::Status {
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(event), payload});
      // Broadcasting succeeds in these tests, so a missing event means the sweep never sent one.
      return base::Ok();
    };
    return o;
  }

  // Fills in only the fields left unset, so an explicit 0 or false survives; the interval and
  // disabled cases depend on that. BaseURL and AuthType are overwritten whatever `w` holds. Create
  // puts the new id into `w`, which is where the return value comes from.
  std::int64_t AddWebtask(std::optional<std::string> url, WebtaskConnection w = {}) {
    w.Name = w.Name.empty() ? "svc" : w.Name;
    w.BaseURL = std::move(url);
    w.AuthType = "none";
    if (!w.AutoCheckEnabled) w.AutoCheckEnabled = 1;
    if (!w.AutoCheckIntervalSeconds) w.AutoCheckIntervalSeconds = 3600;
    if (!w.Enabled) w.Enabled = true;
    auto created = store_.q().WebtaskConnection.Create(w);
    EXPECT_TRUE(created) << created.error().message();
    return w.ID.value_or(0);
  }
  // Reads the row afresh, so the test sees what the sweep stored. A failed read is recorded and
  // gives an empty row instead of dereferencing an error.
  WebtaskConnection Webtask(std::int64_t id) {
    auto row = store_.q().WebtaskConnection.Where(store_.q().WebtaskConnection.ID.Eq(id)).First();
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : WebtaskConnection{};
  }
  // Changes just the address, leaving the status of the previous sweep in place for the next
  // comparison. A failing ASSERT here leaves this helper only, not the calling test.
  void SetURL(std::int64_t id, const std::string& url) {
    const auto& t = store_.q().WebtaskConnection;
    ASSERT_TRUE(t.Where(t.ID.Eq(id)).UpdateSimple({t.BaseURL.Value(url)}));
  }
  // Raw SQL for states the typed queries are not made for: unreadable time text, a trigger, a
  // renamed table.
  void Exec(const std::string& sql) {
    auto r = store_.pool().Exec(sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Returns a copy taken under the lock, so the caller can inspect it without holding mu_.
  std::vector<Notice> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<Sent> SentEvents() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    notices_.clear();
    sent_.clear();
  }

  // clock_ must stay declared before store_: the store gets its address in the constructor, and
  // members are destroyed in reverse order, so the clock outlives its user.
  base::FakeClock clock_;
  db::testing::ScratchStore store_;
  webtaskrun::TestServer server_;
  // Guards notices_ and sent_, for the callbacks and the readers alike.
  std::mutex mu_;
  std::vector<Notice> notices_;
  std::vector<Sent> sent_;
};

// A row is due once its age reaches its interval, bounds included. Each case uses a single row and
// a new Checker, so the decision can rest on nothing but that row.
TEST_F(CheckerTest, DueRule) {
  struct Case {
    const char* name;
    std::int64_t interval;
    std::optional<std::string> checked;  // stored text, or never checked
    bool probed;
  };
  auto ago = [](base::Duration d) { return base::FormatStoredTime(kT0 - d); };
  // With 60 s, an age of 59 s is too young and 60 s is just enough. An interval of 0 is read as
  // 300 s, so 299 s waits and 300 s is probed. 2^62 seconds turned into nanoseconds would exceed
  // 64 bits; a wrapped value could make the row look overdue, so it must stay unprobed.
  const Case cases[] = {
      {"never checked", 60, std::nullopt, true},
      {"60 s: 59 s ago", 60, ago(59s), false},
      {"60 s: exactly 60 s ago", 60, ago(60s), true},
      {"60 s: 61 s ago", 60, ago(61s), true},
      {"0 counts as 300 s: 299 s ago", 0, ago(299s), false},
      {"0 counts as 300 s: 300 s ago", 0, ago(300s), true},
      {"huge interval does not overflow", std::int64_t{1} << 62, ago(1s), false},
      {"a time that cannot be read is never checked", 60, "not a time", true},
      {"an empty time is never checked", 60, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebtaskConnection w;
    w.AutoCheckIntervalSeconds = c.interval;
    std::int64_t id = AddWebtask(server_.URL("/status/204"), w);
    // The text is written by SQL because a typed time field could not hold "not a time" or an
    // empty string.
    if (c.checked) {
      Exec("UPDATE webtask_connections SET last_checked_at = '" + *c.checked + "' WHERE id = " + std::to_string(id));
    }
    Checker(Opts()).sweepWebtasks();
    auto row = Webtask(id);
    // The row is created without a status, so having one afterwards proves that the sweep stored
    // an outcome.
    EXPECT_EQ(row.LastStatus.has_value(), c.probed);
    EXPECT_EQ(SentEvents().size(), c.probed ? 1u : 0u);
    // Leaves the next case alone in the table, so that its event count is its own.
    Exec("DELETE FROM webtask_connections");
    Clear();
  }
}

// Drives one row through a chain of outcomes with a single Checker. What matters in each step is
// the status stored by the step before.
TEST_F(CheckerTest, FlipsNotifyAndFirstChecksDoNot) {
  const std::string ok = server_.URL("/status/204");
  const std::string bad = server_.URL("/status/500");
  struct Step {
    std::string url;
    std::string severity;  // empty: no notification
    std::string subject;
  };
  // The first step finds no stored status, so its failure is no flip. Step 3 goes from "error" to
  // "ok" and notifies, step 4 stays at "ok" and is silent, step 5 goes back to "error" and
  // notifies again. The last two steps flip in direct succession.
  const Step steps[] = {
      {bad, "", ""},  // first check
      {bad, "", ""},
      {ok, "success", "Web Task connection 'svc' recovered"},
      {ok, "", ""},
      {bad, "error", "Web Task connection 'svc' became unhealthy"},
      {bad, "", ""},
      {ok, "success", "Web Task connection 'svc' recovered"},
      {bad, "error", "Web Task connection 'svc' became unhealthy"},
  };
  WebtaskConnection w;
  w.AutoCheckIntervalSeconds = 60;
  w.AgentUUID = std::nullopt;
  std::int64_t id = AddWebtask(ok, w);
  Checker checker(Opts());
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(++n);
    SetURL(id, s.url);
    checker.sweepOnce();
    auto notices = Notices();
    if (s.severity.empty()) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].category, "connection");
      EXPECT_EQ(notices[0].severity, s.severity);
      EXPECT_EQ(notices[0].subject, s.subject);
      // The data holds the address probed in this step. On recovery the message is the success
      // text, on failure the reason. A connection without an agent has an explicit null, not a
      // missing key.
      base::Json want = {{"connection_id", id},       {"connection_name", "svc"},
                         {"kind", "webtask"},         {"base_url", s.url},
                         {"agent_uuid", nullptr},     {"message", s.url == ok ? "connection ok" : "HTTP status 500"}};
      EXPECT_EQ(notices[0].data, want);
    }
    Clear();
    // Exactly one interval, which makes the row due again. Without it the next sweep would skip
    // the row and the step would test nothing.
    clock_.Advance(60s);
  }
}

// The stored text is normalized before the comparison: " OK " counts as "ok" and "Error\n" as
// "error". An empty or unknown status is neither, so a failure after it is treated like a first
// check and stays silent.
TEST_F(CheckerTest, StoredStatusIsComparedTrimmedAndFolded) {
  struct Case {
    std::string stored;
    std::string url;
    std::string severity;
  };
  const Case cases[] = {
      {" OK ", "/status/500", "error"},
      {"Error\n", "/status/204", "success"},
      {"ok", "/status/204", ""},
      {"unknown", "/status/500", ""},
      {"", "/status/500", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("stored '" + c.stored + "'");
    WebtaskConnection w;
    w.LastStatus = c.stored;
    AddWebtask(server_.URL(c.url), w);
    Checker(Opts()).sweepWebtasks();
    auto notices = Notices();
    // The fatal check protects the access to notices[0] below.
    ASSERT_EQ(notices.size(), c.severity.empty() ? 0u : 1u);
    if (!c.severity.empty()) {
      EXPECT_EQ(notices[0].severity, c.severity);
    }
    Exec("DELETE FROM webtask_connections");
    Clear();
  }
}

// One sweep over four rows: two databases, a shell and a web task. It compares the stored rows,
// the events and the single notification.
TEST_F(CheckerTest, EachKindStoresItsOutcomeAndBroadcastsIt) {
  const std::string sqlite = store_.dir() + "/probed.sqlite";
  std::ofstream{sqlite};  // an empty file is an empty database
  DbConnection d;
  d.Name = "reports";
  d.Driver = "sqlite";
  // The path is stored encrypted because the database probe decrypts the DSN before it uses it.
  d.Dsn = *secret::Encrypt(sqlite);
  d.AutoCheckEnabled = 1;
  d.AutoCheckIntervalSeconds = 60;
  d.Enabled = true;
  ASSERT_TRUE(store_.q().DbConnection.Create(d));
  // Despite its name this row has the same driver as `d`. It fails earlier: its DSN cannot be
  // decrypted, and the probe returns before it looks at the driver or the agent, so "agent-7" is
  // never contacted.
  DbConnection unsupported = d;
  // `d` already carries the id it got from Create, so the copy must drop it to become a row of its
  // own.
  unsupported.ID.reset();
  unsupported.Name = "billing";
  unsupported.Dsn = "enc:AAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // A stored "ok" turns this failure into a flip. The web task below fails too but has no earlier
  // status, which is why just one notification is expected.
  unsupported.LastStatus = "ok";
  unsupported.AgentUUID = "agent-7";
  ASSERT_TRUE(store_.q().DbConnection.Create(unsupported));
  ShellConnection s;
  s.Name = "box";
  s.Mode = "localhost";
  s.AutoCheckEnabled = 1;
  s.AutoCheckIntervalSeconds = 60;
  s.Enabled = true;
  ASSERT_TRUE(store_.q().ShellConnection.Create(s));
  std::int64_t web = AddWebtask(server_.URL("/status/401"));

  Checker(Opts()).sweepOnce();

  const std::string at = base::FormatRFC3339(kT0);
  auto sent = SentEvents();
  ASSERT_EQ(sent.size(), 4u);
  // Events are compared by position: databases in the order they were created, then the shell,
  // then the web task. A success has a null lastError, not an empty text.
  const base::Json want[] = {
      {{"id", *d.ID}, {"kind", "database"}, {"lastStatus", "ok"}, {"lastError", nullptr}, {"lastCheckedAt", at}},
      {{"id", *unsupported.ID},
       {"kind", "database"},
       {"lastStatus", "error"},
       {"lastError", "failed to decrypt connection dsn"},
       {"lastCheckedAt", at}},
      {{"id", *s.ID}, {"kind", "shell"}, {"lastStatus", "ok"}, {"lastError", nullptr}, {"lastCheckedAt", at}},
      {{"id", web}, {"kind", "webtask"}, {"lastStatus", "error"}, {"lastError", "HTTP status 401"}, {"lastCheckedAt", at}},
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].event, "connection_health");
    EXPECT_EQ(sent[i].payload, want[i]) << base::DumpJson(sent[i].payload);
  }
  // The event's time is in UTC, marked by the trailing Z.
  EXPECT_EQ(at.back(), 'Z');

  auto stored = store_.q().DbConnection.Where(store_.q().DbConnection.ID.Eq(*unsupported.ID)).First();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LastStatus, "error");
  EXPECT_EQ(stored->LastError, "failed to decrypt connection dsn");
  // The fake clock stands still during the sweep, so the stored time equals kT0 exactly.
  EXPECT_EQ(stored->LastCheckedAt, kT0);
  auto shell = store_.q().ShellConnection.Where(store_.q().ShellConnection.ID.Eq(*s.ID)).First();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->LastStatus, "ok");
  EXPECT_EQ(shell->LastError, std::nullopt);

  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject, "Database connection 'billing' became unhealthy");
  // Each kind adds its own detail to the common keys: here the driver, for a web task base_url,
  // for a shell mode.
  base::Json data = {{"connection_id", *unsupported.ID},
                     {"connection_name", "billing"},
                     {"kind", "database"},
                     {"driver", "sqlite"},
                     {"agent_uuid", "agent-7"},
                     {"message", "failed to decrypt connection dsn"}};
  EXPECT_EQ(notices[0].data, data);
}

TEST_F(CheckerTest, LongMessagesAreCutForTheRowOnly) {
  // One byte, then two-byte characters: byte 600 falls inside one.
  std::string message = "x";
  // The two-byte characters start at odd offsets, so one covers bytes 599 and 600. Keeping 600
  // bytes would split it; the cut has to fall back to 599 bytes, which is 1 + 299 * 2.
  for (int i = 0; i < 1000; ++i) message += "\xC3\xA9";
  auto agent = std::make_shared<agentmux::FakeConn>(agentmux::NewUUID());
  // The responder refers to the local `message`, so the agent must be unregistered before this
  // test returns.
  agent->SetResponder([&](const agentmux::SentMessage&) {
    return std::optional<agentmux::Reply>(agentmux::Reply{"shell.error", base::DumpJson(base::Json{{"message", message}})});
  });
  agentmux::DefaultManager().Register(agent);
  ShellConnection s;
  s.Name = "far";
  s.Mode = "localhost";
  // An agent id takes precedence over the mode: although the mode is "localhost", the command goes
  // to the fake agent.
  s.AgentUUID = agent->ID();
  s.AutoCheckEnabled = 1;
  s.AutoCheckIntervalSeconds = 60;
  s.Enabled = true;
  s.LastStatus = "ok";
  ASSERT_TRUE(store_.q().ShellConnection.Create(s));

  Checker(Opts()).sweepShells();
  agentmux::DefaultManager().Unregister(agent->ID());

  auto row = store_.q().ShellConnection.Where(store_.q().ShellConnection.ID.Eq(*s.ID)).First();
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->LastError);
  EXPECT_EQ(*row->LastError, message.substr(0, 599));
  auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].subject, "Shell connection 'far' became unhealthy");
  EXPECT_EQ(notices[0].data["message"], message);
  EXPECT_EQ(notices[0].data["mode"], "localhost");
  EXPECT_EQ(notices[0].data["agent_uuid"], agent->ID());
  // The event carries the same shortened text as the row; the notification above keeps the full
  // message.
  EXPECT_EQ(SentEvents().at(0).payload["lastError"], message.substr(0, 599));
}

// Either switch being off is enough to keep a row out of the sweep. The address would answer 500
// and the stored status is "ok", so a wrongly probed row would show up as a request, an event and
// a changed status.
TEST_F(CheckerTest, DisabledAndUncheckedConnectionsAreNeverProbed) {
  struct Case {
    std::int64_t auto_check;
    bool enabled;
  };
  int n = 0;
  for (const auto& c : {Case{0, true}, Case{1, false}, Case{0, false}}) {
    WebtaskConnection w;
    w.Name = "off " + std::to_string(++n);
    w.AutoCheckEnabled = c.auto_check;
    w.Enabled = c.enabled;
    w.LastStatus = "ok";
    AddWebtask(server_.URL("/status/500"), w);
  }
  Checker(Opts()).sweepOnce();
  EXPECT_TRUE(SentEvents().empty());
  EXPECT_EQ(server_.RequestCount(), 0u);
  auto rows = store_.q().WebtaskConnection.Find();
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_EQ(r.LastStatus, "ok");
}

// The trigger makes the store refuse the outcome. Notification and event must then be left out, or
// they would announce a status that the row doesn't have.
TEST_F(CheckerTest, RefusedUpdateIsLoggedWithNothingElse) {
  WebtaskConnection w;
  w.LastStatus = "ok";
  std::int64_t id = AddWebtask(server_.URL("/status/500"), w);
  Exec(
      "CREATE TRIGGER refuse_health BEFORE UPDATE ON webtask_connections "
      "BEGIN SELECT RAISE(ABORT, 'health refused'); END");
  log::CaptureLog log;
  Checker(Opts()).sweepOnce();
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(SentEvents().empty());
  // The log has to name the failed step, the database's own reason and the component.
  EXPECT_TRUE(log.Contains("update last status"));
  EXPECT_TRUE(log.Contains("health refused"));
  EXPECT_TRUE(log.Contains("connhealth"));
  EXPECT_EQ(Webtask(id).LastStatus, "ok");
}

// Databases are swept first, so their failing query comes before the web tasks, which must still
// be probed.
TEST_F(CheckerTest, UnreadableTableSkipsOnlyItsKind) {
  Exec("ALTER TABLE db_connections RENAME TO db_connections_gone");
  AddWebtask(server_.URL("/status/204"));
  Checker(Opts()).sweepOnce();
  ASSERT_EQ(SentEvents().size(), 1u);
  EXPECT_EQ(SentEvents()[0].payload["kind"], "webtask");
}

TEST_F(CheckerTest, FlipIsStoredAsANotificationForEveryUser) {
  // The notifications work on the process-wide query set.
  db::SetDefault(store_.pool_ptr());
  // A single user, hence the single recipient row expected at the end.
  db::models::OvUser user;
  user.Email = "ops@example.com";
  user.Name = "ops";
  user.Enabled = true;
  ASSERT_TRUE(db::Q.OvUser.Create(user));
  WebtaskConnection w;
  w.LastStatus = "ok";
  std::int64_t id = AddWebtask(server_.URL("/status/503"), w);
  Options o = Opts();
  // Replaces the recorder with the real notification call, so the flip can be followed into the
  // tables. The nullopt is the origin.
  o.notify = [](const std::string& category, const std::string& severity, const std::string& subject,
                const base::Json& data) { notify::TryCreateNotification(category, severity, subject, std::nullopt, data); };
  Checker(std::move(o)).sweepOnce();

  auto stored = db::Q.Notification.Find();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const auto& n = stored->front();
  EXPECT_EQ(n.Category, "connection");
  EXPECT_EQ(n.Severity, "error");
  EXPECT_EQ(n.Subject, "Web Task connection 'svc' became unhealthy");
  EXPECT_FALSE(n.Origin);
  ASSERT_TRUE(n.Data);
  EXPECT_EQ((*n.Data)["connection_id"], id);
  EXPECT_EQ((*n.Data)["message"], "HTTP status 503");
  auto recipients = db::Q.NotificationRecipient.Where(db::Q.NotificationRecipient.NotificationID.Eq(*n.ID)).Count();
  ASSERT_TRUE(recipients);
  EXPECT_EQ(*recipients, 1);
}

// Waits (in real time) until `done` holds.
template <typename F>
bool Eventually(F done) {
  // Gives up after 2000 sleeps of at least 1 ms, so a failure takes two seconds or more. The check
  // after the loop covers a change during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST_F(CheckerTest, LoopTicksEveryIntervalAndCollapsesTicksDuringASweep) {
  Options o = Opts();
  // The loop waits in real time but reads the fake clock, so a short wait lets it notice a moved
  // clock within about a millisecond.
  o.max_wait = 1ms;
  Checker checker(std::move(o));
  std::mutex mu;
  std::vector<base::Time> sweeps;
  auto count = [&] {
    std::lock_guard lock(mu);
    return sweeps.size();
  };
  log::CaptureLog log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, loop_ctx = ctx] {
    checker.runLoop(loop_ctx, [&] {
      // Held until the sweep has also advanced the clock, so count() cannot report the first sweep
      // before its 40 s have passed.
      std::lock_guard lock(mu);
      sweeps.push_back(clock_.Now());
      // The first sweep takes 40 s: the ticks at 30 s and 45 s fall in it.
      if (sweeps.size() == 1) clock_.Advance(40s);
    });
  });
  std::this_thread::sleep_for(50ms);  // the loop reads its start time

  clock_.Set(kT0 + 14s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count(), 0u);
  // The first sweep starts at 15 s and ends at 55 s. The ticks of 30 s and 45 s are overdue by
  // then and run as one sweep at 55 s.
  clock_.Set(kT0 + 15s);
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count(), 2u);  // the two missed ticks ran as one
  // The ticks keep to multiples of 15 s from the start: the next one is at 60 s, not 15 s after
  // the late sweep, which would be 70 s.
  clock_.Set(kT0 + 60s);
  ASSERT_TRUE(Eventually([&] { return count() == 3; }));
  // The context must end before the join, since runLoop returns only then. The join in turn has to
  // come before the locals used by the thread are destroyed.
  cancel();
  loop.join();

  std::lock_guard lock(mu);
  EXPECT_EQ(sweeps[0], kT0 + 15s);
  EXPECT_EQ(sweeps[1], kT0 + 55s);
  EXPECT_EQ(sweeps[2], kT0 + 60s);
  EXPECT_TRUE(log.Contains("connection health worker stopped"));
}

// An exception from one sweep must be logged and must not end the loop; the second tick proves
// that it goes on.
TEST_F(CheckerTest, LoopSurvivesAFailingSweep) {
  Options o = Opts();
  o.max_wait = 1ms;
  Checker checker(std::move(o));
  std::atomic<int> calls = 0;
  log::CaptureLog log;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([&, loop_ctx = ctx] {
    checker.runLoop(loop_ctx, [&] {
      // The counter rises before the throw, so the test can see the failed sweep as call 1.
      if (++calls == 1) throw std::runtime_error("sweep broke");
    });
  });
  std::this_thread::sleep_for(50ms);  // the loop reads its start time
  // One default tick of 15 s; each advance makes exactly one more sweep due.
  clock_.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  clock_.Advance(15s);
  ASSERT_TRUE(Eventually([&] { return calls == 2; }));
  cancel();
  loop.join();
  EXPECT_TRUE(log.Contains("sweep broke"));
}

}  // namespace
}  // namespace orvalis::connhealth
