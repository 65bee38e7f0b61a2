// The shell step loop end to end: a scratch store holds the job, its steps
// and its shell connection; the steps run as local processes, over SSH
// against the test server, or through an agent double that runs them as
// local processes; a recording fake stands in for the run recorder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/agentmux/fake_conn.h"
#include "internal/db/db_testing.h"
#include "internal/execution/executor.h"
#include "internal/log/log_capture.h"
#include "internal/progress/progress.h"
#include "internal/secret/secret.h"
#include "internal/shellrun/local_runner.h"
#include "internal/sshutil/known_hosts.h"
#include "internal/testutil/testutil.h"

namespace orvalis::execution {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Json;

// Takes the value out of a Result or throws with the given label in front of the error's message.
// GoogleTest turns the exception into a failure of the running test, so setup code can nest calls
// without checking each one, also in helpers that return a value, where ASSERT macros cannot be
// used.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

// Holds both kinds of step report. A start report sets started to true and carries the index and
// name alone; its status and message stay empty and its fields stay nullopt, so those three mean
// something in a finish report only.
struct Report {
  bool started = false;
  int index = 0;
  std::string name;
  std::string status;
  std::string message;
  std::optional<Json> fields;
};

// Keeps the step reports in order of arrival, tagged with their run ID, and ignores the run-level
// ones. Because the queries filter by run ID, a test can seed and run several times on one fixture
// without clearing earlier reports.
class RecordingRecorder : public progress::Recorder {
 public:
  void RLOnRunQueued(std::int64_t, const std::string&, std::int64_t, const std::string&) override {}
  void RLOnRunStarted(std::int64_t, const std::string&) override {}
  void RLOnStepStarted(std::int64_t, const std::string& runID, int index, const std::string& name) override {
    add(runID, Report{true, index, name, "", "", std::nullopt});
  }
  void RLOnStepFinished(std::int64_t, const std::string& runID, int index, const std::string& name,
                        const std::string& status, const std::string& message,
                        const std::optional<Json>& fields) override {
    add(runID, Report{false, index, name, status, message, fields});
  }
  void RLOnRunFinished(std::int64_t, const std::string&, const std::string&, const std::string&) override {}

  // Returns copies taken under the lock. Position i is the i-th finish report of the run, which
  // matches step i as long as the steps before it reported a finish too.
  std::vector<Report> finished(const std::string& runID) const {
    std::lock_guard lock(mu_);
    std::vector<Report> out;
    for (const auto& [run, r] : reports_) {
      if (run == runID && !r.started) out.push_back(r);
    }
    return out;
  }
  std::vector<int> started(const std::string& runID) const {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& [run, r] : reports_) {
      if (run == runID && r.started) out.push_back(r.index);
    }
    return out;
  }
  // Runs after each report, on the reporting thread.
  std::function<void(const Report&)> hook;

 private:
  // The report is stored first and the lock released before the hook runs. The mutex is not
  // recursive, so a hook that called finished() or started() under the lock would deadlock. The
  // hook member itself is read without the lock, so set or clear it while no run is in progress.
  void add(const std::string& runID, Report r) {
    {
      std::lock_guard lock(mu_);
      reports_.emplace_back(runID, r);
    }
    if (hook) hook(r);
  }
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Report>> reports_;
};

// The member order is part of how the tests are written. Short cases fill it by position, as in
// {"s", "true", anything} for name, command and expectation, and the others use designated
// initializers, which C++ requires in declaration order. Adding a member in the middle would shift
// the positional cases.
struct StepSpec {
  std::string name;
  std::optional<std::string> command = std::nullopt;
  std::optional<Json> expectation = std::nullopt;
  std::optional<std::string> on_failure = std::nullopt;
  std::optional<Json> capture = std::nullopt;
  std::optional<Json> env = std::nullopt;
  std::optional<std::int64_t> timeout_seconds = std::nullopt;
  std::int64_t max_bytes = 65536;
  std::string truncation = "tail";
  std::string run_mode = "command";
  std::optional<std::string> script = std::nullopt;
  std::string shell_path = "";
  std::optional<std::string> working_dir = std::nullopt;
};

// Where the steps run.
enum class Target { kLocal, kSSH, kAgent };

std::string TargetName(Target t) {
  switch (t) {
    case Target::kLocal: return "local";
    case Target::kSSH: return "ssh";
    case Target::kAgent: return "agent";
  }
  return "";
}
// GoogleTest finds this by argument-dependent lookup and prints the target's name for a parameter
// instead of the raw bytes of the enum value.
void PrintTo(Target t, std::ostream* os) { *os << TargetName(t); }

// An agent double that runs each shell.run request as a local process
// under the time budget it was given, as a real agent would.
agentmux::FakeConn::Responder LocalAgent() {
  return [](const agentmux::SentMessage& m) -> std::optional<agentmux::Reply> {
    const auto& p = m.payload;
    shellrun::ShellCommand cmd;
    cmd.shell_path = p["shellPath"].get<std::string>();
    // The loop sends an empty path when the step names no shell, and the choice is then the
    // agent's. This double settles on /bin/sh, which is what the default-shell test expects to
    // read back from $0.
    if (cmd.shell_path.empty()) cmd.shell_path = "/bin/sh";
    cmd.run_mode = p["runMode"].get<std::string>();
    // The optional fields are copied only when they have the expected JSON type; otherwise the
    // command keeps its own default for them.
    if (p["command"].is_string()) cmd.command = p["command"].get<std::string>();
    if (p["scriptText"].is_string()) cmd.script_text = p["scriptText"].get<std::string>();
    if (p["workingDir"].is_string()) cmd.working_dir = p["workingDir"].get<std::string>();
    if (p["env"].is_object()) cmd.env = p["env"].get<std::map<std::string, std::string>>();
    // 1 << 20 is 1048576 bytes, sixteen times the 65536 a StepSpec allows by default, so the
    // double does not apply the step's own smaller limit to what it returns.
    cmd.output.max_bytes = 1 << 20;
    auto [ctx, cancel] =
        base::WithTimeout(Context::Background(), std::chrono::milliseconds(p["timeoutMs"].get<std::int64_t>()));
    auto r = shellrun::RunLocal(ctx, cmd, {});
    base::OrderedJson ok;
    ok["exitCode"] = r.exit_code;
    ok["stdout"] = r.stdout_data.bytes;
    ok["stderr"] = r.stderr_data.bytes;
    // A nonzero exit code still travels in an ok reply. The judgement belongs to the step loop,
    // which lets the same expectations be checked for the agent as for local and SSH runs.
    return agentmux::Reply{"shell.run.ok", base::DumpJson(ok)};
  };
}

// Order matters when using this fixture. Changes to conn_ go before Seed, which copies it into the
// store; changes to job_ go after Seed, which builds job_ anew; Run comes last and uses the job,
// action and run ID that the latest Seed left behind.
class ShellLoopTest : public ::testing::Test {
 protected:
  // These calls set process-wide state, so they come before any test body. The key must be in
  // place before a test encrypts a password for conn_. The first executor default is the time
  // limit for steps that set none; 30 seconds is long enough not to interfere with the short
  // commands used here.
  void SetUp() override {
    db::SetDefault(store_.pool_ptr());
    secret::Setup("shell-loop-test-master-key");
    progress::Default().SetRecorder(&recorder_);
    SetExecutorDefaults(30s, 1, 100);
    conn_.Name = "shell";
    conn_.Mode = "localhost";
    conn_.AutoCheckEnabled = 0;
    conn_.Enabled = true;
  }
  // The recorder is a member of the fixture and the progress object keeps a pointer to it, so the
  // pointer has to be cleared before the fixture is destroyed. The executor defaults are put back
  // because a test may have shortened them, and the fake agent is taken out of the shared manager.
  void TearDown() override {
    progress::Default().SetRecorder(nullptr);
    SetExecutorDefaults(30s, 1, 100);
    if (agent_) agentmux::DefaultManager().Unregister(agent_->ID());
    sshutil::SetKnownHostsFile("");
    secret::Reset();
  }

  // Points the connection at a target; false (with the test skipped) when
  // the target's service is not there.
  void UseTarget(Target t) {
    // Mode and agent are reset first so that an earlier choice cannot redirect this one. A skip or
    // fatal failure raised in here leaves this helper but not the test body, which is why callers
    // check IsSkipped() and HasFatalFailure() right after the call.
    conn_.Mode = "localhost";
    conn_.AgentUUID.reset();
    if (t == Target::kSSH) {
      ORVALIS_REQUIRE_SERVICE(host, "ORVALIS_TEST_SSH_HOST");
      ORVALIS_REQUIRE_SERVICE(port, "ORVALIS_TEST_SSH_PORT");
      ORVALIS_REQUIRE_SERVICE(user, "ORVALIS_TEST_SSH_USER");
      ORVALIS_REQUIRE_SERVICE(password, "ORVALIS_TEST_SSH_PASSWORD");
      // Host keys go to a file in the test's temporary directory, which keeps them apart from the
      // known hosts of the account that runs the tests.
      sshutil::SetKnownHostsFile(sshutil::KnownHostsPath(dir_.path()));
      conn_.Mode = "ssh";
      conn_.Host = host;
      conn_.Port = std::stoll(port);
      conn_.SSHUsername = user;
      conn_.AuthMethod = "password";
      // The connection holds its passwords encrypted, and the loop decrypts them when it loads the
      // row, so the plain text from the environment cannot be stored as it is.
      conn_.SSHPassword = Must(secret::Encrypt(password), "encrypt");
    } else if (t == Target::kAgent) {
      UseAgent(LocalAgent());
    }
  }
  // Drops the previous fake before registering the new one, so a test that switches agents leaves
  // just the latest for TearDown to unregister. Call it before Seed, since it works by changing
  // conn_.
  void UseAgent(agentmux::FakeConn::Responder responder) {
    if (agent_) agentmux::DefaultManager().Unregister(agent_->ID());
    agent_ = std::make_shared<agentmux::FakeConn>(agentmux::NewUUID());
    agent_->SetResponder(std::move(responder));
    agentmux::DefaultManager().Register(agent_);
    // The blanks around the ID are deliberate input: the agent is registered under the bare ID, so
    // a run reaches it only if the ID is trimmed before the lookup.
    conn_.AgentUUID = "  " + agent_->ID() + " ";
  }

  // Stores the action's steps (step_order values neither contiguous nor
  // inserted in order), the connection, the job and the run row.
  void Seed(const std::vector<StepSpec>& steps, bool with_run_row = true) {
    auto& q = store_.q();
    action_ = {};
    // One counter numbers actions, connections and runs alike. The first Seed of a test yields
    // action-0, shell-1 and a run ID ending in 2, and the next one continues from 3, so repeated
    // seeding produces no duplicate names.
    action_.Name = "action-" + std::to_string(counter_++);
    action_.Dialect = "generic";
    action_.ActionType = "shell";
    action_.Enabled = true;
    Must(q.Action.Create(action_), "create action");
    // Counts down without letting the unsigned index wrap: the test happens before the decrement,
    // so an empty list skips the body. Three steps are inserted with orders 30, 20 and 10, and
    // they run in the intended sequence only if the loop sorts by step_order and does not trust
    // insertion order or expect 1, 2, 3.
    for (std::size_t i = steps.size(); i-- > 0;) {
      const StepSpec& s = steps[i];
      db::models::ShellActionStep step;
      step.ActionID = *action_.ID;
      step.StepOrder = static_cast<std::int64_t>(i + 1) * 10;
      step.Name = s.name;
      step.RunMode = s.run_mode;
      step.Command = s.command;
      step.ScriptText = s.script;
      step.ShellPath = s.shell_path;
      step.WorkingDir = s.working_dir;
      step.TimeoutSeconds = s.timeout_seconds;
      step.EnvJSON = s.env;
      step.OutputCaptureMaxBytes = s.max_bytes;
      step.OutputTruncation = s.truncation;
      step.Expectation = s.expectation;
      step.OutputCapture = s.capture;
      step.OnFailure = s.on_failure;
      Must(q.ShellActionStep.Create(step), "create step");
    }
    // The row is created from a copy, so conn_ stays a template without an ID and can be adjusted
    // and seeded again within the same test.
    db::models::ShellConnection conn = conn_;
    conn.Name = "shell-" + std::to_string(counter_++);
    Must(q.ShellConnection.Create(conn), "create connection");
    job_ = {};
    job_.Name = "job";
    job_.ActionID = *action_.ID;
    job_.TargetKind = "shell";
    job_.ShellConnectionID = *conn.ID;
    job_.Enabled = true;
    Must(q.Job.Create(job_), "create job");
    run_id_ = "run-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    // Without the row, run_row_ keeps its former value, so StepRows() says nothing about such a
    // run; use the recorder's reports instead.
    if (with_run_row) {
      db::models::JobRun run;
      run.RunUID = run_id_;
      run.JobID = *job_.ID;
      run.QueuedAt = base::SystemClock().Now();
      run.Status = "running";
      Must(q.JobRun.Create(run), "create run");
      run_row_ = *run.ID;
    }
  }

  // vars_ is handed over by the fixture and receives the captures of the run, so tests can read
  // them afterwards. It also persists into the next Run of the same test.
  RunOutcome Run(const Context& ctx = Context::Background()) {
    return executeShellJob(ctx, log::Logger(), job_, action_, run_id_, vars_);
  }

  std::vector<db::models::JobRunStep> StepRows() {
    // The rows are numbered from one by position in the run, while the recorder counts steps from
    // zero. Sorting by that number makes element i of the result the row of the step reported with
    // index i.
    auto& q = store_.q();
    return Must(q.JobRunStep.Where(q.JobRunStep.RunID.Eq(run_row_)).Order(q.JobRunStep.StepOrder.Asc()).Find(),
                "step rows");
  }
  std::optional<db::models::JobRunShellIo> IoRow(const db::models::JobRunStep& step) {
    // Returns nullopt for a step with no stored output, which is how tests recognise one that did
    // not begin. More than one row for a step is recorded as a test failure.
    auto& q = store_.q();
    auto rows = Must(q.JobRunShellIo.Where(q.JobRunShellIo.StepID.Eq(*step.ID)).Find(), "io rows");
    EXPECT_LE(rows.size(), 1u);
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }

  db::testing::ScratchStore store_;
  testutil::TempDir dir_;
  RecordingRecorder recorder_;
  db::models::ShellConnection conn_;
  db::models::Action action_;
  db::models::Job job_;
  std::shared_ptr<agentmux::FakeConn> agent_;
  Vars vars_;
  std::string run_id_;
  std::int64_t run_row_ = 0;
  int counter_ = 0;
};

TEST_F(ShellLoopTest, LoadingOutcomes) {
  // No steps: nothing else is read, not even a missing connection.
  Seed({});
  // Only the in-memory job is changed, and that is enough because Run passes job_ itself to the
  // loop. Success here proves that the check for an empty step list comes before the check of the
  // connection ID.
  job_.ShellConnectionID.reset();
  RunOutcome none = Run();
  EXPECT_EQ(none.status, "success");
  EXPECT_EQ(none.message, "no steps");
  EXPECT_FALSE(none.error);

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string message;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {"no connection id", [&] { job_.ShellConnectionID.reset(); }, "missing shell connection id",
       "missing shell_connection_id"},
      {"connection id 0", [&] { job_.ShellConnectionID = 0; }, "missing shell connection id",
       "missing shell_connection_id"},
      {"connection row gone", [&] { *job_.ShellConnectionID += 1000; }, "failed to load shell connection",
       "record not found"},
  };
  for (const auto& c : cases) {
    Seed({{"s", "true"}});
    // Spoiling has to follow Seed, because Seed rebuilds job_ with a valid connection ID. Adding
    // 1000 points past the few rows this scratch store contains.
    c.spoil();
    RunOutcome o = Run();
    EXPECT_EQ(o.status, "error") << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
    ASSERT_TRUE(o.error) << c.name;
    EXPECT_TRUE(o.error->message().starts_with(c.error)) << c.name << ": " << o.error->message();
    EXPECT_TRUE(recorder_.started(run_id_).empty()) << c.name;
  }
}

// A stored secret that cannot be read fails the run before any step: an
// empty sudo or SSH password must never be tried in its place.
TEST_F(ShellLoopTest, AnUnreadableSecretFailsTheRun) {
  conn_.SudoPassword = Must(secret::Encrypt("s3cret"), "encrypt");
  // The order is the point: the password is encrypted under the first key, and replacing the key
  // afterwards leaves a stored value that cannot be decrypted. Encrypting after this line would
  // make the secret readable again.
  secret::Setup("another-master-key");
  Seed({{"s", "true"}});
  log::CaptureLog logs;
  RunOutcome o = Run();
  EXPECT_TRUE(logs.Contains("decrypt shell connection")) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(o.status, "error");
  EXPECT_EQ(o.message, "failed to decrypt shell connection");
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(o.error->message().starts_with("decrypt shell connection sudo_password: ")) << o.error->message();
  EXPECT_TRUE(recorder_.started(run_id_).empty());
  EXPECT_TRUE(StepRows().empty());
}

// Exit codes are judged the same on every path: by the expectation, or
// without one by the code itself.
class ShellLoopTargetTest : public ShellLoopTest, public ::testing::WithParamInterface<Target> {};

TEST_P(ShellLoopTargetTest, ExitCodesAreJudgedTheSameOnEveryPath) {
  UseTarget(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  // The expected code is given as the text "3", yet the report below carries the number 3 in
  // expect_expected. Another test in this suite gives the value as a number, so both forms have to
  // be accepted.
  const Json code3 = {{"kind", "exitCodeEquals"}, {"value", "3"}};
  const Json no_error = {{"kind", "noError"}};
  const Json has_hello = {{"kind", "contains"}, {"value", "hello"}};
  struct Case {
    StepSpec step;
    int exit_code;
    std::string status;
    std::string message;
  };
  // The last case writes to stderr and exits with 1, but "contains" looks at the output alone,
  // stderr included, so the step succeeds. The failing cases show the " (continuing)" suffix that
  // the continue rule adds to the message.
  const std::vector<Case> cases = {
      {{"exit 3 expected", "exit 3", code3}, 3, "success", "ok"},
      {{"exit 0 against 3", "true", code3}, 0, "warning", "Expected exit code 3, but got 0 (continuing)"},
      {{"exit 3 without expectation", "exit 3"}, 3, "warning", "exit 3 (continuing)"},
      {{"exit 0 without expectation", "true"}, 0, "success", "ok"},
      {{"noError on 2", "exit 2", no_error}, 2, "warning", "Expected exit code 0, but got 2 (continuing)"},
      {{"output decides, not the code", "echo hello >&2; exit 1", has_hello}, 1, "success", "ok"},
  };
  std::vector<StepSpec> steps;
  for (auto c : cases) {
    // Each copy gets the continue rule so that one run reaches all the cases; under the default
    // rule the second would end it. Steps that end in a warning leave the run itself a success.
    c.step.on_failure = "continue";
    steps.push_back(c.step);
  }
  Seed(steps);

  RunOutcome o = Run();
  EXPECT_EQ(o.status, "success");
  EXPECT_EQ(o.message, "ok");
  auto done = recorder_.finished(run_id_);
  auto rows = StepRows();
  ASSERT_EQ(done.size(), cases.size());
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].step.name);
    EXPECT_EQ(done[i].status, cases[i].status);
    EXPECT_EQ(done[i].message, cases[i].message);
    EXPECT_EQ(rows[i].ExitCode, cases[i].exit_code);
    EXPECT_EQ((*done[i].fields)["command_text"], *cases[i].step.command);
  }
  Json meta = *done[0].fields;
  EXPECT_EQ(meta["expect_kind"], "exitCodeEquals");
  EXPECT_EQ(meta["expect_expected"], 3);
  EXPECT_EQ(meta["expect_actual"], 3);
  EXPECT_FALSE(meta.contains("error_message"));
  // The fields keep the bare judgement, "exit 3", while the message of the same report reads "exit
  // 3 (continuing)". A step without an expectation has no expect_kind at all.
  EXPECT_EQ((*done[2].fields)["error_message"], "exit 3");
  EXPECT_FALSE(done[2].fields->contains("expect_kind"));

  // Under the "exit" rule the same failure ends the run, with no error
  // besides the judgement.
  Seed({{"fails", "exit 3"}, {"never", "true"}});
  RunOutcome ended = Run();
  EXPECT_EQ(ended.status, "error");
  EXPECT_EQ(ended.message, "exit 3");
  EXPECT_FALSE(ended.error);
}

// A shell path that substitutes to nothing starts the default shell on the
// server and over SSH; an agent is sent the empty path and chooses its own.
TEST_P(ShellLoopTargetTest, AShellPathThatSubstitutesToNothingMeansTheDefaultShell) {
  UseTarget(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  vars_ = {{"sh", Value("")}};
  Seed({{.name = "which shell", .command = "echo \"$0\"", .shell_path = "${sh}"}});

  RunOutcome o = Run();
  EXPECT_EQ(o.status, "success") << o.message;
  auto done = recorder_.finished(run_id_);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, "success") << done[0].message;
  EXPECT_FALSE(done[0].fields->contains("shell_path"));
  auto rows = StepRows();
  ASSERT_EQ(rows.size(), 1u);
  auto io = IoRow(rows[0]);
  ASSERT_TRUE(io);
  EXPECT_EQ(io->StdoutText, "/bin/sh\n");
  if (GetParam() == Target::kAgent) {
    auto sent = agent_->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["shellPath"], "");
  }
}

// The target's name becomes the last part of each test name, such as ".../ssh", so it must be
// unique among the targets and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Targets, ShellLoopTargetTest, ::testing::Values(Target::kLocal, Target::kSSH, Target::kAgent),
                         [](const auto& info) { return TargetName(info.param); });

TEST_F(ShellLoopTest, OnFailureRules) {
  struct Case {
    const char* name;
    std::optional<std::string> on_failure;
    bool ends_run;
  };
  // An absent or empty rule acts like "exit". The comparison is case-sensitive: "Exit" does not
  // match and the run goes on as with "continue".
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"empty", "", true},
      {"exit", "exit", true},
      {"continue", "continue", false},
      {"Exit is another word", "Exit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seed({{"first", "true"}, {"fails", "echo out; exit 4", std::nullopt, c.on_failure}, {"last", "echo last"}});
    RunOutcome o = Run();
    auto done = recorder_.finished(run_id_);
    auto rows = StepRows();
    // Three rows exist even when the run ends at the second step, because the rows for all steps
    // are created before the first one runs.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].ExitCode, 4);
    if (c.ends_run) {
      EXPECT_EQ(o.status, "error");
      EXPECT_EQ(o.message, "exit 4");
      EXPECT_EQ(recorder_.started(run_id_), (std::vector<int>{0, 1}));
      ASSERT_EQ(done.size(), 2u);
      EXPECT_EQ(done[1].status, "error");
      EXPECT_EQ(done[1].message, "exit 4");
      // The step that never began keeps its queued row and has no output.
      EXPECT_EQ(rows[2].Status, "queued");
      EXPECT_FALSE(IoRow(rows[2]));
      EXPECT_FALSE(rows[2].ExitCode);
    } else {
      EXPECT_EQ(o.status, "success");
      EXPECT_EQ(o.message, "ok");
      ASSERT_EQ(done.size(), 3u);
      EXPECT_EQ(done[1].status, "warning");
      EXPECT_EQ(done[1].message, "exit 4 (continuing)");
      EXPECT_EQ(done[2].status, "success");
      EXPECT_EQ(IoRow(rows[2])->StdoutText, "last\n");
    }
    ASSERT_GE(done.size(), 2u);
    EXPECT_EQ((*done[1].fields)["error_message"], "exit 4");
    EXPECT_EQ(IoRow(rows[1])->StdoutText, "out\n");
  }
}

// A run that does not complete is a failure of the runner: its error is the
// step's detail and the run's error, whatever the expectation says.
TEST_F(ShellLoopTest, RunnerFailuresBeatTheExpectation) {
  // This expectation would accept any result, so an error status in these cases can come only from
  // the runner's failure and not from the judgement.
  const Json anything = {{"kind", "none"}};
  struct Case {
    const char* name;
    StepSpec step;
    std::function<void()> setup;
    int exit_code;
    std::string detail;  // prefix
  };
  const Case cases[] = {
      {"shell that does not exist",
       {.name = "s", .command = "true", .expectation = anything, .shell_path = "/nonexistent/sh"}, [] {}, -1, ""},
      {"bad variable name", {.name = "s", .command = "true", .expectation = anything, .env = Json{{"A B", "1"}}},
       [] {}, -1, "invalid environment variable name \"A B\""},
      {"agent not connected", {"s", "true", anything}, [this] { conn_.AgentUUID = agentmux::NewUUID(); }, -1,
       "agent not connected"},
      {"agent error", {"s", "true", anything},
       [this] {
         UseAgent([](const agentmux::SentMessage&) {
           return agentmux::Reply{"shell.error", R"({"message":"no such shell"})"};
         });
       },
       -1, "no such shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the agent a previous case left on the connection, then lets the case install its own.
    // Both must precede Seed, which stores the connection.
    conn_.AgentUUID.reset();
    c.setup();
    Seed({c.step});
    RunOutcome o = Run();
    EXPECT_EQ(o.status, "error");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.message, o.error->message());
    EXPECT_TRUE(o.message.starts_with(c.detail)) << o.message;
    auto rows = StepRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ExitCode, c.exit_code);
    EXPECT_TRUE(IoRow(rows[0]));
    auto done = recorder_.finished(run_id_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, "error");
    EXPECT_EQ((*done[0].fields)["error_message"], o.message);
    // The kind of the expectation is still reported, although it had no part in the outcome.
    EXPECT_EQ((*done[0].fields)["expect_kind"], "none");
  }
}

TEST_F(ShellLoopTest, OutputRowsHoldTheCutOutput) {
  struct Case {
    const char* name;
    std::string command;
    std::int64_t max_bytes;
    std::string truncation;
    std::string out, err;
    bool out_cut, err_cut;
    std::int64_t out_total, err_total;
  };
  // The limit counts for each stream by itself. In the last case it is 3: stdout "ab" fits and
  // stays whole with a total of 2, while stderr "1234567" is cut to its end, "567", and keeps its
  // total of 7. A stream is marked as cut only when its total exceeds the limit, so 5 bytes under
  // a limit of 5 are not.
  const Case cases[] = {
      {"exactly the limit stays whole", "printf 12345", 5, "tail", "12345", "", false, false, 5, 0},
      {"one more: tail keeps the end", "printf 123456", 5, "tail", "23456", "", true, false, 6, 0},
      {"head keeps the beginning", "printf 123456; printf abc >&2", 5, "head", "12345", "abc", true, false, 6, 3},
      {"streams apart", "printf ab; printf 1234567 >&2", 3, "tail", "ab", "567", false, true, 2, 7},
  };
  std::vector<StepSpec> steps;
  for (const auto& c : cases) {
    steps.push_back({.name = c.name, .command = c.command, .max_bytes = c.max_bytes, .truncation = c.truncation});
  }
  // Output far beyond a pipe's buffer.
  steps.push_back({.name = "large", .command = "head -c 70000 /dev/zero", .max_bytes = 65536, .truncation = "head"});
  Seed(steps);
  RunOutcome o = Run();
  ASSERT_EQ(o.status, "success") << o.message;

  auto rows = StepRows();
  ASSERT_EQ(rows.size(), steps.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto io = IoRow(rows[i]);
    ASSERT_TRUE(io);
    EXPECT_EQ(io->StdoutText, c.out);
    EXPECT_EQ(io->StderrText, c.err);
    EXPECT_EQ(io->StdoutTruncated, c.out_cut);
    EXPECT_EQ(io->StderrTruncated, c.err_cut);
    // The byte counts describe what was kept; the totals below describe what the command wrote.
    EXPECT_EQ(io->StdoutBytes, static_cast<std::int64_t>(c.out.size()));
    EXPECT_EQ(io->StderrBytes, static_cast<std::int64_t>(c.err.size()));
    EXPECT_EQ(io->StdoutTotalBytes, c.out_total);
    EXPECT_EQ(io->StderrTotalBytes, c.err_total);
  }
  auto big = IoRow(rows.back());
  ASSERT_TRUE(big);
  // Of the 70000 bytes written, 4464 are dropped but still counted, so the stream has to be read
  // to its end after the limit is reached. Only sizes are compared here, since the content is all
  // NUL bytes.
  EXPECT_EQ(big->StdoutBytes, 65536);
  EXPECT_EQ(big->StdoutTotalBytes, 70000);
  EXPECT_TRUE(big->StdoutTruncated);
}

// Expectations read the output as cut: the last five bytes of a long line
// are enough for lastLineEquals in tail mode.
TEST_F(ShellLoopTest, ExpectationsReadTheCutOutput) {
  // With a limit of 5 in tail mode, "hello world" is stored as "world". That equals the end of the
  // first expected line, so it passes; the second ends in "there" and does not. The
  // expect_truncated field tells the reader that the comparison used shortened output.
  const Json world = {{"kind", "lastLineEquals"}, {"value", "hello world"}};
  const Json there = {{"kind", "lastLineEquals"}, {"value", "hello there"}};
  Seed({{.name = "matches", .command = "printf 'hello world'", .expectation = world, .max_bytes = 5},
        {.name = "differs", .command = "printf 'hello world'", .expectation = there, .max_bytes = 5}});
  RunOutcome o = Run();
  EXPECT_EQ(o.status, "error");
  auto done = recorder_.finished(run_id_);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].status, "success");
  EXPECT_EQ((*done[0].fields)["expect_truncated"], true);
  EXPECT_EQ(done[1].status, "error");
  EXPECT_TRUE(done[1].message.starts_with("Last line mismatch.")) << done[1].message;
}

// Variables reach the texts, the environment and later steps; captures
// apply also to a step that fails.
TEST_F(ShellLoopTest, VariablesEnvironmentAndCaptures) {
  vars_ = {{"dir", Value(dir_.Join("made/here"))}, {"greeting", Value("hi")}};
  // Group 1 is the part in parentheses, so the output "token=abc42" sets token to "abc42". The
  // emitting step exits with 1 and the variable is still available to the next step.
  const Json capture = {{"token", {{"source", "regex"}, {"pattern", "token=(\\w+)"}, {"group", 1}}}};
  Seed({{.name = "emit",
         .command = "echo token=abc42; exit 1",
         .on_failure = "continue",
         .capture = capture},
        {.name = "use",
         .command = "echo \"${greeting} ${token} $GREETING $NUM $ODD\"; pwd",
         .env = Json{{"GREETING", "${greeting}!"}, {"NUM", 5}, {"ODD", "it's"}},
         .shell_path = "/bin/${missing}sh",
         .working_dir = "${dir}"}});
  RunOutcome o = Run();
  EXPECT_EQ(o.status, "error");

  auto rows = StepRows();
  ASSERT_EQ(rows.size(), 2u);
  // Pre-created with the variables known at the start: no token yet.
  EXPECT_EQ(rows[1].CommandText, "echo \"hi ${token} $GREETING $NUM $ODD\"; pwd");
  EXPECT_EQ(rows[1].WorkingDir, dir_.Join("made/here"));
  EXPECT_EQ(rows[1].ShellPath, "/bin/${missing}sh");
  // The step did run and fail, but its row keeps the queued status: the recorder in this fixture
  // stores nothing, so outcomes are read from its reports.
  EXPECT_EQ(rows[1].Status, "queued");
  // An unknown variable stays as written, so that shell path does not exist.
  auto done = recorder_.finished(run_id_);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].status, "warning");
  EXPECT_EQ((*done[0].fields)["captured_vars"], (Json{{"token", "abc42"}}));
  EXPECT_EQ((*done[0].fields)["result_lines"], Json::array({Json{{"token", "abc42"}}}));
  EXPECT_EQ(vars_.at("token"), Value("abc42"));
  EXPECT_EQ(done[1].status, "error");
  // The report carries the text as substituted when the step began, now with the token, unlike the
  // row created at the start. Names without braces, such as $GREETING, are left for the shell to
  // expand.
  EXPECT_EQ((*done[1].fields)["command_text"], "echo \"hi abc42 $GREETING $NUM $ODD\"; pwd");
  EXPECT_EQ((*done[1].fields)["shell_path"], "/bin/${missing}sh");
  EXPECT_EQ((*done[1].fields)["working_dir"], dir_.Join("made/here"));

  // With a real shell the same step sees its environment (the number left
  // out) and runs in the directory it created.
  Seed({{.name = "use",
         .command = "echo \"${greeting} $GREETING [$NUM] $ODD\"; pwd",
         .env = Json{{"GREETING", "${greeting}!"}, {"NUM", 5}, {"ODD", "it's"}},
         .working_dir = "${dir}"}});
  ASSERT_EQ(Run().status, "success");
  auto io = IoRow(StepRows()[0]);
  ASSERT_TRUE(io);
  // The empty brackets show that NUM, a JSON number, did not reach the environment, while the
  // string entries did: GREETING with its variable filled in and ODD with its apostrophe intact.
  // The second line is the working directory, which did not exist before the run.
  EXPECT_EQ(io->StdoutText, "hi hi! [] it's\n" + dir_.Join("made/here") + "\n");
  EXPECT_FALSE(recorder_.finished(run_id_)[0].fields->contains("shell_path"));
}

TEST_F(ShellLoopTest, ScriptModeAndPrecreatedRowsAreKept) {
  // The run mode decides which text is executed. The second step has both, runs the script, and
  // still keeps its command text in the row.
  Seed({{.name = "script", .run_mode = "script", .script = "a=1\necho \"a=$a\"\n"},
        {.name = "the script wins", .command = "echo cmd", .run_mode = "script", .script = "echo script"}});
  // A row that already exists for the first step is not created again.
  db::models::JobRunStep existing;
  // The number is 1 although Seed gave the first step a step_order of 10, since rows are matched
  // by position in the run. The name "earlier" differs from the step's own name, so finding it
  // afterwards proves the row was reused, and the step's output is attached to it.
  existing.RunID = run_row_;
  existing.StepOrder = 1;
  existing.StepName = "earlier";
  existing.Status = "running";
  Must(store_.q().JobRunStep.Create(existing), "create step row");

  ASSERT_EQ(Run().status, "success");
  auto rows = StepRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].StepName, "earlier");
  EXPECT_EQ(IoRow(rows[0])->StdoutText, "a=1\n");
  EXPECT_EQ(rows[1].ScriptText, "echo script");
  EXPECT_EQ(rows[1].CommandText, "echo cmd");
  EXPECT_EQ(IoRow(rows[1])->StdoutText, "script\n");
}

TEST_F(ShellLoopTest, WithoutARunRowStepsStillRunAndAreReported) {
  Seed({{"a", "true"}, {"b", "exit 2", Json{{"kind", "exitCodeEquals"}, {"value", 2}}}}, false);
  RunOutcome o = Run();
  EXPECT_EQ(o.status, "success");
  EXPECT_EQ(recorder_.started(run_id_), (std::vector<int>{0, 1}));
  auto& q = store_.q();
  // Counts over the whole scratch store: with no run row to hang them on, no output rows may be
  // written.
  EXPECT_EQ(Must(q.JobRunShellIo.Count(), "count"), 0);
}

TEST_F(ShellLoopTest, AgentRequestsCarryTheConnection) {
  std::vector<agentmux::SentMessage> seen;
  UseAgent([&](const agentmux::SentMessage& m) {
    seen.push_back(m);
    return agentmux::Reply{"shell.run.ok", R"({"exitCode":0,"stdout":"ok","stderr":""})"};
  });
  // An SSH mode together with an agent does not make the server connect itself. The request still
  // goes to the agent and carries the SSH details for its own hop, with passwords already
  // decrypted. No port is set here, and the request is expected to name 22.
  conn_.Mode = "ssh";
  conn_.Host = "10.0.0.5";
  conn_.SSHUsername = "deploy";
  conn_.AuthMethod = "password";
  conn_.SSHPassword = Must(secret::Encrypt("pw"), "encrypt");
  conn_.Sudo = true;
  conn_.SudoPassword = Must(secret::Encrypt("sudo-pw"), "encrypt");
  Seed({{.name = "s", .command = "id", .timeout_seconds = 7}, {.name = "t", .command = "id", .shell_path = "/bin/bash"}});
  ASSERT_EQ(Run().status, "success");
  ASSERT_EQ(seen.size(), 2u);
  auto p = seen[0].payload;
  EXPECT_EQ(p["shellPath"], "");  // the agent chooses
  EXPECT_EQ(seen[1].payload["shellPath"], "/bin/bash");
  // The request carries the time left of the step's 7 seconds, not the configured value, so a
  // little may have elapsed by then. The bounds allow up to a second for that.
  EXPECT_GT(p["timeoutMs"].get<std::int64_t>(), 6000);
  EXPECT_LE(p["timeoutMs"].get<std::int64_t>(), 7000);
  EXPECT_EQ(p["env"], base::OrderedJson::object());
  EXPECT_EQ(p["sudo"], true);
  EXPECT_EQ(p["sudoPassword"], "sudo-pw");
  EXPECT_EQ(p["mode"], "ssh");
  EXPECT_EQ(p["host"], "10.0.0.5");
  EXPECT_EQ(p["port"], 22);
  EXPECT_EQ(p["sshPassword"], "pw");

  // Without ssh mode there is no hop.
  seen.clear();
  // Host, user and password remain set on the connection, so their absence from the request comes
  // from the mode alone.
  conn_.Mode = "localhost";
  Seed({{"s", "id"}});
  ASSERT_EQ(Run().status, "success");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].payload.contains("mode"));
  EXPECT_FALSE(seen[0].payload.contains("host"));
}

// The connection's run-as user applies to every step run on the server.
TEST_F(ShellLoopTest, RunAsUserAppliesLocally) {
  if (geteuid() != 0 || access("/usr/bin/sudo", X_OK) != 0) GTEST_SKIP() << "needs root and sudo";
  // The blanks around the name must be trimmed before the user is looked up. The first step also
  // prints V because sudo by default drops most of the caller's environment, so the step's own
  // variables have to be carried across the change of user.
  conn_.RunAsUser = " nobody ";
  Seed({{.name = "who", .command = "id -un; echo \"$V\"", .env = Json{{"V", "seen"}}},
        {.name = "script", .run_mode = "script", .script = "id -un"}});
  RunOutcome o = Run();
  ASSERT_EQ(o.status, "success") << o.message;
  auto rows = StepRows();
  EXPECT_EQ(IoRow(rows[0])->StdoutText, "nobody\nseen\n");
  EXPECT_EQ(IoRow(rows[1])->StdoutText, "nobody\n");
}

TEST_F(ShellLoopTest, ATimeLimitFailsTheStep) {
  // The background sleep inherits the output pipes and would hold them open for 100 seconds if
  // only the shell were stopped, so the step can end near its 1-second limit only if the runner
  // does not wait for that child.
  Seed({{.name = "slow", .command = "sleep 100 & sleep 100", .on_failure = "continue", .timeout_seconds = 1},
        {.name = "after", .command = "echo after"}});
  RunOutcome o = Run();
  EXPECT_EQ(o.status, "success");
  auto done = recorder_.finished(run_id_);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].status, "warning");
  EXPECT_EQ(done[0].message, "context deadline exceeded (continuing)");
  // A step stopped by its time limit is stored with exit code 124, the code the timeout utility
  // also uses, and not with the -1 of other runner failures.
  EXPECT_EQ(StepRows()[0].ExitCode, 124);
  EXPECT_EQ(done[1].status, "success");

  // The default limit applies to a step without its own.
  SetExecutorDefaults(300ms, 1, 100);
  Seed({{"slow", "sleep 100"}});
  RunOutcome limited = Run();
  EXPECT_EQ(limited.status, "error");
  EXPECT_EQ(limited.message, "context deadline exceeded");
}

// A user's cancel ends the running step and the run as canceled, also under
// a continuing rule; a cancel between steps reports the next one canceled.
TEST_F(ShellLoopTest, CancelEndsTheRunCanceled) {
  for (Target t : {Target::kLocal, Target::kAgent}) {
    SCOPED_TRACE(TargetName(t));
    // This agent never answers, so the step stays open until the cancel arrives, just as the long
    // sleep does on the local path.
    if (t == Target::kAgent) UseAgent([](const agentmux::SentMessage&) { return std::nullopt; });
    Seed({{.name = "long", .command = "sleep 100", .on_failure = "continue"}, {"never", "true"}});
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::jthread canceller;
    // The start report comes before the command is under way, so the cancel is delayed by 200 ms
    // to hit a running step. It needs its own thread because the hook runs on the reporting thread
    // and sleeping there would only hold the step back. The jthread outlives Run and is joined at
    // the end of the iteration.
    recorder_.hook = [&, cancel = cancel](const Report& r) {
      if (r.started && r.index == 0) {
        canceller = std::jthread([cancel] {
          std::this_thread::sleep_for(200ms);
          cancel();
        });
      }
    };
    RunOutcome o = Run(ctx);
    // The hook refers to locals of this iteration and must not outlive them.
    recorder_.hook = nullptr;
    EXPECT_EQ(o.status, "canceled");
    EXPECT_EQ(o.message, "canceled");
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->message(), "context canceled");
    EXPECT_EQ(recorder_.started(run_id_), (std::vector<int>{0}));
    auto done = recorder_.finished(run_id_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, "canceled");
    EXPECT_EQ(done[0].message, "canceled");
    auto rows = StepRows();
    EXPECT_TRUE(IoRow(rows[0]));
    EXPECT_EQ(rows[1].Status, "queued");
  }

  // Between steps: the next step only gets its canceled report.
  conn_.AgentUUID.reset();
  Seed({{"first", "true"}, {"second", "true"}});
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancels on the reporting thread as soon as the first step's finish arrives, so the context is
  // already canceled when the loop turns to the second step.
  recorder_.hook = [cancel = cancel](const Report& r) {
    if (!r.started && r.index == 0) cancel();
  };
  RunOutcome o = Run(ctx);
  recorder_.hook = nullptr;
  EXPECT_EQ(o.status, "canceled");
  EXPECT_EQ(recorder_.started(run_id_), (std::vector<int>{0}));
  auto done = recorder_.finished(run_id_);
  // The second step has a finish report without a start report, and no fields, because it never
  // ran. In the loop above the step after the canceled one got no report at all.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].status, "canceled");
  EXPECT_EQ(done[1].message, "canceled");
  EXPECT_FALSE(done[1].fields);
}

}  // namespace
}  // namespace orvalis::execution
