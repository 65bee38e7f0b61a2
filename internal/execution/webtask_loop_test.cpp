// The web-task step loop end to end: a scratch store holds the job, its
// steps and connection, loopback test servers are the peers, a fake agent
// connection stands in for a remote agent, and a recording fake stands in
// for the run recorder behind the progress store.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/agentmux/fake_conn.h"
#include "internal/db/db_testing.h"
#include "internal/execution/executor.h"
#include "internal/log/log_capture.h"
#include "internal/progress/progress.h"
#include "internal/secret/secret.h"
#include "internal/webtaskrun/testserver.h"
#include "internal/webtaskrun/web_task_runner.h"

namespace orvalis::execution {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Json;
using webtaskrun::TestServer;

// Unwraps a result or throws with `what` in front of the error text. It throws because the gtest
// ASSERT macros only work in functions returning void, while this helper and Run return values. An
// escaping exception ends the test as a failure.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// One step report, a start or a finish. A start carries only the index and leaves status and
// message empty. An absent `fields` differs from an empty object: a canceled step reports none,
// while a plain success reports {}.
struct WebReport {
  bool started = false;
  int index = 0;
  std::string status;
  std::string message;
  std::optional<Json> fields;
};

// Keeps step reports tagged with their run id, in arrival order, and drops the run-level ones.
// Step indexes count from 0 here, whereas the StepOrder of the stored rows counts from 1.
class WebRecorder : public progress::Recorder {
 public:
  void RLOnRunQueued(std::int64_t, const std::string&, std::int64_t, const std::string&) override {}
  void RLOnRunStarted(std::int64_t, const std::string&) override {}
  void RLOnStepStarted(std::int64_t, const std::string& runID, int index, const std::string&) override {
    add(runID, WebReport{true, index, "", "", std::nullopt});
  }
  void RLOnStepFinished(std::int64_t, const std::string& runID, int index, const std::string&,
                        const std::string& status, const std::string& message,
                        const std::optional<Json>& fields) override {
    add(runID, WebReport{false, index, status, message, fields});
  }
  void RLOnRunFinished(std::int64_t, const std::string&, const std::string&, const std::string&) override {}

  // Step indexes in the order their starts arrived, so comparing with {0, 1} also proves that no
  // later step was started.
  std::vector<int> started(const std::string& runID) const {
    std::vector<int> out;
    for (const auto& r : reports(runID)) {
      if (r.started) out.push_back(r.index);
    }
    return out;
  }
  std::vector<WebReport> finished(const std::string& runID) const {
    std::vector<WebReport> out;
    for (const auto& r : reports(runID)) {
      if (!r.started) out.push_back(r);
    }
    return out;
  }
  // Runs after each report, on the loop's thread.
  std::function<void(const WebReport&)> hook;

 private:
  // Returns copies made under the lock, so callers can walk the list without holding the mutex.
  std::vector<WebReport> reports(const std::string& runID) const {
    std::lock_guard lock(mu_);
    std::vector<WebReport> out;
    for (const auto& [run, r] : reports_) {
      if (run == runID) out.push_back(r);
    }
    return out;
  }
  void add(const std::string& runID, WebReport r) {
    {
      std::lock_guard lock(mu_);
      // Copied, not moved, because the hook below still reads `r`.
      reports_.emplace_back(runID, r);
    }
    // Called after the lock is released and the report is stored, so a hook may itself call
    // started() or finished(). Inside the lock that would deadlock, since std::mutex is not
    // recursive.
    if (hook) hook(r);
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, WebReport>> reports_;
};

// A step as a test writes it down. The tests fill it by position, so the member order is part of
// its use: inserting a member in the middle shifts the values in existing initializers.
struct WebStep {
  std::string url;
  std::string method = "GET";
  std::optional<Json> headers = std::nullopt;
  std::optional<std::string> body = std::nullopt;
  std::optional<Json> expectation = std::nullopt;
  std::optional<Json> capture = std::nullopt;
  std::optional<std::string> on_failure = std::nullopt;
  std::optional<std::int64_t> timeout_seconds = std::nullopt;
};

// The target of a job. With no agent_uuid the requests go straight to the peer; with one they are
// sent as messages to that agent.
struct WebConn {
  std::optional<std::string> base_url = std::nullopt;
  std::string auth_type = "none";
  std::optional<Json> auth_config = std::nullopt;
  std::optional<std::string> agent_uuid = std::nullopt;
};

// The two flags make broken jobs. Without with_connection the job has no connection id at all;
// without connection_row it has an id that matches no row.
struct WebJob {
  WebConn conn = {};
  std::vector<WebStep> steps = {};
  bool with_connection = true;
  bool connection_row = true;
};

// One run's result and what it left in the store.
struct WebRun {
  RunOutcome outcome;
  std::string run_uid;
  std::vector<db::models::JobRunStep> rows;
  // The exchange of each step row, in step order; none for a step without one.
  std::vector<std::optional<db::models::JobRunWebtaskIo>> exchanges;
};

// Gives each test its own store, recorder and peer, and installs the first two as process-wide
// defaults. Tests call Run, which seeds a fresh job, runs it, and reads back what was stored.
class WebTaskLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::SetDefault(store_.pool_ptr());
    secret::Setup("webtask-loop-test-master-key");
    progress::Default().SetRecorder(&recorder_);
  }
  void TearDown() override {
    // The progress store holds a plain pointer to a member of this fixture, so it must be cleared
    // before the fixture is destroyed.
    progress::Default().SetRecorder(nullptr);
    // Puts back the limits for the tests that follow, since one test shortens the request timeout
    // to 300 ms.
    SetExecutorDefaults(30s, 1, 100);
    secret::Reset();
  }

  // Encrypts with the master key from SetUp, giving the form in which a connection stores its
  // secrets. It cannot be used before SetUp has run.
  static std::string Enc(const std::string& plain) { return Must(secret::Encrypt(plain), "encrypt"); }

  // Stores the job: steps carry step_order 10, 20, ... and are inserted in
  // reverse, so the loop must order them itself.
  void Seed(const WebJob& spec) {
    auto& q = store_.q();
    db::models::Action action;
    // The counter also goes into the connection name and the run id, which keeps them distinct
    // when a test seeds several jobs into the same store.
    action.Name = "web action " + std::to_string(++seq_);
    action.Dialect = "generic";
    action.ActionType = "webtask";
    action.Enabled = true;
    Must(q.Action.Create(action), "create action");
    // The index is unsigned, so the test comes before the decrement: for three steps the body sees
    // 2, 1, 0, and for an empty list it never runs.
    for (std::size_t i = spec.steps.size(); i-- > 0;) {
      const WebStep& s = spec.steps[i];
      db::models::WebtaskActionStep step;
      step.ActionID = *action.ID;
      // Steps 1, 2, 3 are stored as 10, 20, 30. The run's own rows are expected to hold 1, 2, 3,
      // so a loop that copied this value would be noticed.
      step.StepOrder = static_cast<std::int64_t>(i + 1) * 10;
      step.Name = "step " + std::to_string(i + 1);
      step.Method = s.method;
      step.URL = s.url;
      step.Headers = s.headers;
      step.Body = s.body;
      step.TimeoutSeconds = s.timeout_seconds;
      step.Expectation = s.expectation;
      step.ResponseCapture = s.capture;
      step.OnFailure = s.on_failure;
      Must(q.WebtaskActionStep.Create(step), "create step");
    }
    db::models::Job job;
    job.Name = "web job";
    job.ActionID = *action.ID;
    job.TargetKind = "webtask";
    job.Enabled = true;
    if (spec.with_connection) {
      db::models::WebtaskConnection conn;
      conn.Name = "web target " + std::to_string(seq_);
      conn.BaseURL = spec.conn.base_url;
      conn.AuthType = spec.conn.auth_type;
      conn.AuthConfig = spec.conn.auth_config;
      conn.AgentUUID = spec.conn.agent_uuid;
      conn.AutoCheckEnabled = 0;
      conn.AutoCheckIntervalSeconds = 0;
      conn.Enabled = true;
      Must(q.WebtaskConnection.Create(conn), "create connection");
      // Points 1000 past the newest connection, an id no row has in these small stores, so that
      // loading the connection finds nothing.
      job.WebtaskConnectionID = spec.connection_row ? *conn.ID : *conn.ID + 1000;
    }
    Must(q.Job.Create(job), "create job");
    job_ = job;
    action_ = action;
    run_uid_ = "web-run-" + std::to_string(seq_);
    // The run row has to exist before the loop starts: the loop is given only the run id text, and
    // Run later finds the step rows through this row's numeric id.
    db::models::JobRun run;
    run.RunUID = run_uid_;
    run.JobID = *job.ID;
    run.QueuedAt = base::SystemClock().Now();
    run.Status = "running";
    Must(q.JobRun.Create(run), "create run");
  }

  // Seeds the job, runs the loop on the calling thread, then reads the step rows and their
  // exchanges. It may be called repeatedly in one test; each call replaces job_, action_, run_uid_
  // and vars_.
  WebRun Run(const WebJob& spec, const Context& ctx = Context::Background(), Vars vars = {}) {
    Seed(spec);
    WebRun r;
    // `vars` is a local that the loop may add captured values to; it is moved to vars_ below so a
    // test can look at them after the run.
    r.outcome = executeWebTaskJob(ctx, log::Logger(), job_, action_, run_uid_, vars);
    r.run_uid = run_uid_;
    auto& q = store_.q();
    auto run = Must(q.JobRun.Where(q.JobRun.RunUID.Eq(run_uid_)).First(), "run row");
    r.rows = Must(q.JobRunStep.Where(q.JobRunStep.RunID.Eq(*run.ID)).Order(q.JobRunStep.StepOrder.Asc()).Find(),
                  "step rows");
    for (const auto& row : r.rows) {
      // Find is used so that a step without an exchange gives an empty list. Pushing an empty
      // entry for it keeps exchanges[i] matched with rows[i]. A failed query also ends up as an
      // empty entry.
      auto io = q.JobRunWebtaskIo.Where(q.JobRunWebtaskIo.StepID.Eq(*row.ID)).Find();
      r.exchanges.push_back(io && !io->empty() ? std::optional(io->front()) : std::nullopt);
    }
    vars_ = std::move(vars);
    return r;
  }

  // The row statuses in step order, including rows of steps that were never reached, which stay
  // "queued".
  static std::vector<std::string> Statuses(const WebRun& r) {
    std::vector<std::string> out;
    for (const auto& row : r.rows) out.push_back(row.Status);
    return out;
  }

  db::testing::ScratchStore store_;
  WebRecorder recorder_;
  TestServer server_;
  db::models::Job job_;
  db::models::Action action_;
  std::string run_uid_;
  Vars vars_;
  int seq_ = 0;
};

// Parses JSON written as text; the tests use it for capture rules as well as for expectations.
Json Expect(const char* text) { return Json::parse(text); }

// Runs one request per credential kind and checks both sides: the peer gets the real value, while
// the stored request headers hold only "<redacted>". Connections of kind "none", without a config,
// or with an empty header name must send no credential, even where secrets are configured.
TEST_F(WebTaskLoopTest, EveryAuthenticationKindReachesThePeerAndIsStoredRedacted) {
  struct Case {
    std::string name;
    std::string auth_type;
    std::optional<Json> config;
    std::string path;
    std::optional<Json> step_headers;
    std::string wire_header;  // what the peer must see; empty: no credential at all
    std::string wire_value;
    std::string secret;  // never stored
    Json want_stored;    // the stored request headers
  };
  const std::string basic_value = "Basic " + base::Base64Encode("ann:pa ss");
  const Case cases[] = {
      {"basic", "basic", Json{{"username", "ann"}, {"password", Enc("pa ss")}}, "/auth/basic?user=ann&password=pa%20ss",
       std::nullopt, "Authorization", basic_value, "pa ss", Json{{"Authorization", "<redacted>"}}},
      {"bearer replaces a step header of another case", "bearer", Json{{"token", Enc("tok-1")}},
       "/auth/bearer?token=tok-1", Json{{"authorization", "Bearer from-step"}, {"X-Step", "kept"}}, "Authorization",
       "Bearer tok-1", "tok-1", Json{{"Authorization", "<redacted>"}, {"X-Step", "kept"}}},
      {"header", "header", Json{{"header_name", "X-Api-Key"}, {"header_value", Enc("k-123")}},
       "/auth/header?name=X-Api-Key&value=k-123", std::nullopt, "X-Api-Key", "k-123", "k-123",
       Json{{"X-Api-Key", "<redacted>"}}},
      {"plain stored secret", "bearer", Json{{"token", "plain-token"}}, "/auth/bearer?token=plain-token", std::nullopt,
       "Authorization", "Bearer plain-token", "plain-token", Json{{"Authorization", "<redacted>"}}},
      {"none", "none", Json{{"username", "ann"}, {"password", Enc("pw")}, {"token", Enc("pw")}}, "/echo",
       std::nullopt, "", "", "pw", Json::object()},
      {"no config", "basic", std::nullopt, "/echo", std::nullopt, "", "", "", Json::object()},
      {"header without a name", "header", Json{{"header_name", ""}, {"header_value", Enc("hv")}}, "/echo",
       std::nullopt, "", "", "hv", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so requests are counted from here instead of from zero.
    const std::size_t before = server_.RequestCount();
    // A statusCode check without a value expects 200, so a peer that answers with another status
    // fails the case.
    WebRun r = Run(WebJob{WebConn{server_.URL(), c.auth_type, c.config},
                          {WebStep{c.path, "GET", c.step_headers, std::nullopt, Expect(R"({"kind":"statusCode"})")}}});
    EXPECT_EQ(r.outcome.status, "success") << r.outcome.message;
    // Has to be fatal: with no request received, back() on the next line would read from an empty
    // list.
    ASSERT_EQ(server_.RequestCount(), before + 1);
    const auto sent = server_.Requests().back();
    if (c.wire_header.empty()) {
      EXPECT_FALSE(sent.HasHeader("Authorization"));
      EXPECT_FALSE(sent.HasHeader("X-Api-Key"));
    } else {
      EXPECT_EQ(sent.Header(c.wire_header), c.wire_value);
    }
    ASSERT_EQ(r.exchanges.size(), 1u);
    ASSERT_TRUE(r.exchanges[0]);
    const auto& io = *r.exchanges[0];
    // Comparing the whole object also proves that the step's own lower-case "authorization" was
    // replaced. Had both survived, the stored headers would have a second key.
    EXPECT_EQ(io.RequestHeaders, c.want_stored);
    if (!c.secret.empty()) {
      const std::string stored = base::DumpJson(*io.RequestHeaders);
      EXPECT_EQ(stored.find(c.secret), std::string::npos) << stored;
      // Basic credentials travel as base64 of "user:password", so looking for the plain password
      // alone would miss a leaked header value.
      EXPECT_EQ(stored.find(base::Base64Encode("ann:" + c.secret)), std::string::npos) << stored;
    }
  }
}

// Values starting with "enc:" that do not decrypt must stop the run while the connection is being
// loaded. Unlike a failing step, this leaves no step rows and no reports. The plain "plain-token"
// in the test above, by contrast, is used as it stands.
TEST_F(WebTaskLoopTest, ASecretThatCannotBeDecryptedFailsTheRunBeforeAnythingIsSent) {
  struct Case {
    std::string auth_type;
    Json config;
    std::string member;
  };
  const Case cases[] = {
      {"basic", Json{{"username", "ann"}, {"password", "enc:AAAAbroken"}}, "password"},
      {"bearer", Json{{"token", "enc:AAAAbroken"}}, "token"},
      {"header", Json{{"header_name", "X-Key"}, {"header_value", "enc:AAAAbroken"}}, "header_value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_type);
    // Created inside the loop so that each case starts with an empty log and the exact comparison
    // below sees only its own message.
    log::CaptureLog logs(log::Level::kError);
    WebRun r = Run(WebJob{WebConn{server_.URL(), c.auth_type, c.config}, {WebStep{"/echo"}, WebStep{"/json"}}});
    EXPECT_EQ(r.outcome.status, "error");
    EXPECT_EQ(r.outcome.message, "failed to decrypt webtask connection credentials");
    ASSERT_TRUE(r.outcome.error);
    // Only the start is compared. It names the member that failed, and the rest is the text of the
    // decryption error.
    EXPECT_TRUE(r.outcome.error->message().starts_with("decrypt webtask connection " + c.member + ": "))
        << r.outcome.error->message();
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"decrypt webtask connection"});
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(recorder_.finished(r.run_uid).empty());
  }
  // Neither step of any case may have reached the peer; the server lives for the whole test, so
  // one check covers the three cases.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Covers the ways a run ends before its first step. An empty step list is a success, a job without
// a connection id is an error that is not logged, and an id without a row is an error that is
// logged.
TEST_F(WebTaskLoopTest, LoadingEndsTheRunWithTheFixedTexts) {
  struct Case {
    std::string name;
    WebJob job;
    RunOutcome want;
    std::vector<std::string> logged;
  };
  const std::vector<WebStep> one{WebStep{"/echo"}};
  const Case cases[] = {
      {"no steps", WebJob{WebConn{server_.URL()}, {}}, {"success", "no steps", std::nullopt}, {}},
      {"no connection", WebJob{WebConn{}, one, false},
       {"error", "missing webtask connection id", base::Error("missing webtask_connection_id")}, {}},
      {"connection row missing", WebJob{WebConn{}, one, true, false},
       {"error", "failed to load webtask connection", base::Error("record not found")},
       {"load webtask connection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLog logs(log::Level::kError);
    WebRun r = Run(c.job);
    EXPECT_EQ(r.outcome.status, c.want.status);
    EXPECT_EQ(r.outcome.message, c.want.message);
    EXPECT_EQ(r.outcome.error.has_value(), c.want.error.has_value());
    if (c.want.error && r.outcome.error) {
      // Only evaluated when both errors exist; the line above has already reported a mismatch
      // where just one does.
      EXPECT_TRUE(r.outcome.error->Is(c.want.error->message()));
    }
    EXPECT_EQ(logs.messages(), c.logged);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(recorder_.finished(r.run_uid).empty());
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Follows three steps from template to stored row. The base URL ends in a slash, so the relative
// "headers" must join without doubling it, and the third step has an absolute URL that is used as
// it is.
TEST_F(WebTaskLoopTest, StoresEachExchangeAndTheStepVerdict) {
  log::CaptureLog logs(log::Level::kInfo);
  WebJob job{WebConn{server_.URL("/")},
             {WebStep{"/echo?item=${item}", "POST",
                      Json{{"Content-Type", "application/json"}, {"X-Item", "{{ item }}"}, {"X-Number", 5}},
                      R"({"id":"${item}"})"},
              WebStep{"headers"}, WebStep{server_.URL("/status/503"), "DELETE"}}};
  Vars vars{{"item", Value(std::string("7"))}};
  WebRun r = Run(job, Context::Background(), vars);

  EXPECT_EQ(r.outcome.status, "success");
  EXPECT_EQ(r.outcome.message, "completed");
  EXPECT_FALSE(r.outcome.error);
  ASSERT_EQ(r.rows.size(), 3u);
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    // Numbered by position, 1 to 3, although the steps were stored with the orders 10, 20 and 30.
    EXPECT_EQ(r.rows[i].StepOrder, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(r.rows[i].StepName, "step " + std::to_string(i + 1));
    EXPECT_EQ(r.rows[i].Status, "success");
    // A step without an expectation is still recorded as passed, with the message "ok".
    EXPECT_EQ(r.rows[i].ExpectOk, true);
    EXPECT_EQ(r.rows[i].ExpectMessage, "ok");
    EXPECT_TRUE(r.rows[i].FinishedAt);
    ASSERT_TRUE(r.exchanges[i]);
    // A missing latency becomes -1 and fails, while 0 ms is accepted because a loopback peer can
    // answer within the millisecond.
    EXPECT_GE(r.exchanges[i]->LatencyMs.value_or(-1), 0);
  }

  const auto& post = *r.exchanges[0];
  EXPECT_EQ(post.RequestURL, server_.URL("/echo?item=7"));
  EXPECT_EQ(post.RequestMethod, "POST");
  // X-Number is missing on purpose: its value in the step is the JSON number 5, and a header value
  // that is not a string is left out.
  EXPECT_EQ(post.RequestHeaders, (Json{{"Content-Type", "application/json"}, {"X-Item", "7"}}));
  EXPECT_EQ(post.RequestBody, R"({"id":"7"})");
  EXPECT_EQ(post.ResponseStatus, 200);
  auto echo = Must(base::ParseJson(post.ResponseBody.value_or("")), "echo body");
  EXPECT_EQ(echo["body"], R"({"id":"7"})");
  EXPECT_EQ(echo["target"], "/echo?item=7");
  // Response headers are stored as a list per name, even for a single value, whereas request
  // headers are stored as plain strings.
  EXPECT_EQ(post.ResponseHeaders->at("Content-Type"), Json::array({"application/json"}));

  const auto& headers = *r.exchanges[1];
  EXPECT_EQ(headers.RequestURL, server_.URL("/headers"));
  // A step without a body stores an empty string, not a null.
  EXPECT_EQ(headers.RequestBody, "");
  EXPECT_EQ(headers.RequestHeaders, Json::object());
  // The two Set-Cookie lines stay separate entries in the order received; they are not joined into
  // one value.
  EXPECT_EQ(headers.ResponseHeaders->at("Set-Cookie"), Json::array({"a=1", "b=2"}));
  EXPECT_EQ(headers.ResponseHeaders->at("X-Lower-Case"), Json::array({"one"}));

  // A runner never judges the status: without an expectation a 503 succeeds.
  EXPECT_EQ(r.exchanges[2]->RequestMethod, "DELETE");
  EXPECT_EQ(r.exchanges[2]->ResponseStatus, 503);
  EXPECT_EQ(r.exchanges[2]->ResponseBody, "status 503");

  EXPECT_EQ(recorder_.started(r.run_uid), (std::vector<int>{0, 1, 2}));
  for (const auto& f : recorder_.finished(r.run_uid)) {
    EXPECT_EQ(f.status, "success");
    EXPECT_EQ(f.message, "ok");
    // With no expectation and no captures the report carries an empty object, not an absent one.
    EXPECT_EQ(f.fields, Json::object());
  }
  // Query values never reach the log.
  EXPECT_TRUE(logs.Contains("Executing Web Task"));
  EXPECT_TRUE(logs.Contains("item=***"));
  EXPECT_FALSE(logs.Contains("item=7"));
}

// Bodies are kept as raw bytes, and one over the limit is cut without failing its step.
TEST_F(WebTaskLoopTest, ResponseBodiesAreStoredByteForByteUpToTheBound) {
  const std::size_t bound = webtaskrun::kDefaultMaxBodyBytes;
  log::CaptureLog logs(log::Level::kWarn);
  WebRun r = Run(WebJob{WebConn{server_.URL()},
                        {WebStep{"/binary", "GET", std::nullopt, std::nullopt,
                                 Expect(R"({"kind":"bodyContains","value":" end"})")},
                         WebStep{"/bytes?n=" + std::to_string(bound + 4096)}}});
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"success", "success"}));
  ASSERT_TRUE(r.exchanges[0] && r.exchanges[1]);
  // The length is given because the text holds a zero byte, where a plain C string would end after
  // two bytes. 4 + 1 + 2 + 4 = 11 bytes, several of them not valid UTF-8.
  EXPECT_EQ(r.exchanges[0]->ResponseBody, std::string("\xff\xfe\x00\x80 \xc3\x28 end", 11));
  const std::string& big = r.exchanges[1]->ResponseBody.value();
  // The peer sends 4096 bytes more than the bound and exactly the bound is kept. The single
  // warning checked below belongs to this step, as the short body stays under the limit.
  EXPECT_EQ(big.size(), bound);
  EXPECT_TRUE(big.starts_with("0123456789abcdef0123"));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"webtask response body truncated"});
}

// Values captured by one step fill the URL, headers and expectation of later ones. The third step
// fails its check but has "continue", so the run still ends as a success and its captured count
// reaches the fourth request.
TEST_F(WebTaskLoopTest, ExpectationsAndCapturesFeedLaterSteps) {
  WebJob job{
      WebConn{server_.URL()},
      {WebStep{"/json", "GET", std::nullopt, std::nullopt,
               Expect(R"({"kind":"jsonPath","path":"$.name","value":"widget"})"),
               Expect(R"({"item_id":{"source":"jsonpath","path":"$.id"},
                          "ctype":{"source":"header","name":"content-type"}})")},
       WebStep{"/echo?id=${item_id}", "GET", Json{{"X-Type", "${ctype}"}}, std::nullopt,
               Expect(R"({"kind":"bodyContains","value":"id=${item_id}"})")},
       // A failed check still captures: the response arrived.
       WebStep{"/json", "GET", std::nullopt, std::nullopt, Expect(R"({"kind":"statusCode","value":"201"})"),
               Expect(R"({"count":{"source":"jsonpath","path":"$.nested.count"}})"), "continue"},
       WebStep{"/echo?count={{count}}"}}};
  WebRun r = Run(job);

  EXPECT_EQ(r.outcome.status, "success");
  EXPECT_EQ(r.outcome.message, "completed");
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"success", "success", "error", "success"}));
  const auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 4u);
  // The id captured from JSON is a number and must be written as 7, not 7.0; a decimal form would
  // ask the peer for a different target.
  EXPECT_EQ(sent[1].target, "/echo?id=7");
  EXPECT_EQ(sent[1].Header("X-Type"), "application/json");
  EXPECT_EQ(sent[3].target, "/echo?count=2");
  // Captured numbers are held as doubles, so this compares with 2.0 although the URL above shows
  // 2.
  EXPECT_EQ(vars_.at("count"), Value(2.0));

  auto finished = recorder_.finished(r.run_uid);
  ASSERT_EQ(finished.size(), 4u);
  const Json captured{{"item_id", 7}, {"ctype", "application/json"}};
  EXPECT_EQ(finished[0].fields, (Json{{"expect_kind", "jsonPath"},
                                      {"expect_path", "$.name"},
                                      {"expect_expected", "widget"},
                                      {"expect_actual", "widget"},
                                      {"captured_vars", captured},
                                      {"result_lines", Json::array({captured})}}));
  // Variables are filled in before the check, so the report shows the text that was compared, not
  // the template.
  EXPECT_EQ(finished[1].fields->at("expect_expected"), "id=7");

  const std::string failure = "Expected status code == 201, but got 200";
  EXPECT_EQ(finished[2].status, "error");
  EXPECT_EQ(finished[2].message, failure);
  EXPECT_EQ(finished[2].fields->at("captured_vars"), (Json{{"count", 2}}));
  // Whole numbers are recorded as integers, not 201.0.
  EXPECT_EQ(finished[2].fields->at("expect_expected").dump(), "201");
  EXPECT_EQ(finished[2].fields->at("expect_actual").dump(), "200");
  // The verdict and its message are stored in the step row and the report's own status and
  // message, so these keys must not be repeated in the fields.
  for (const char* key : {"expect_ok", "expect_message", "error_message"}) {
    EXPECT_FALSE(finished[2].fields->contains(key)) << key;
  }
  EXPECT_EQ(r.rows[2].ExpectOk, false);
  EXPECT_EQ(r.rows[2].ExpectMessage, failure);
  ASSERT_TRUE(r.exchanges[2]);
  EXPECT_EQ(r.exchanges[2]->ResponseStatus, 200);
}

// Pairs the rules with three kinds of failure. An absent rule, an empty one and exactly "exit" end
// the run; other texts let it go on. The comparison is case-sensitive, so "Exit" and "EXIT"
// continue.
TEST_F(WebTaskLoopTest, OnFailureRulesEndOrContinueAndTheStepStaysError) {
  enum class Fault { kExpectation, kRefused, kInjectedHeader };
  struct Case {
    std::optional<std::string> rule;
    Fault fault;
    bool ends;
  };
  const Case cases[] = {
      {std::nullopt, Fault::kExpectation, true}, {"", Fault::kRefused, true},
      {"exit", Fault::kInjectedHeader, true},    {"continue", Fault::kExpectation, false},
      {"Exit", Fault::kRefused, false},          {"EXIT", Fault::kInjectedHeader, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.value_or("(absent)") + " " + std::to_string(static_cast<int>(c.fault)));
    WebStep failing{"/status/404", "GET", std::nullopt, std::nullopt, Expect(R"({"kind":"statusCode"})")};
    // Uses a loopback port where no listener is expected, so the connection fails and there is no
    // response to store.
    if (c.fault == Fault::kRefused) failing = WebStep{"http://127.0.0.1:1/unreachable"};
    // The variable holds a line break followed by another header. The request must be rejected
    // while it is being built, after the variable is filled in and before anything is sent.
    if (c.fault == Fault::kInjectedHeader) failing = WebStep{"/echo", "GET", Json{{"X-Note", "${note}"}}};
    // Set last because the two lines above replace the whole step.
    failing.on_failure = c.rule;
    const std::size_t before = server_.RequestCount();
    WebRun r = Run(WebJob{WebConn{server_.URL()}, {failing, WebStep{"/json"}}}, Context::Background(),
                   Vars{{"note", Value(std::string("a\r\nX-Evil: 1"))}});

    auto finished = recorder_.finished(r.run_uid);
    ASSERT_FALSE(finished.empty());
    // The same text has to appear in the report, in the step row and, when the run ends here, in
    // the run's outcome.
    const std::string message = finished[0].message;
    switch (c.fault) {
      case Fault::kExpectation:
        EXPECT_EQ(message, "Expected status code == 200, but got 404");
        EXPECT_TRUE(r.exchanges[0]);
        break;
      case Fault::kRefused:
        EXPECT_TRUE(message.starts_with("execute request: ")) << message;
        EXPECT_FALSE(r.exchanges[0]);
        EXPECT_EQ(finished[0].fields, Json::object());
        break;
      case Fault::kInjectedHeader:
        EXPECT_TRUE(message.starts_with("create request: ")) << message;
        EXPECT_FALSE(r.exchanges[0]);
        break;
    }
    EXPECT_EQ(finished[0].status, "error");
    EXPECT_EQ(r.rows[0].Status, "error");
    EXPECT_EQ(r.rows[0].ExpectOk, false);
    EXPECT_EQ(r.rows[0].ExpectMessage, message);
    if (c.ends) {
      EXPECT_EQ(r.outcome.status, "error");
      EXPECT_EQ(r.outcome.message, message);
      // The row exists although the step never started: step rows are created up front as "queued"
      // and updated as the loop gets to them.
      EXPECT_EQ(r.rows[1].Status, "queued");
      EXPECT_EQ(recorder_.started(r.run_uid), std::vector<int>{0});
      EXPECT_EQ(finished.size(), 1u);
    } else {
      EXPECT_EQ(r.outcome.status, "success");
      EXPECT_EQ(r.outcome.message, "completed");
      EXPECT_EQ(r.rows[1].Status, "success");
    }
    // Only the expectation fault gets as far as the server, and the second step adds one when the
    // run continues. A failed check with "continue" gives 1 + 1 = 2 requests, a refused connection
    // with an ending rule gives 0.
    const std::size_t reached = (c.fault == Fault::kExpectation ? 1 : 0) + (c.ends ? 0 : 1);
    EXPECT_EQ(server_.RequestCount(), before + reached);
  }
}

// A limit that is absent, zero or negative falls back to the default, here 300 ms, so those three
// requests to a 3000 ms peer time out.
TEST_F(WebTaskLoopTest, AStepsOwnLimitOrTheDefaultBoundsTheRequest) {
  SetExecutorDefaults(300ms, 1, 100);
  std::vector<WebStep> steps;
  for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
                                            std::optional<std::int64_t>(-5)}) {
    steps.push_back(WebStep{"/slow?ms=3000"});
    steps.back().timeout_seconds = limit;
    // Without this the first timeout would end the run and the other limits would never be tried.
    steps.back().on_failure = "continue";
  }
  // The answer takes 600 ms, twice the default, but this step allows 2 s. It succeeds only if its
  // own limit replaces the default instead of the shorter of the two being used.
  steps.push_back(WebStep{"/slow?ms=600"});
  steps.back().timeout_seconds = 2;
  WebRun r = Run(WebJob{WebConn{server_.URL()}, steps});

  EXPECT_EQ(r.outcome.status, "success");
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"error", "error", "error", "success"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.rows[i].ExpectMessage, "execute request: context deadline exceeded");
    EXPECT_FALSE(r.exchanges[i]);
  }
  EXPECT_EQ(r.exchanges[3]->ResponseBody, "slow");
}

// Cancels while the second request is waiting for its answer. The step and the run both end as
// "canceled", the third step stays "queued", and no exchange is stored for the interrupted
// request.
TEST_F(WebTaskLoopTest, ACancelDuringARequestEndsStepAndRunCanceled) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  recorder_.hook = [&, cancel = cancel](const WebReport& r) {
    if (r.started && r.index == 1) {
      // The hook runs on the loop's thread before the request is sent, so canceling directly would
      // come too early. Another thread waits 200 ms, which puts the cancel well inside the peer's
      // 20 s delay. It holds its own copy of `cancel` because it is detached.
      std::thread([cancel] {
        std::this_thread::sleep_for(200ms);
        cancel();
      }).detach();
    }
  };
  WebRun r = Run(WebJob{WebConn{server_.URL()},
                        {WebStep{"/json"}, WebStep{"/slow?ms=20000"}, WebStep{"/json"}}},
                 ctx);

  EXPECT_EQ(r.outcome.status, "canceled");
  EXPECT_EQ(r.outcome.message, "canceled");
  ASSERT_TRUE(r.outcome.error);
  EXPECT_EQ(r.outcome.error->message(), "context canceled");
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"success", "canceled", "queued"}));
  EXPECT_TRUE(r.exchanges[0]);
  EXPECT_FALSE(r.exchanges[1]);
  EXPECT_EQ(recorder_.started(r.run_uid), (std::vector<int>{0, 1}));
  auto finished = recorder_.finished(r.run_uid);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[1].status, "canceled");
  EXPECT_EQ(finished[1].message, "canceled");
  // A canceled step reports no fields at all, unlike a failed one, which reports at least an empty
  // object.
  EXPECT_FALSE(finished[1].fields);
}

// Here the cancel falls between two steps. The loop must notice it before starting the third step,
// report that step as canceled, and say nothing about the fourth.
TEST_F(WebTaskLoopTest, ACancelBetweenStepsReportsTheNextStepCanceledWithoutAStart) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  recorder_.hook = [&, cancel = cancel](const WebReport& r) {
    // Called directly on the loop's thread, so the context is already canceled when the report of
    // the second step returns. No timing is involved.
    if (!r.started && r.index == 1) cancel();
  };
  WebRun r = Run(WebJob{WebConn{server_.URL()}, {WebStep{"/json"}, WebStep{"/json"}, WebStep{"/json"},
                                                  WebStep{"/json"}}},
                 ctx);

  EXPECT_EQ(r.outcome.status, "canceled");
  EXPECT_EQ(recorder_.started(r.run_uid), (std::vector<int>{0, 1}));
  auto finished = recorder_.finished(r.run_uid);
  // Two successes and the canceled third step. Only two starts were reported, so finishes can
  // outnumber starts.
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished[2].index, 2);
  EXPECT_EQ(finished[2].status, "canceled");
  EXPECT_FALSE(finished[2].fields);
  // The recorder, not the loop, writes the canceled step's row.
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"success", "success", "queued", "queued"}));
  EXPECT_EQ(server_.RequestCount(), 2u);
}

// The second server differs only in its port, which is enough to make it another origin. A
// redirect within the connection's origin keeps the credential header, one to the other server
// drops it, and one to a file URL fails the step.
TEST_F(WebTaskLoopTest, TheCredentialHeaderStaysWithItsOrigin) {
  TestServer other;
  WebConn conn{server_.URL(), "header", Json{{"header_name", "X-Api-Key"}, {"header_value", Enc("k-9")}}};
  WebRun r = Run(WebJob{conn,
                        {WebStep{"/redirect/302?to=" + server_.URL("/echo")},
                         WebStep{"/redirect/307?to=" + other.URL("/echo")},
                         WebStep{"/redirect/302?to=file:///etc/passwd", "GET", std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, "continue"}}});

  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"success", "success", "error"}));
  const auto here = server_.Requests();
  ASSERT_EQ(here.size(), 4u);  // three redirects and the same-origin echo
  // Requests arrive in step order with each redirect followed at once, so index 1 is the echo
  // reached from the first step.
  EXPECT_EQ(here[1].target, "/echo");
  EXPECT_EQ(here[1].Header("X-Api-Key"), "k-9");
  const auto there = other.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].HasHeader("X-Api-Key"));

  // The exchange keeps the URL as sent and the final response.
  EXPECT_EQ(r.exchanges[1]->RequestURL, server_.URL("/redirect/307?to=" + other.URL("/echo")));
  EXPECT_EQ(r.exchanges[1]->ResponseStatus, 200);
  // The credential was sent on the first hop, to the connection's own server, so it appears
  // redacted here although the final server never received it.
  EXPECT_EQ(r.exchanges[1]->RequestHeaders, (Json{{"X-Api-Key", "<redacted>"}}));
  EXPECT_EQ(r.rows[2].ExpectMessage, "execute request: unsupported protocol scheme \"file\"");
  EXPECT_FALSE(r.exchanges[2]);
}

// The same origin rule without a redirect: a step that names another server directly gets no
// credential. The second step shows that the credential is withheld per request, not dropped for
// the rest of the run.
TEST_F(WebTaskLoopTest, AnAbsoluteStepURLElsewhereGetsNoCredential) {
  TestServer other;
  WebConn conn{server_.URL(), "bearer", Json{{"token", Enc("t-1")}}};
  WebRun r = Run(WebJob{conn, {WebStep{other.URL("/echo")}, WebStep{server_.URL("/echo")}}});
  EXPECT_EQ(Statuses(r), (std::vector<std::string>{"success", "success"}));
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].HasHeader("Authorization"));
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Bearer t-1");
}

// Sends both requests as agent messages, with relative URLs, credentials and captures already
// resolved, and stores the agent's reply like a direct response. The request count of the local
// server must stay at zero.
TEST_F(WebTaskLoopTest, AConnectionWithAnAgentSendsThroughIt) {
  auto agent = std::make_shared<agentmux::FakeConn>(agentmux::NewUUID());
  agentmux::DefaultManager().Register(agent);
  // Each message gets this same reply, so the second step also sees 201. It passes because it has
  // no expectation.
  agent->SetResponder([](const agentmux::SentMessage&) {
    return std::optional<agentmux::Reply>(agentmux::Reply{
        "webtask.run.ok",
        R"({"statusCode":201,"responseHeaders":{"x-id":"a1"},"responseBody":"{\"id\":42}","latencyMs":12})"});
  });
  // The agent id is stored with a space on both sides, so the lookup works only if the loop trims
  // it. The base URL has no trailing slash and its "/v1" must still be kept when "items" is joined
  // to it.
  WebConn conn{"https://api.example.test/v1", "bearer", Json{{"token", Enc("agent-token")}}, " " + agent->ID() + " "};
  WebStep step{"items", "POST", std::nullopt, "{}", Expect(R"({"kind":"statusCode","value":201})"),
               Expect(R"({"id":{"source":"jsonpath","path":"$.id"}})")};
  step.timeout_seconds = 4;
  WebRun r = Run(WebJob{conn, {step, WebStep{"items/{{id}}"}}});
  // Done before the assertions, because a fatal one returns from the test and would leave the
  // agent registered in the process-wide manager. The last run below also depends on the agent
  // being gone.
  agentmux::DefaultManager().Unregister(agent->ID());

  EXPECT_EQ(r.outcome.status, "success") << r.outcome.message;
  auto sent = agent->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, "webtask.run");
  EXPECT_EQ(sent[0].payload["url"], "https://api.example.test/v1/items");
  EXPECT_EQ(sent[0].payload["headers"]["Authorization"], "Bearer agent-token");
  // The body travels to the agent as base64, while the response body in the reply above is plain
  // text.
  EXPECT_EQ(sent[0].payload["body"], base::Base64Encode("{}"));
  // The step's limit of 4 seconds is passed on in milliseconds.
  EXPECT_EQ(sent[0].payload["timeoutMs"], 4000);
  EXPECT_EQ(sent[1].payload["url"], "https://api.example.test/v1/items/42");

  ASSERT_TRUE(r.exchanges[0]);
  EXPECT_EQ(r.exchanges[0]->ResponseStatus, 201);
  // The latency is the one the agent measured and sent, not the time the loop waited for the
  // reply.
  EXPECT_EQ(r.exchanges[0]->LatencyMs, 12);
  // The agent sends "x-id" with a single string; it is stored under the canonical name and as a
  // list, the same shape as for a direct response.
  EXPECT_EQ(r.exchanges[0]->ResponseHeaders, (Json{{"X-Id", Json::array({"a1"})}}));
  EXPECT_EQ(r.exchanges[0]->RequestHeaders, (Json{{"Authorization", "<redacted>"}}));
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Once the agent is gone the step fails and no exchange is stored.
  WebRun gone = Run(WebJob{conn, {WebStep{"items"}}});
  EXPECT_EQ(gone.outcome.status, "error");
  EXPECT_EQ(gone.outcome.message, "agent not connected");
  EXPECT_FALSE(gone.exchanges[0]);
}

}  // namespace
}  // namespace orvalis::execution
