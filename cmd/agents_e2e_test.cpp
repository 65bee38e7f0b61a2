// Remote agents as an operator meets them, through the built executable: a
// test agent enrolled on the agent port and approved by the administrator,
// jobs and dry runs whose connections name it (their steps run on the agent
// with the server's own runners), a cancelled run and a dry run whose client
// went away, and the agent port's guard across a listener restart.

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "cmd/e2e_fixture.h"
#include "internal/agentmux/manager.h"
#include "internal/base/json.h"
#include "internal/db/auto_create.h"
#include "internal/db/gen.h"
#include "internal/db/sqlite.h"
#include "internal/sqlrunner/runner.h"
#include "internal/sshutil/known_hosts.h"
#include "internal/testagent/agent_key.h"
#include "internal/testagent/test_agent.h"
#include "internal/webtaskrun/testserver.h"
#include "ovrestapi/sqlite_job_rows.h"
#include "pkg/sqlutil/sqlutil.h"

namespace {

using orvalis::base::Json;
using orvalis::restframe::Fetch;
using orvalis::testagent::AgentKey;
using orvalis::testagent::ReceivedFrame;
using orvalis::testagent::TestAgent;

struct Enrolled {
  std::string uuid;
  std::string name;
  std::unique_ptr<AgentKey> key = std::make_unique<AgentKey>();
  std::unique_ptr<TestAgent> agent;
};

class AgentsEndToEnd : public Orvalis {
 protected:
  // Starts the server on a fresh data directory and signs the administrator in.
  void Start(std::vector<std::string> extra = {}) {
    data_ = dir_.Join("data");
    auto args = Run(data_);
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = StartServerWith(args);
    ASSERT_TRUE(server_);
    http_ = HttpPort();
    agent_port_n_ = static_cast<std::uint16_t>(std::stoi(agent_port_));
    admin_ = SignIn(*server_);
    ASSERT_TRUE(admin_);
    q_.emplace(orvalis::db::Use(orvalis::db::Pool::Open(data_ + "/orvalis.db")));
  }
  void Stop() {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(), 0);
  }

  // Registers on the agent port, is approved by the administrator and
  // connects with a token of its own key.
  Enrolled EnrolAndConnect(const std::string& name) {
    Enrolled e;
    e.name = name;
    const std::string body = Json{{"name", name}, {"uuid", orvalis::agentmux::NewUUID()},
                                  {"publicKey", e.key->PublicKeyBase64()}, {"version", "1.0.0"},
                                  {"metadata", {{"os", "linux"}}}}.dump();
    e.uuid = Json::parse(body)["uuid"];
    auto registered = Fetch(agent_port_n_, true, {.method = "POST", .target = "/agent/register", .body = body});
    EXPECT_TRUE(registered && registered->status == 200) << (registered ? registered->body : "no answer");
    if (!registered || registered->status != 200) return e;
    const std::string id = Json::parse(registered->body)["requestId"];
    EXPECT_EQ(admin_->Call("POST", "/agents/requests/" + id + "/approve").status, 204);
    auto agent = TestAgent::Connect({.port = agent_port_n_, .token = Token(e)});
    EXPECT_TRUE(agent) << agent.error().message();
    if (agent) e.agent = std::move(*agent);
    return e;
  }
  std::string Token(const Enrolled& e) {
    auto claims = AgentKey::Claims(e.uuid, e.name);
    claims["version"] = "1.0.0";
    claims["os"] = "linux";
    return e.key->Sign(claims);
  }

  // Starts the job now and waits until its run has finished; the run's detail.
  Json RunToEnd(std::int64_t job) {
    auto queued = admin_->CallJson("POST", "/jobs/" + std::to_string(job) + "/runNow");
    EXPECT_EQ(queued["status"], "queued") << queued.dump();
    return WaitFinished(queued.value("runId", ""));
  }
  Json WaitFinished(const std::string& run) {
    for (int i = 0; i < 1500; ++i) {
      auto progress = admin_->CallJson("GET", "/runs/" + run + "/progress");
      const std::string status = progress["snapshot"].value("status", "");
      if (status != "queued" && status != "running") break;
      std::this_thread::sleep_for(20ms);
    }
    return admin_->CallJson("GET", "/runs/" + run);
  }

  std::int64_t CreateJob(const std::string& kind, std::int64_t action, const std::string& connection_key,
                         std::int64_t connection) {
    Json body{{"name", kind + " job " + std::to_string(++jobs_)},
              {"action_id", action},
              {"target_kind", kind},
              {connection_key, connection},
              {"schedule", {{"kind", "manual"}}}};
    auto created = admin_->CallJson("POST", "/jobs", body.dump());
    return created.value("id", std::int64_t{0});
  }

  // Starts a job whose one statement never ends, on an SQLite file through
  // `agent`; the run id and the statement's request once the agent got it.
  std::pair<std::string, std::optional<ReceivedFrame>> StartEndlessRun(const Enrolled& agent, const std::string& name);

  // The administrator's event stream.
  std::unique_ptr<orvalis::restframe::TestClient> Events() {
    auto stream = orvalis::restframe::TestClient::Connect(http_, false);
    EXPECT_TRUE(stream);
    if (!stream) return nullptr;
    auto opened = (*stream)->OpenStream({.method = "GET", .target = "/sse", .headers = {{"Cookie", admin_->cookie()}}});
    EXPECT_TRUE(opened && opened->status == 200);
    return std::move(*stream);
  }
  // The data of the next event `name` on `stream`, or null.
  static Json NextEvent(orvalis::restframe::TestClient& stream, const std::string& name) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      auto chunk = stream.ReadChunk(100ms);
      if (chunk) text += *chunk;
      for (std::size_t at = text.find("event: " + name); at != std::string::npos;
           at = text.find("event: " + name, at + 1)) {
        auto data = text.find("data: ", at);
        auto end = data == std::string::npos ? data : text.find('\n', data);
        if (end != std::string::npos) return Json::parse(text.substr(data + 6, end - data - 6), nullptr, false);
      }
    }
    return nullptr;
  }
  std::int64_t ActivityCount(const std::string& action) {
    auto n = q_->UserActivity.Where(q_->UserActivity.Action.Eq(action)).Count();
    return n ? *n : -1;
  }
  orvalis::db::models::Agent AgentRow(const std::string& uuid) {
    return q_->Agent.Where(q_->Agent.UUID.Eq(uuid)).First().value_or(orvalis::db::models::Agent{});
  }
  // An agent-port request signed as the agent.
  orvalis::restframe::ClientResponse AsAgent(const std::string& target, const std::string& token,
                                             const std::string& body) {
    auto res = Fetch(agent_port_n_, true, {.method = "POST", .target = target,
                                           .headers = {{"Authorization", "Bearer " + token}}, .body = body});
    EXPECT_TRUE(res) << target;
    return res ? *res : orvalis::restframe::ClientResponse{};
  }

  std::string data_;
  std::unique_ptr<Child> server_;
  std::uint16_t http_ = 0;
  std::uint16_t agent_port_n_ = 0;
  std::optional<Session> admin_;  // the first administrator, signed in
  std::optional<orvalis::db::Query> q_;
  int jobs_ = 0;
};

// The road of an agent as an operator meets it: the registration on the
// agent port, its event on the administrator's stream, the approval, the
// status poll, the WebSocket with a token of the agent's own key, and the
// activity rows of its connect and its drop.
TEST_F(AgentsEndToEnd, AgentEnrolsConnectsAndDrops) {
  using orvalis::restframe::Fetch;
  using orvalis::base::Json;
  std::string data = dir_.Join("data");
  auto server = StartServer(data);
  ASSERT_TRUE(server);
  const auto http = HttpPort();
  const auto https = static_cast<std::uint16_t>(std::stoi(https_port_));
  const auto agent_port = static_cast<std::uint16_t>(std::stoi(agent_port_));
  const auto admin = SignIn(*server);
  ASSERT_TRUE(admin);
  const std::string& session = admin->cookie();

  auto stream = orvalis::restframe::TestClient::Connect(http, false);
  ASSERT_TRUE(stream);
  auto opened = (*stream)->OpenStream({.method = "GET", .target = "/sse", .headers = {{"Cookie", session}}});
  ASSERT_TRUE(opened && opened->status == 200) << (opened ? opened->body : opened.error().message());

  orvalis::testagent::AgentKey key;
  const std::string uuid = "6f1c2a9e-0d3b-4c55-9a57-3c1e2b7d9f10";
  const std::string body = Json{{"name", "build-01"}, {"uuid", uuid}, {"publicKey", key.PublicKeyBase64()},
                                {"version", "1.0.0"}, {"metadata", {{"os", "linux"}}}}.dump();
  auto refused = Fetch(https, true, {.method = "POST", .target = "/agent/register", .body = body});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto registered = Fetch(agent_port, true, {.method = "POST", .target = "/agent/register", .body = body});
  ASSERT_TRUE(registered && registered->status == 200) << (registered ? registered->body : "no answer");
  const std::string id = Json::parse(registered->body)["requestId"];

  bool announced = false;
  for (int i = 0; i < 50 && !announced; ++i) {
    auto chunk = (*stream)->ReadChunk(200ms);
    announced = chunk && chunk->find("agent_registration") != std::string::npos && chunk->find(id) != std::string::npos;
  }
  EXPECT_TRUE(announced) << "no agent_registration event on the administrator's stream";

  auto poll = [&] {
    auto res = Fetch(agent_port, true, {.target = "/agent/register/status/" + id});
    return res && res->status == 200 ? Json::parse(res->body).value("status", "") : std::string("no answer");
  };
  EXPECT_EQ(poll(), "pending");
  auto approved = Fetch(http, false, {.method = "POST", .target = "/agents/requests/" + id + "/approve",
                                      .headers = {{"Cookie", session}}});
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 204) << approved->body;
  EXPECT_EQ(poll(), "approved");

  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string token =
      key.Sign({{"uuid", uuid}, {"name", "build-01"}, {"version", "1.0.0"}, {"exp", (now + 60s).count()}});
  auto wrong_port = orvalis::testagent::TestAgent::Connect({.port = https, .token = token});
  ASSERT_FALSE(wrong_port);
  EXPECT_EQ(wrong_port.error().message(), "handshake: status 404");
  auto agent = orvalis::testagent::TestAgent::Connect({.port = agent_port, .token = token});
  ASSERT_TRUE(agent) << agent.error().message();

  auto q = orvalis::db::Use(orvalis::db::Pool::Open(data + "/orvalis.db"));
  auto activity = [&](const std::string& action) {
    for (int i = 0; i < 300; ++i) {
      auto n = q.UserActivity.Where(q.UserActivity.Action.Eq(action)).Count();
      if (n && *n > 0) return *n;
      std::this_thread::sleep_for(20ms);
    }
    return std::int64_t{0};
  };
  EXPECT_EQ(activity("Agent connected"), 1);
  auto row = q.Agent.Where(q.Agent.UUID.Eq(uuid)).First();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "active");
  EXPECT_EQ(row->LastSeenIP, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(row->Version, std::optional<std::string>("1.0.0"));

  (*agent)->CloseAbruptly();
  EXPECT_EQ(activity("Agent disconnected"), 1);
  EXPECT_EQ(activity("Approved agent"), 1);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// What a step row says, without its keys and times: the same for a run on
// the server and a run through the agent.
Json Outcome(const Json& steps) {
  Json out = Json::array();
  for (const auto& s : steps) {
    Json o = s;
    for (const char* key : {"id", "startedAt", "finishedAt", "latencyMs", "responseHeaders"}) o.erase(key);
    out.push_back(std::move(o));
  }
  return out;
}

std::int64_t SqlAction(orvalis::db::Query& q, const std::string& dialect, const std::vector<std::string>& steps) {
  orvalis::db::models::Action action;
  action.Name = dialect + " action " + std::to_string(orvalis::testutil::FreePort());
  action.Dialect = dialect;
  action.ActionType = "database";
  action.Enabled = true;
  EXPECT_TRUE(q.Action.Create(action));
  int order = 1;
  for (const auto& sql : steps) {
    orvalis::db::models::ActionStep step;
    step.ActionID = *action.ID;
    step.StepOrder = order;
    step.Name = "step " + std::to_string(order++);
    step.SqlText = sql;
    step.OnFailure = "exit";
    EXPECT_TRUE(q.ActionStep.Create(step));
  }
  return *action.ID;
}

std::pair<std::string, std::optional<ReceivedFrame>> AgentsEndToEnd::StartEndlessRun(const Enrolled& agent,
                                                                                   const std::string& name) {
  const std::string file = dir_.Join(name + ".db");
  std::ofstream(file).flush();
  const std::int64_t action = SqlAction(
      *q_, "sqlite", {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"});
  auto created = admin_->CallJson(
      "POST", "/connections",
      Json{{"name", name}, {"driver", "SQLite"}, {"dsn", file}, {"agentUuid", agent.uuid}, {"autoCheckEnabled", false}}
          .dump());
  EXPECT_TRUE(created.contains("id")) << created.dump();
  auto queued = admin_->CallJson(
      "POST",
      "/jobs/" + std::to_string(CreateJob("database", action, "connection_id", created.value("id", 0))) + "/runNow");
  auto statement = agent.agent->WaitFor(
      [](const ReceivedFrame& f) { return f.type == "sql.session.query" || f.type == "sql.session.exec"; }, 20s);
  return {queued.value("runId", ""), statement};
}

// SQL jobs on SQLite and PostgreSQL: the same job on a connection of the
// server and on one that names the agent writes the same step rows, and
// the agent sees one session begun and ended around the statements.
TEST_F(AgentsEndToEnd, SqlJobsRunOnTheAgent) {
  const char* pg = std::getenv("ORVALIS_TEST_PG_DSN");
  if ((pg == nullptr || *pg == '\0') && orvalis::testutil::ServicesRequired()) FAIL() << "ORVALIS_TEST_PG_DSN is not set";
  Start();
  auto agent = EnrolAndConnect("sql-agent");
  ASSERT_TRUE(agent.agent);

  struct Case {
    std::string name, driver, dialect;
    std::function<std::string(const std::string&)> dsn;  // by connection name
    std::vector<std::string> steps;
  };
  std::vector<Case> cases = {
      {"sqlite", "SQLite", "sqlite", [&](const std::string& n) { return dir_.Join(n + ".db"); },
       {"CREATE TABLE t (x INTEGER)", "INSERT INTO t VALUES (1), (2)", "SELECT x FROM t"}},
  };
  if (pg != nullptr && *pg != '\0') {
    cases.push_back({"postgres", "postgres", "postgres", [&](const std::string&) { return std::string(pg); },
                     {"CREATE TEMP TABLE t (x INTEGER)", "INSERT INTO t VALUES (1), (2)", "SELECT x FROM t"}});
  }
  struct Seen {
    std::size_t begun = 0, ended = 0, statements = 0;
  } seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t action = SqlAction(*q_, c.dialect, c.steps);
    Json outcomes[2];
    for (int via_agent = 0; via_agent < 2; ++via_agent) {
      const std::string name = c.name + (via_agent ? "-agent" : "-local");
      if (c.driver == "SQLite") std::ofstream(c.dsn(name)).flush();
      Json conn{{"name", name}, {"driver", c.driver}, {"dsn", c.dsn(name)}, {"autoCheckEnabled", false}};
      if (via_agent) conn["agentUuid"] = agent.uuid;
      auto created = admin_->CallJson("POST", "/connections", conn.dump());
      ASSERT_TRUE(created.contains("id")) << created.dump();
      auto detail = RunToEnd(CreateJob("database", action, "connection_id", created["id"]));
      ASSERT_EQ(detail["run"]["status"], "success") << detail.dump();
      ASSERT_EQ(detail["steps"].size(), 3u);
      EXPECT_EQ(detail["steps"][2]["rowsCount"], 2);
      outcomes[via_agent] = Outcome(detail["steps"]);
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    auto begun = agent.agent->Requests("sql.session.begin");
    ASSERT_EQ(begun.size(), seen.begun + 1);
    EXPECT_EQ(begun.back().payload["dsn"], c.dsn(c.name + "-agent"));
    EXPECT_EQ(agent.agent->Requests("sql.session.end").size(), seen.ended + 1);
    const std::size_t statements =
        agent.agent->Requests("sql.session.exec").size() + agent.agent->Requests("sql.session.query").size();
    EXPECT_EQ(statements, seen.statements + 3);
    seen = {begun.size(), agent.agent->Requests("sql.session.end").size(), statements};
  }
  Stop();
}

std::int64_t ShellAction(orvalis::db::Query& q, const std::string& command) {
  orvalis::db::models::Action action;
  action.Name = "shell action " + std::to_string(orvalis::testutil::FreePort());
  action.Dialect = "generic";
  action.ActionType = "shell";
  action.Enabled = true;
  EXPECT_TRUE(q.Action.Create(action));
  orvalis::db::models::ShellActionStep step;
  step.ActionID = *action.ID;
  step.StepOrder = 1;
  step.Name = "say";
  step.RunMode = "command";
  step.Command = command;
  step.ShellPath = "/bin/sh";
  step.OutputCaptureMaxBytes = 65536;
  step.OutputTruncation = "tail";
  step.OnFailure = "exit";
  EXPECT_TRUE(q.ShellActionStep.Create(step));
  return *action.ID;
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Shell jobs in local and in SSH mode: the agent runs the command itself or
// makes the SSH hop with the keys the server sends it; the step rows are
// those of the same job run by the server.
TEST_F(AgentsEndToEnd, ShellJobsRunOnTheAgent) {
  const char* host = std::getenv("ORVALIS_TEST_SSH_HOST");
  if ((host == nullptr || *host == '\0') && orvalis::testutil::ServicesRequired()) {
    FAIL() << "ORVALIS_TEST_SSH_HOST is not set";
  }
  // The agent checks host keys against a file of its own, as the server does.
  orvalis::sshutil::SetKnownHostsFile(dir_.Join("agent_known_hosts"));
  Start();
  auto agent = EnrolAndConnect("shell-agent");
  ASSERT_TRUE(agent.agent);
  const std::int64_t action = ShellAction(*q_, "echo \"out $((6 * 7))\"; echo err >&2; exit 3");

  std::vector<std::pair<std::string, Json>> cases = {{"local", Json{{"mode", "localhost"}}}};
  std::string key;
  if (host != nullptr && *host != '\0') {
    key = FileText(std::getenv("ORVALIS_TEST_SSH_KEY_FILE"));
    cases.push_back({"ssh", Json{{"mode", "ssh"},
                                 {"host", host},
                                 {"port", std::stoi(std::getenv("ORVALIS_TEST_SSH_PORT"))},
                                 {"ssh_username", std::getenv("ORVALIS_TEST_SSH_USER")},
                                 {"auth_method", "key"},
                                 {"ssh_private_key", key}}});
  }
  for (const auto& [name, settings] : cases) {
    SCOPED_TRACE(name);
    Json outcomes[2];
    for (int via_agent = 0; via_agent < 2; ++via_agent) {
      Json conn = settings;
      conn["name"] = name + (via_agent ? "-agent" : "-local");
      conn["auto_check_interval_seconds"] = 0;
      if (via_agent) conn["agent_uuid"] = agent.uuid;
      auto created = admin_->CallJson("POST", "/shell/connections", conn.dump());
      ASSERT_TRUE(created.contains("id")) << created.dump();
      auto detail = RunToEnd(CreateJob("shell", action, "shell_connection_id", created["id"]));
      ASSERT_EQ(detail["steps"].size(), 1u) << detail.dump();
      EXPECT_EQ(detail["steps"][0]["exitCode"], 3) << detail.dump();
      EXPECT_EQ(detail["steps"][0]["stdoutText"], "out 42\n");
      EXPECT_EQ(detail["steps"][0]["stderrText"], "err\n");
      outcomes[via_agent] = Outcome(detail["steps"]);
      outcomes[via_agent][0].erase("errorMessage");  // "exit status 3" here, the agent's report there
    }
    EXPECT_EQ(outcomes[0], outcomes[1]);
    auto sent = agent.agent->Requests("shell.run");
    ASSERT_FALSE(sent.empty());
    if (name == "ssh") {
      EXPECT_EQ(sent.back().payload["mode"], "ssh");
      EXPECT_EQ(sent.back().payload["sshPrivateKey"], key);
      EXPECT_EQ(sent.back().payload["sshUsername"], std::getenv("ORVALIS_TEST_SSH_USER"));
    } else {
      EXPECT_FALSE(sent.back().payload.contains("mode"));
    }
  }
  Stop();
}

// A web-task job against a loopback HTTP server: the agent gets the body in
// Base64 and sends the request itself.
TEST_F(AgentsEndToEnd, WebTaskJobRunsOnTheAgent) {
  orvalis::webtaskrun::TestServer peer;
  Start();
  auto agent = EnrolAndConnect("web-agent");
  ASSERT_TRUE(agent.agent);
  orvalis::db::models::Action action;
  action.Name = "post";
  action.Dialect = "generic";
  action.ActionType = "webtask";
  action.Enabled = true;
  ASSERT_TRUE(q_->Action.Create(action));
  orvalis::db::models::WebtaskActionStep step;
  step.ActionID = *action.ID;
  step.StepOrder = 1;
  step.Name = "echo";
  step.Method = "POST";
  step.URL = "/echo";
  step.Body = "hello agent";
  step.OnFailure = "exit";
  ASSERT_TRUE(q_->WebtaskActionStep.Create(step));

  Json outcomes[2];
  for (int via_agent = 0; via_agent < 2; ++via_agent) {
    Json conn{{"name", via_agent ? "peer-agent" : "peer-local"}, {"authType", "none"}, {"baseUrl", peer.URL()}};
    if (via_agent) conn["agentUuid"] = agent.uuid;
    auto created = admin_->CallJson("POST", "/connections/webtask", conn.dump());
    ASSERT_TRUE(created.contains("id")) << created.dump();
    auto detail = RunToEnd(CreateJob("webtask", *action.ID, "webtask_connection_id", created["id"]));
    ASSERT_EQ(detail["run"]["status"], "success") << detail.dump();
    ASSERT_EQ(detail["steps"].size(), 1u);
    EXPECT_EQ(detail["steps"][0]["responseStatus"], 200);
    outcomes[via_agent] = Outcome(detail["steps"]);
  }
  EXPECT_EQ(outcomes[0], outcomes[1]);
  auto sent = agent.agent->Requests("webtask.run");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["body"], "aGVsbG8gYWdlbnQ=");
  EXPECT_EQ(sent[0].payload["url"], peer.URL("/echo"));
  EXPECT_EQ(peer.RequestCount("/echo"), 2u);
  Stop();
}

// Cancelling a run whose statement runs on the agent: the agent is told to
// cancel that very request, and the run ends cancelled.
TEST_F(AgentsEndToEnd, CancelledRunCancelsTheAgentsRequest) {
  Start();
  auto agent = EnrolAndConnect("slow-agent");
  ASSERT_TRUE(agent.agent);
  auto [run, statement] = StartEndlessRun(agent, "slow");
  ASSERT_TRUE(statement);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(admin_->Call("POST", "/runs/" + run + "/cancel").status, 200);
  auto cancel = agent.agent->WaitForType("sql.cancel", 10s);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->id, statement->id);
  auto detail = WaitFinished(run);
  EXPECT_EQ(detail["run"]["status"], "canceled") << detail.dump();
  // The session on the agent still ends.
  EXPECT_TRUE(agent.agent->WaitForType("sql.session.end", 10s));
  Stop();
}

// The dry runs of the three kinds of action on connections that name the
// agent: the SQL steps in one session begun and ended once on the agent,
// each shell and web-task step one request (for an "ssh" connection with
// the SSH hop, which the agent makes itself); the answer is the same as for
// the same dry run on the server.
TEST_F(AgentsEndToEnd, DryRunsRunOnTheAgent) {
  const char* ssh_host = std::getenv("ORVALIS_TEST_SSH_HOST");
  if ((ssh_host == nullptr || *ssh_host == '\0') && orvalis::testutil::ServicesRequired()) {
    FAIL() << "ORVALIS_TEST_SSH_HOST is not set";
  }
  orvalis::sshutil::SetKnownHostsFile(dir_.Join("agent_known_hosts"));
  orvalis::webtaskrun::TestServer peer;
  Start();
  auto agent = EnrolAndConnect("dry-agent");
  ASSERT_TRUE(agent.agent);
  struct Case {
    std::string kind, create_path, connection_key, dry_run_path;
    Json connection, steps;
    std::string request_type;
    Json sent{};      // keys the agent's request carries, with their values
    Json answered{};  // keys of the first step's result, on both paths
  };
  const std::string db_file = dir_.Join("dry.db");
  std::ofstream(db_file).flush();
  std::vector<Case> cases = {
      {"sql", "/connections", "connectionId", "/actions/test",
       Json{{"driver", "SQLite"}, {"dsn", db_file}, {"autoCheckEnabled", false}},
       Json::array({{{"order", 1}, {"name", "make"}, {"sqlText", "CREATE TEMP TABLE d (x INTEGER)"}},
                    {{"order", 2}, {"name", "fill"}, {"sqlText", "INSERT INTO d VALUES (1), (2), (3)"}},
                    {{"order", 3}, {"name", "read"}, {"sqlText", "SELECT x FROM d"}}}),
       "sql.session."},
      {"shell", "/shell/connections", "shellConnectionId", "/shell/actions/test",
       Json{{"mode", "localhost"}, {"auto_check_interval_seconds", 0}},
       Json::array({{{"order", 1}, {"name", "say"}, {"runMode", "command"}, {"command", "echo dry"},
                     {"shellPath", "/bin/sh"}}}),
       "shell.run"},
      {"webtask", "/connections/webtask", "connectionId", "/actions/webtask/test",
       Json{{"authType", "none"}, {"baseUrl", peer.URL()}},
       Json::array({{{"stepOrder", 1}, {"name", "get"}, {"method", "GET"}, {"url", "/json"}}}), "webtask.run"},
  };
  if (ssh_host != nullptr && *ssh_host != '\0') {
    const std::string user = std::getenv("ORVALIS_TEST_SSH_USER");
    const Json hop{{"mode", "ssh"},
                   {"host", ssh_host},
                   {"port", std::stoi(std::getenv("ORVALIS_TEST_SSH_PORT"))},
                   {"sshUsername", user},
                   {"authMethod", "key"},
                   {"sshPrivateKey", FileText(std::getenv("ORVALIS_TEST_SSH_KEY_FILE"))}};
    // The SSH test account is one of its own: its name shows where the step ran.
    cases.push_back({"shell", "/shell/connections", "shellConnectionId", "/shell/actions/test",
                     Json{{"mode", "ssh"}, {"host", hop["host"]}, {"port", hop["port"]}, {"ssh_username", user},
                          {"auth_method", "key"}, {"ssh_private_key", hop["sshPrivateKey"]},
                          {"auto_check_interval_seconds", 0}},
                     Json::array({{{"order", 1}, {"name", "hop"}, {"runMode", "command"},
                                   {"command", "echo \"over ssh as $(id -un)\""},
                                   {"shellPath", "/bin/sh"}, {"outputCaptureMaxBytes", 4096}}}),
                     "shell.run", hop, Json{{"status", "success"}, {"stdout", "over ssh as " + user + "\n"}}});
  }
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = c.kind + "-" + std::to_string(++n);
    SCOPED_TRACE(label);
    Json answers[2];
    for (int via_agent = 0; via_agent < 2; ++via_agent) {
      Json conn = c.connection;
      conn["name"] = label + (via_agent ? "-dry-agent" : "-dry-local");
      if (via_agent) conn[c.kind == "shell" ? "agent_uuid" : "agentUuid"] = agent.uuid;
      auto created = admin_->CallJson("POST", c.create_path, conn.dump());
      ASSERT_TRUE(created.contains("id")) << created.dump();
      const std::size_t before = agent.agent->Frames().size();
      answers[via_agent] = admin_->CallJson(
          "POST", c.dry_run_path,
          Json{{c.connection_key, created["id"]}, {"steps", c.steps}, {"variables", Json::object()}}.dump());
      std::vector<std::string> types;
      auto frames = agent.agent->Frames();
      for (std::size_t i = before; i < frames.size(); ++i) {
        if (frames[i].kind == ReceivedFrame::kText) types.push_back(frames[i].type);
      }
      if (!via_agent) {
        EXPECT_TRUE(types.empty());
      } else if (c.kind == "sql") {
        ASSERT_EQ(types.size(), 5u) << Json(types).dump();
        EXPECT_EQ(types.front(), "sql.session.begin");
        EXPECT_EQ(types.back(), "sql.session.end");
        for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_NE(types[i].find("sql.session."), std::string::npos);
      } else {
        EXPECT_EQ(types, std::vector<std::string>{c.request_type});
        auto sent = agent.agent->Requests(c.request_type);
        ASSERT_FALSE(sent.empty());
        for (const auto& [key, value] : c.sent.items()) EXPECT_EQ(sent.back().payload.value(key, Json()), value) << key;
      }
      ASSERT_FALSE(answers[via_agent].empty()) << answers[via_agent].dump();
      for (const auto& [key, value] : c.answered.items()) EXPECT_EQ(answers[via_agent][0][key], value) << key;
    }
    auto comparable = [](Json answer) {
      for (auto& step : answer) {
        for (const char* key : {"durationMs", "latencyMs", "startedAt", "finishedAt", "responseHeaders"}) step.erase(key);
      }
      return answer;
    };
    EXPECT_EQ(comparable(answers[0]), comparable(answers[1]));
  }
  Stop();
}

// The statements of other sessions still running on PostgreSQL whose text
// holds `marker`; -1 when they cannot be counted.
std::int64_t PgRunning(const std::string& dsn, const std::string& marker) {
  orvalis::sqlrunner::LocalRunner runner;
  auto [ctx, cancel] = orvalis::base::WithTimeout(orvalis::base::Context::Background(), 10s);
  auto r = runner.Query(ctx, "postgres", dsn,
                        "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1 "
                        "AND pid <> pg_backend_pid()",
                        orvalis::sqlrunner::Args{orvalis::sqlutil::Value("%" + marker + "%")}, 1);
  cancel();
  if (r.error || r.rows_sample.empty()) return -1;
  const auto* n = r.rows_sample[0].begin()->second.get_if<std::int64_t>();
  return n != nullptr ? *n : -1;
}

// Whether `done` holds within `limit`, asked every 50 ms.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A client that goes away while a dry-run step runs on the agent: the agent
// is told to cancel that very request ("sql.cancel" with its id, for a
// shell step as for a statement) long before the step's own limit, the
// step stops on the agent's side, the request ends on the server (the SQL
// session on the agent is still ended) and the next dry run on the same
// connection answers as usual.
TEST_F(AgentsEndToEnd, ClientGoneDuringADryRunCancelsTheAgentsRequest) {
  const char* pg = std::getenv("ORVALIS_TEST_PG_DSN");
  if ((pg == nullptr || *pg == '\0') && orvalis::testutil::ServicesRequired()) FAIL() << "ORVALIS_TEST_PG_DSN is not set";
  // Not a first start, so the debug level holds: every request is logged
  // when its handler has returned.
  std::filesystem::create_directories(dir_.Join("data"));
  ASSERT_TRUE(orvalis::db::EnsureSQLiteFile(dir_.Join("data/orvalis.db")).has_value());
  Start({"--logging.level", "debug"});
  auto agent = EnrolAndConnect("gone-agent");
  ASSERT_TRUE(agent.agent);

  struct Case {
    std::string name, create_path, connection_key, dry_run_path;
    Json connection;
    std::string slow;  // the step's statement or command, as the agent's request carries it
    Json slow_step, quick_step;
    std::string request_type;
    // How much of the slow step runs on the agent's side; none where that cannot be seen.
    std::function<std::int64_t()> running;
  };
  const std::string marker = std::to_string(getpid());
  auto sql_case = [&](const std::string& name, Json connection, const std::string& slow) {
    connection["autoCheckEnabled"] = false;
    return Case{name, "/connections", "connectionId", "/actions/test", std::move(connection), slow,
                Json{{"name", "slow"}, {"timeoutSeconds", 120}, {"sqlText", slow}},
                Json{{"name", "quick"}, {"sqlText", "SELECT 1 AS one"}}, "sql.session.query", nullptr};
  };
  const std::string db_file = dir_.Join("gone.db");
  std::ofstream(db_file).flush();
  std::vector<Case> cases = {
      sql_case("sqlite", Json{{"driver", "SQLite"}, {"dsn", db_file}},
               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS endless_" + marker +
                   " FROM c"),
  };
  if (pg != nullptr && *pg != '\0') {
    const std::string slow = "SELECT pg_sleep(100) AS agent_gone_" + marker;
    cases.push_back(sql_case("postgres", Json{{"driver", "postgres"}, {"dsn", pg}}, slow));
    cases.back().running = [dsn = std::string(pg), m = "agent_gone_" + marker] { return PgRunning(dsn, m); };
  }
  const std::string sleep = "sleep 100." + marker;
  cases.push_back({"shell", "/shell/connections", "shellConnectionId", "/shell/actions/test",
                   Json{{"mode", "localhost"}, {"auto_check_interval_seconds", 0}}, sleep,
                   Json{{"order", 1}, {"name", "slow"}, {"runMode", "command"}, {"command", sleep},
                        {"shellPath", "/bin/sh"}, {"timeoutSeconds", 120}},
                   Json{{"order", 1}, {"name", "quick"}, {"runMode", "command"}, {"command", "true"},
                        {"shellPath", "/bin/sh"}},
                   "shell.run", [sleep] { return static_cast<std::int64_t>(orvalis::testutil::ProcessesWith(sleep)); }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json conn = c.connection;
    conn["name"] = c.name + "-gone";
    conn[c.name == "shell" ? "agent_uuid" : "agentUuid"] = agent.uuid;
    auto created = admin_->CallJson("POST", c.create_path, conn.dump());
    ASSERT_TRUE(created.contains("id")) << created.dump();
    auto body = [&](const Json& step) {
      return Json{{c.connection_key, created["id"]}, {"steps", Json::array({step})}}.dump();
    };

    auto client = orvalis::restframe::TestClient::Connect(http_, false);
    ASSERT_TRUE(client);
    const std::string slow_body = body(c.slow_step);
    ASSERT_TRUE(
        (*client)->SendRaw("POST " + c.dry_run_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + admin_->cookie() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(slow_body.size()) +
                           "\r\n\r\n" + slow_body));
    auto in_flight = agent.agent->WaitFor(
        [&](const ReceivedFrame& f) { return f.type == c.request_type && f.payload.dump().find(c.slow) != std::string::npos; },
        20s);
    ASSERT_TRUE(in_flight) << "the step never reached the agent";
    if (c.running) {
      ASSERT_TRUE(Within(20s, [&] { return c.running() >= 1; })) << "the step never started on the agent";
    }

    client->reset();
    auto cancel = agent.agent->WaitFor(
        [&](const ReceivedFrame& f) { return f.type == "sql.cancel" && f.id == in_flight->id; }, 15s);
    ASSERT_TRUE(cancel) << "no sql.cancel naming the request in flight";
    EXPECT_TRUE(cancel->payload.is_null()) << cancel->payload.dump();
    EXPECT_TRUE(server_->WaitFor("method=POST path=" + c.dry_run_path + " status=500", 15s))
        << "the request did not end on the server";
    if (c.request_type.starts_with("sql.session.")) {
      EXPECT_TRUE(agent.agent->WaitFor(
          [&](const ReceivedFrame& f) { return f.type == "sql.session.end" && f.at >= cancel->at; }, 10s))
          << "the session on the agent was not ended";
    }
    if (c.running) {
      EXPECT_TRUE(Within(15s, [&] { return c.running() == 0; })) << "the step still runs on the agent";
    }

    auto again = admin_->CallJson("POST", c.dry_run_path, body(c.quick_step));
    ASSERT_EQ(again.size(), 1u) << again.dump();
    EXPECT_EQ(again[0]["status"], "success") << again.dump();
  }
  Stop();
}

// The agent port is read per request: after the agent port is changed, the
// old listener refuses agents until the listeners restart, then only the
// new port serves them. The HTTPS port never does, whatever its Host says.
TEST_F(AgentsEndToEnd, AgentPortGuardFollowsAListenerRestart) {
  data_ = dir_.Join("data");
  std::filesystem::create_directories(data_);
  ASSERT_TRUE(orvalis::db::EnsureSQLiteFile(data_ + "/orvalis.db").has_value());
  const std::string first = std::to_string(orvalis::testutil::FreePort());
  // The agent port as the settings screen stores it (no command sets it).
  ASSERT_TRUE(orvalis::db::Pool::Open(data_ + "/orvalis.db")
                  ->Exec("INSERT OR REPLACE INTO ov_settings (id, agent_enabled, agent_port) VALUES (0, 1, " + first +
                         ")"));
  // No forced agent port: the stored one is in effect.
  server_ = StartServerWith({"run", "-D", data_, "--force-http-port", http_port_, "--force-https-port", https_port_});
  ASSERT_TRUE(server_);
  http_ = HttpPort();
  agent_port_n_ = static_cast<std::uint16_t>(std::stoi(first));
  admin_ = SignIn(*server_);
  ASSERT_TRUE(admin_);
  q_.emplace(orvalis::db::Use(orvalis::db::Pool::Open(data_ + "/orvalis.db")));

  auto agent = EnrolAndConnect("guarded");
  ASSERT_TRUE(agent.agent);
  const auto https = static_cast<std::uint16_t>(std::stoi(https_port_));
  auto connect = [&](std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto a = TestAgent::Connect({.port = port, .token = Token(agent), .headers = std::move(headers)});
    return a ? std::string("connected") : a.error().message();
  };
  struct Case {
    const char* name;
    std::function<std::string()> attempt;
    std::string want;
  };
  const std::string second = std::to_string(orvalis::testutil::FreePort());
  auto second_port = static_cast<std::uint16_t>(std::stoi(second));
  auto plain = [&] {
    auto res = Fetch(http_, false, {.target = "/agent/connect", .headers = {{"Authorization", "Bearer " + Token(agent)}}});
    return res ? "status " + std::to_string(res->status) + " body \"" + res->body + "\"" : res.error().message();
  };
  const Case before[] = {
      {"agent port", [&] { return connect(agent_port_n_); }, "connected"},
      {"HTTPS port naming the agent port", [&] { return connect(https, {{"Host", "127.0.0.1:" + first}}); },
       "handshake: status 404"},
      {"plain HTTP", plain, "status 404 body \"\""},
  };
  for (const auto& c : before) EXPECT_EQ(c.attempt(), c.want) << c.name;

  EXPECT_EQ(admin_->Call("PUT", "/settings/settings/agent", Json{{"enabled", true}, {"port", second}}.dump()).status,
            204);
  // Saved, not yet restarted: the old listener still runs but is no agent port.
  EXPECT_EQ(connect(agent_port_n_), "handshake: status 404");
  EXPECT_EQ(admin_->Call("POST", "/settings/restart-network").status, 200);
  bool moved = false;
  for (int i = 0; i < 100 && !moved; ++i) {
    moved = connect(second_port) == "connected";
    if (!moved) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(moved) << "the new agent port does not serve agents";
  EXPECT_NE(connect(agent_port_n_), "connected");
  EXPECT_EQ(connect(https, {{"Host", "127.0.0.1:" + second}}), "handshake: status 404");
  Stop();
}

// Administration of connected agents: the list, update and restart, an
// agent that never answers, deletion with and without the agent's
// acknowledgement, and a step that was running on a deleted agent.
TEST_F(AgentsEndToEnd, AdministratorUpdatesRestartsAndDeletesAgents) {
  // A release with an agent version, from a loopback update server the
  // server trusts through the build's test seam.
  orvalis::webtaskrun::TestServer releases(orvalis::webtaskrun::TestServer::Scheme::kHttps);
  releases.SetDocument("/latest.json", R"({"server": {"version": "0.0.1"}, "orvalis-agent": {"version": "0.0.12"}})");
  data_ = dir_.Join("data");
  std::filesystem::create_directories(data_);
  ASSERT_TRUE(orvalis::db::EnsureSQLiteFile(data_ + "/orvalis.db").has_value());
  // No retry, so the step's own failure is what its row says.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"updater_manifest_url", releases.URL("/latest.json")}, {"job_step_retry_count", "0"}}) {
    Child save({"-D", data_, "settings", "save", key, value});
    ASSERT_EQ(save.Wait(), 0) << key;
  }
  std::ofstream(dir_.Join("ca.pem")) << orvalis::webtaskrun::TestCert().cert_pem;
  setenv("ORVALIS_TEST_UPDATE_CA_FILE", dir_.Join("ca.pem").c_str(), 1);
  Start();
  unsetenv("ORVALIS_TEST_UPDATE_CA_FILE");
  auto events = Events();
  ASSERT_TRUE(events);

  auto acking = EnrolAndConnect("acking");
  auto silent = EnrolAndConnect("silent");
  ASSERT_TRUE(acking.agent && silent.agent);
  using orvalis::testagent::Behaviour;
  for (const char* type : {"agent.update", "agent.restart"}) {
    acking.agent->SetBehaviour(type, {.kind = Behaviour::kCanned, .reply_type = std::string(type) + ".ok"});
    silent.agent->SetBehaviour(type, {.kind = Behaviour::kNoReply});
  }
  acking.agent->SetBehaviour("agent.deleted", {.kind = Behaviour::kCanned, .reply_type = "agent.deleted.ack"});
  silent.agent->SetBehaviour("agent.deleted", {.kind = Behaviour::kNoReply});

  auto list = admin_->CallJson("GET", "/agents");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  for (const auto& a : list) {
    EXPECT_EQ(a["online"], true) << a.dump();
    EXPECT_EQ(a["updateAvailable"], "0.0.12") << a.dump();
  }

  // Update and restart reach the agent; any reply is a success.
  EXPECT_EQ(admin_->CallJson("POST", "/agents/" + acking.uuid + "/update")["status"], "update initiated");
  auto update = acking.agent->WaitForType("agent.update");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->payload, (Json{{"version", "0.0.12"}}));
  EXPECT_EQ(admin_->CallJson("POST", "/agents/" + acking.uuid + "/restart")["status"], "restart initiated");
  auto restart = acking.agent->WaitForType("agent.restart");
  ASSERT_TRUE(restart);
  EXPECT_TRUE(restart->payload.is_null());
  EXPECT_EQ(ActivityCount("Agent Update Initiated"), 1);

  // An agent that never answers: the server gives up after its limit.
  auto started = std::chrono::steady_clock::now();
  auto client = orvalis::restframe::TestClient::Connect(http_, false);
  ASSERT_TRUE(client);
  auto unanswered = (*client)->Send(
      {.method = "POST", .target = "/agents/" + silent.uuid + "/restart", .headers = {{"Cookie", admin_->cookie()}}},
      60s);
  ASSERT_TRUE(unanswered) << unanswered.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29s);
  EXPECT_EQ(unanswered->status, 500);
  EXPECT_NE(unanswered->body.find("failed to send restart command to agent"), std::string::npos) << unanswered->body;
  EXPECT_NE(unanswered->body.find("context deadline exceeded"), std::string::npos) << unanswered->body;

  // Deleted while it acknowledges: told, dropped, announced, refused after.
  auto deleted = admin_->CallJson("DELETE", "/agents/" + acking.uuid);
  EXPECT_EQ(deleted, (Json{{"acked", true}, {"agentUuid", acking.uuid}, {"deleted", true}, {"removedMappings", 0},
                           {"wasOnline", true}}));
  EXPECT_TRUE(acking.agent->WaitClosed());
  EXPECT_EQ(NextEvent(*events, "agent_deleted"), (Json{{"acked", true}, {"uuid", acking.uuid}, {"wasOnline", true}}));
  EXPECT_EQ(TestAgent::Connect({.port = agent_port_n_, .token = Token(acking)}).error().message(),
            "handshake: status 401");

  // Deleted while it never answers: "acked" false after the wait.
  started = std::chrono::steady_clock::now();
  auto unacked = admin_->CallJson("DELETE", "/agents/" + silent.uuid);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(unacked["acked"], false);
  EXPECT_TRUE(silent.agent->WaitClosed());
  EXPECT_TRUE(server_->WaitFor("msg=\"agent delete notify: ack timeout or error\""));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ActivityCount("Agent disconnected"), 0) << "a deleted agent's drop is no disconnect";
  EXPECT_EQ(ActivityCount("Deleted agent"), 2);

  // A step running on an agent when it is deleted fails at once.
  auto busy = EnrolAndConnect("busy");
  ASSERT_TRUE(busy.agent);
  auto [run, statement] = StartEndlessRun(busy, "busy");
  ASSERT_TRUE(statement);
  auto in_use = admin_->Call("DELETE", "/agents/" + busy.uuid);
  EXPECT_NE(in_use.body.find("agent is in use by connections"), std::string::npos) << in_use.body;
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(admin_->CallJson("DELETE", "/agents/" + busy.uuid + "?removeMappings=true")["removedMappings"], 1);
  auto detail = WaitFinished(run);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(detail["run"]["status"], "error") << detail.dump();
  EXPECT_NE(detail.dump().find("agent connection closed"), std::string::npos) << detail.dump();
  Stop();
}

// Self-service on the agent port: repair (refreshing the row, keeping what
// it is not sent), unregistration while connected, the token refused
// afterwards, and a new approval making the agent active again.
TEST_F(AgentsEndToEnd, AgentRepairsAndUnregistersItself) {
  Start();
  auto events = Events();
  ASSERT_TRUE(events);
  auto self = EnrolAndConnect("self");
  ASSERT_TRUE(self.agent);
  const std::string token = Token(self);

  auto empty = AsAgent("/agent/self/repair", token, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_NE(empty.body.find("invalid json"), std::string::npos) << empty.body;
  // Stale last-seen columns, as an agent that was away leaves them.
  ASSERT_TRUE(q_->Agent.Where(q_->Agent.UUID.Eq(self.uuid))
                  .Updates(orvalis::db::ColumnMap{{"last_seen_ip", orvalis::db::Bind(std::string("10.9.9.9"))}}));
  const auto metadata_before = AgentRow(self.uuid).MetadataJSON;
  EXPECT_EQ(AsAgent("/agent/self/repair", token, "{}").status, 204);
  auto row = AgentRow(self.uuid);
  EXPECT_EQ(row.MetadataJSON, metadata_before) << "metadata is kept when none is sent";
  EXPECT_EQ(row.LastSeenIP, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(row.Os, std::optional<std::string>("linux"));
  EXPECT_EQ(row.Status, "active");

  auto claims = AgentKey::Claims(self.uuid, "self-renamed");
  EXPECT_EQ(AsAgent("/agent/self/repair", self.key->Sign(claims), R"({"metadata":{"rack":"b2"}})").status, 204);
  row = AgentRow(self.uuid);
  EXPECT_EQ(row.Os, std::optional<std::string>("")) << "a claim not sent is stored empty";
  EXPECT_EQ(row.Name, "self-renamed");
  EXPECT_EQ(ActivityCount("Agent repaired registration"), 2);

  // Plain HTTP never reaches the token check.
  auto plain = Fetch(http_, false, {.method = "POST", .target = "/agent/self/repair",
                                    .headers = {{"Authorization", "Bearer " + token}}, .body = "{}"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(plain->body, "");

  EXPECT_EQ(AsAgent("/agent/self/unregister", token, "").status, 204);
  EXPECT_TRUE(self.agent->WaitClosed());
  EXPECT_EQ(NextEvent(*events, "agent_deleted"),
            (Json{{"self", true}, {"status", "unregistered"}, {"uuid", self.uuid}, {"wasOnline", true}}));
  EXPECT_EQ(AgentRow(self.uuid).Status, "unregistered");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ActivityCount("Agent disconnected"), 0);
  EXPECT_EQ(ActivityCount("Agent unregistered itself"), 1);
  EXPECT_EQ(TestAgent::Connect({.port = agent_port_n_, .token = token}).error().message(), "handshake: status 401");
  EXPECT_EQ(AsAgent("/agent/self/repair", token, "{}").status, 401);

  // Enrolled again under the same uuid and approved: active once more.
  const std::string body = Json{{"name", "self"}, {"uuid", self.uuid}, {"publicKey", self.key->PublicKeyBase64()},
                                {"version", "1.0.0"}}.dump();
  auto again = Fetch(agent_port_n_, true, {.method = "POST", .target = "/agent/register", .body = body});
  ASSERT_TRUE(again && again->status == 200) << (again ? again->body : "no answer");
  EXPECT_EQ(
      admin_->Call("POST", "/agents/requests/" + Json::parse(again->body)["requestId"].get<std::string>() + "/approve")
          .status,
      204);
  EXPECT_EQ(AgentRow(self.uuid).Status, "active");
  auto back = TestAgent::Connect({.port = agent_port_n_, .token = token});
  EXPECT_TRUE(back) << back.error().message();
  Stop();
}

}  // namespace
