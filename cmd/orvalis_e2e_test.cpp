// Runs the built orvalis executable as a user would and checks what it
// prints, what it leaves in the data directory and how it stops.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/e2e_fixture.h"
#include "internal/base/json.h"
#include "internal/db/auto_create.h"
#include "internal/db/gen.h"
#include "internal/db/sqlite.h"
#include "internal/testutil/testutil.h"
#include "internal/webtaskrun/testserver.h"
#include "ovrestapi/sqlite_job_rows.h"
#include "restframe/testclient.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

TEST_F(Orvalis, VersionAndUsage) {
  std::string data = dir_.Join("data");
  Child version({"-D", data, "version"});
  EXPECT_EQ(version.Wait(), 0);
  ASSERT_FALSE(version.lines().empty());
  EXPECT_EQ(version.lines().back(), ORVALIS_VERSION);
  EXPECT_FALSE(std::filesystem::exists(data + "/orvalis.db")) << "version must not create the store";

  Child no_store({"-D", data, "status"});
  EXPECT_EQ(no_store.Wait(), 1);
  EXPECT_TRUE(AnyLineHas(no_store.lines(), "Error: Application needs to be initialized first."));

  std::filesystem::create_directories(data);
  ASSERT_TRUE(orvalis::db::EnsureSQLiteFile(data + "/orvalis.db").has_value());
  Child usage({"-D", data, "no-such-command"});
  EXPECT_EQ(usage.Wait(), 80);
  Child missing_sub({"-D", data, "settings"});
  EXPECT_EQ(missing_sub.Wait(), 80);
}

TEST_F(Orvalis, RunCreatesReconcilesAndStopsOnSignal) {
  std::string data = dir_.Join("data");
  {
    Child server(Run(data));
    ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\"")) << "server did not come up";
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    const auto& lines = server.lines();
    std::regex shape(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=(DEBUG|INFO|WARN|ERROR) )"
                     R"(msg=("[^"]*"|\S+) pid=\d+ user=\S+ app=orvalis version=\S+( .*)?$)");
    // Besides log records, standard output carries only the uninitialised
    // server's notice with its admin code.
    std::regex notice(R"(^(System uninitialized|Go to .*|Admin login code: .*|Use this temporary admin code to login to )"
                      R"(Orvalis\.|This code is good for 10 minutes\.)$)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape) || std::regex_match(line, notice)) << line;
    EXPECT_TRUE(AnyLineHas(lines, "msg=\"Created SQLite database from embedded schema\" "));
    EXPECT_TRUE(AnyLineHas(lines, "msg=\"Shutdown signal received\" ")) << "no signal line";
    EXPECT_TRUE(AnyLineHas(lines, "signal=terminated"));
    EXPECT_TRUE(AnyLineHas(lines, "msg=\"Shutdown initiated\""));
    EXPECT_TRUE(InOrder(lines, {"msg=\"Shutdown signal received\"", "msg=\"Shutdown initiated\"",
                                "msg=\"Shutting down RPC server\"", "msg=\"terminated SSE sessions\"",
                                "msg=\"orvalis is shut down.\""}));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("msg=\"orvalis is shut down.\""), std::string::npos) << lines.back();
    EXPECT_FALSE(AnyLineHas(lines, "Creating missing schema item"));
  }
  {
    // The journal mode persists in the file header (bytes 18 and 19: 2 = WAL).
    std::ifstream in(data + "/orvalis.db", std::ios::binary);
    char header[20] = {};
    in.read(header, sizeof(header));
    EXPECT_EQ(header[18], 2);
    EXPECT_EQ(header[19], 2);
  }
  {
    // A second start reconciles without changes and stops on an interrupt.
    auto args = Run(data);
    std::rotate(args.begin(), args.begin() + 1, args.begin() + 3);  // "-D <data> run ..."
    Child server(args);
    ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\""));
    server.Signal(SIGINT);
    EXPECT_EQ(server.Wait(), 0);
    EXPECT_TRUE(AnyLineHas(server.lines(), "signal=interrupt"));
    EXPECT_FALSE(AnyLineHas(server.lines(), "Schema mismatch detected"));
    EXPECT_FALSE(AnyLineHas(server.lines(), "Created SQLite database"));
  }
  auto pool = orvalis::db::Pool::Open(data + "/orvalis.db");
  auto tables = pool->Query(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name != 'app_settings'");
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->rows[0][0].AsInt(), 26);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("rpc/orvalis-rpc.sock"))) << "the socket must be gone after stop";
}

TEST_F(Orvalis, CommandsTalkToTheRunningServer) {
  std::string data = dir_.Join("data");
  Child server(Run(data));
  ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\""));

  Child status({"-D", data, "status"});
  EXPECT_EQ(status.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(status.lines(), "Orvalis server is running."));
  EXPECT_TRUE(AnyLineHas(status.lines(), "Status: uninitialized"));

  Child saved({"-D", data, "settings", "save", "job_step_timeout", "90s"});
  EXPECT_EQ(saved.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(saved.lines(), "Setting job_step_timeout saved to 90s"));
  Child refused({"-D", data, "settings", "save", "job_step_retry_count", "abc"});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_TRUE(AnyLineHas(refused.lines(), "invalid job step retry count"));
  Child running({"-D", data, "settings", "list", "running"});
  EXPECT_EQ(running.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(running.lines(), "job_step_timeout")) << "running list";
  EXPECT_TRUE(AnyLineHas(running.lines(), "30s")) << "the server runs with the value of its start";

  Child suspend({"-D", data, "suspendServer"});
  EXPECT_EQ(suspend.Wait(), 0);
  Child suspended({"-D", data, "status"});
  EXPECT_EQ(suspended.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(suspended.lines(), "Status: suspended"));
  Child unsuspend({"-D", data, "unsuspendServer"});
  EXPECT_EQ(unsuspend.Wait(), 0);
  Child resumed({"-D", data, "status"});
  EXPECT_EQ(resumed.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(resumed.lines(), "Status: uninitialized"));

  const char* old_home = std::getenv("HOME");
  std::string saved_home = old_home != nullptr ? old_home : "";
  setenv("HOME", dir_.path().c_str(), 1);
  Child completion({"-D", data, "completionscript", "bash"});
  EXPECT_EQ(completion.Wait(), 0);
  setenv("HOME", saved_home.c_str(), 1);
  std::ifstream bashrc(dir_.Join(".bashrc"));
  std::string rc((std::istreambuf_iterator<char>(bashrc)), {});
  EXPECT_NE(rc.find("complete -C '"), std::string::npos) << rc;

  // A second instance asks before taking over; anything but y leaves.
  Child second(Run(data));
  second.Input("n\n");
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(second.lines(), "Exiting."));

  Child stop({"-D", data, "stop"});
  EXPECT_EQ(stop.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(stop.lines(), "Stop command sent to Orvalis server."));
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(server.lines(), "Stopping server via RPC"));
  EXPECT_NE(server.lines().back().find("orvalis is shut down."), std::string::npos);

  Child down({"-D", data, "status"});
  EXPECT_EQ(down.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(down.lines(), "Orvalis server is not running (error: daemon not found (could not connect to "));

  // After the restart the saved value is in force.
  Child again(Run(data));
  ASSERT_TRUE(again.WaitFor("msg=\"orvalis is running.\""));
  Child running_again({"-D", data, "settings", "list", "running"});
  EXPECT_EQ(running_again.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(running_again.lines(), "1m30s"));
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

// The statistics of the running server, and the failure without one.
TEST_F(Orvalis, SystemDataAsksTheRunningServer) {
  std::string data = dir_.Join("data");
  Child server(Run(data));
  ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\""));
  EXPECT_TRUE(AnyRecord(server.lines(), "INFO", "starting agent registration cleanup", "component=agent-reg-cleaner op=start"));
  EXPECT_TRUE(AnyRecord(server.lines(), "INFO", "starting log retention worker", "component=retention-worker op=start"));

  Child shown({"-D", data, "systemdata"});
  EXPECT_EQ(shown.Wait(), 0);
  const auto& lines = shown.lines();
  auto alloc = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Alloc: "); });
  ASSERT_NE(alloc, lines.end());
  ASSERT_NE(alloc, lines.begin());
  ASSERT_GE(lines.end() - alloc, 7);
  EXPECT_EQ(*(alloc - 1), "");
  std::regex mb(R"(\d+(\.\d+)? MB)");
  EXPECT_TRUE(std::regex_match(alloc->substr(7), mb)) << *alloc;
  EXPECT_TRUE(std::regex_match(alloc[1], std::regex(R"(SystemAlloc: [1-9][0-9.]* MB)"))) << alloc[1];
  EXPECT_TRUE(std::regex_match(alloc[2], std::regex(R"(NumTasks: [1-9]\d*)"))) << alloc[2];
  EXPECT_TRUE(std::regex_match(alloc[3], std::regex(R"(NumCPUs: [1-9]\d*)"))) << alloc[3];
  EXPECT_TRUE(std::regex_match(alloc[4], std::regex(R"(CPUPercent: \d+\.\d)"))) << alloc[4];
  EXPECT_EQ(alloc[5], "DataDir: " + data);
  EXPECT_EQ(alloc[6], "");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);

  Child alone({"-D", data, "systemdata"});
  EXPECT_EQ(alone.Wait(), 1);
  EXPECT_TRUE(AnyRecord(alone.lines(), "ERROR", "run command", "error=\"daemon not found"));
  EXPECT_FALSE(AnyLineHas(alone.lines(), "Alloc: "));
}

// The real systemctl, asked about a unit this host does not have: where
// systemd is not process 1 it refuses, elsewhere the unit is not found;
// either way nothing is printed and the command fails.
TEST_F(Orvalis, ServiceStatusWithoutTheUnit) {
  if (std::filesystem::exists("/etc/systemd/system/orvalis.service")) GTEST_SKIP() << "this host has the unit";
  std::string data = dir_.Join("data");
  std::filesystem::create_directories(data);
  ASSERT_TRUE(orvalis::db::EnsureSQLiteFile(data + "/orvalis.db").has_value());
  Child status({"-D", data, "service", "status"});
  EXPECT_EQ(status.Wait(), 1);
  EXPECT_TRUE(AnyRecord(status.lines(), "ERROR", "run command", "error="));
  EXPECT_FALSE(AnyLineHas(status.lines(), "Service orvalis is"));
  for (const auto& line : status.lines()) EXPECT_TRUE(line.starts_with("time=")) << "printed: " << line;
}

// The job and run resources refuse every caller without a session; signed
// in, a job on an SQLite connection is created, started, followed to its
// end and read back with its steps and events.
TEST_F(Orvalis, JobsAndRunsThroughASession) {
  std::string data = dir_.Join("data");
  auto server = StartServer(data);
  ASSERT_TRUE(server);
  EXPECT_TRUE(RefusedWithoutSession({{"GET", "/jobs"},
                                     {"POST", "/jobs"},
                                     {"GET", "/runs"},
                                     {"POST", "/runs/abcd-0001/cancel"},
                                     {"GET", "/jobs/1/runs"}}));
  auto admin = SignIn(*server);
  ASSERT_TRUE(admin);

  // There is no API for connections and actions yet: their rows go into the
  // running server's store.
  auto q = orvalis::db::Use(orvalis::db::Pool::Open(data + "/orvalis.db"));
  auto rows = orvalis::ovrestapi::testing::AddSqliteJobRows(q, dir_.Join("target.db"));
  ASSERT_TRUE(rows) << rows.error().message();

  auto created = admin->CallJson("POST", "/jobs", rows->JobBody());
  ASSERT_TRUE(created.contains("id")) << created.dump();
  auto queued = admin->CallJson("POST", "/jobs/" + created["id"].dump() + "/runNow");
  ASSERT_EQ(queued["status"], "queued") << queued.dump();
  std::string run = queued["runId"];

  orvalis::base::Json progress;
  for (int i = 0; i < 500; ++i) {
    progress = admin->CallJson("GET", "/runs/" + run + "/progress");
    if (progress["snapshot"]["status"] != "queued" && progress["snapshot"]["status"] != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(progress["snapshot"]["status"], "success") << progress.dump();
  EXPECT_EQ(progress["events"].back()["type"], "RunFinished");

  auto detail = admin->CallJson("GET", "/runs/" + run);
  EXPECT_EQ(detail["run"]["status"], "success");
  EXPECT_TRUE(detail["run"]["triggeredBy"].is_number()) << "started by the signed-in user";
  EXPECT_EQ(detail["run"]["connectionName"], "scratch");
  ASSERT_EQ(detail["steps"].size(), 3u);
  EXPECT_EQ(detail["steps"][1]["sqlText"], orvalis::ovrestapi::testing::kSqliteJobSteps[1]);
  EXPECT_EQ(detail["steps"][2]["rowsCount"], 2);
  ASSERT_TRUE(detail["events"].is_array()) << detail.dump();
  EXPECT_EQ(detail["events"].back()["message"], "completed");
  auto jobs = admin->CallJson("GET", "/jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_FALSE(jobs[0]["lastRunAt"].is_null());

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// The first run as an operator meets it: the printed code, a fresh code from
// the command line, the code sign-in, the setup, finalisation and the first
// password sign-in.
TEST_F(Orvalis, FirstRunSetupAndSignIn) {
  using orvalis::restframe::ClientRequest;
  using orvalis::restframe::Fetch;
  std::string data = dir_.Join("data");
  Child server(Run(data));
  ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\""));
  ASSERT_TRUE(server.WaitFor("System uninitialized"));
  ASSERT_TRUE(server.WaitFor("This code is good for 10 minutes."));
  const auto& out = server.lines();
  auto at = std::find(out.begin(), out.end(), "System uninitialized");
  ASSERT_GE(out.end() - at, 5);
  EXPECT_TRUE(std::regex_match(at[1], std::regex(R"(Go to https://[0-9a-f.:]+:)" + https_port_ +
                                                 R"( or http://[0-9a-f.:]+:)" + http_port_)))
      << at[1];
  std::smatch printed;
  ASSERT_TRUE(std::regex_match(at[2], printed, std::regex("Admin login code: ([a-z0-9]{4} [a-z0-9]{4} [a-z0-9]{4})")))
      << at[2];
  EXPECT_EQ(at[3], "Use this temporary admin code to login to Orvalis.");
  EXPECT_EQ(at[4], "This code is good for 10 minutes.");
  std::string first_code = printed[1];

  Child command({"-D", data, "adminCode"});
  EXPECT_EQ(command.Wait(), 0);
  std::vector<std::string> text;
  for (const auto& l : command.lines()) {
    if (!l.starts_with("time=")) text.push_back(l);
  }
  ASSERT_EQ(text.size(), 3u);
  std::smatch fresh;
  ASSERT_TRUE(std::regex_match(text[0], fresh, std::regex("Admin login code: ([a-z0-9]{4} [a-z0-9]{4} [a-z0-9]{4})")));
  EXPECT_EQ(text[1], "Use this temporary admin code to login to Orvalis.");
  EXPECT_EQ(text[2], "This code is good for 10 minutes.");

  auto http = static_cast<std::uint16_t>(std::stoi(http_port_));
  auto https = static_cast<std::uint16_t>(std::stoi(https_port_));
  auto replaced = Fetch(http, false, {.target = AdminCodePath(first_code)});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 401) << "the newer code replaces the printed one";
  auto signed_in = Fetch(https, true, {.target = AdminCodePath(fresh[1])});
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200);
  std::string cookie = SessionCookie(*signed_in);
  ASSERT_TRUE(cookie.starts_with("ovtoken=")) << cookie;

  struct Setup {
    std::string email, url, recommendation;
  } setups[] = {
      {"first@example.com", "orvalis.example.com", ""},
      {"second@example.com", "http://127.0.0.1:" + http_port_, "https"},
      {"admin@example.com", "HTTPS://127.0.0.1:" + https_port_, "http"},
  };
  for (const auto& s : setups) {
    std::string body = R"({"name":"Administrator","email":")" + s.email + R"(","password":"admin-password","serverUrl":")" +
                       s.url + R"("})";
    auto res = Fetch(https, true, {.method = "POST", .target = "/initialize", .headers = {{"Cookie", cookie}}, .body = body});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, R"({"recommendation":")" + s.recommendation + R"("})");
  }
  Child status({"-D", data, "status"});
  EXPECT_EQ(status.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(status.lines(), "Status: active"));

  auto finalized = Fetch(https, true,
                         {.method = "POST", .target = "/initialize/finalize", .headers = {{"Cookie", cookie}},
                          .body = R"({"disable":"https"})"});
  ASSERT_TRUE(finalized);
  EXPECT_EQ(finalized->status, 204);
  // The listeners restart a moment later, without HTTPS.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    std::this_thread::sleep_for(100ms);
    closed = !Fetch(https, true, {.target = "/checkauth"});
  }
  EXPECT_TRUE(closed) << "the HTTPS port still answers";
  ASSERT_TRUE(server.WaitFor("Syncing network listeners with settings"));

  std::string login = R"({"email":"Admin@Example.com","password":"admin-password"})";
  ClientRequest sign_in{.method = "POST", .target = "/auth/login", .headers = {}, .body = login};
  std::optional<orvalis::restframe::ClientResponse> res;
  for (int i = 0; i < 50; ++i) {  // until the plain listener is back
    auto r = Fetch(http, false, sign_in);
    if (r) {
      res = *r;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  std::string session = SessionCookie(*res);
  auto check = Fetch(http, false, {.target = "/checkauth", .headers = {{"Cookie", session}}});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 204);
  auto jobs = Fetch(http, false, {.target = "/jobs", .headers = {{"Cookie", session}}});
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->status, 200) << jobs->body;

  // A second sign-in logs out; then the process dies without its shutdown
  // sync. After the restart the ended session stays ended, the live one works.
  auto other = Fetch(http, false, sign_in);
  ASSERT_TRUE(other && other->status == 200);
  std::string ended = SessionCookie(*other);
  ASSERT_EQ(Fetch(http, false, {.target = "/logout", .headers = {{"Cookie", ended}}})->status, 200);
  server.Signal(SIGKILL);
  server.Wait();
  Child restarted(Run(data));
  ASSERT_TRUE(restarted.WaitFor("msg=\"orvalis is running.\""));
  EXPECT_FALSE(AnyLineHas(restarted.lines(), "System uninitialized"));
  auto status_of = [&](const std::string& cookie_text) {
    for (int i = 0; i < 50; ++i) {
      auto r = Fetch(http, false, {.target = "/checkauth", .headers = {{"Cookie", cookie_text}}});
      if (r) return r->status;
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  };
  EXPECT_EQ(status_of(session), 204);
  EXPECT_EQ(status_of(ended), 401);

  restarted.Signal(SIGINT);
  EXPECT_EQ(restarted.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(restarted.lines(), "msg=\"Syncing auth keys\""));
  EXPECT_FALSE(AnyLineHas(restarted.lines(), "sync auth keys"));
  EXPECT_TRUE(std::filesystem::exists(data + "/.session_key"));
}

// The connection resources sit behind the same seam: no session, no
// connection, no test and no probe (a probe would make the server send
// requests for a caller it does not know).
TEST_F(Orvalis, ConnectionRoutesNeedASession) {
  auto server = StartServer(dir_.Join("data"));
  ASSERT_TRUE(server);
  EXPECT_TRUE(RefusedWithoutSession({{"GET", "/connections"},
                                     {"POST", "/connections"},
                                     {"POST", "/connections/test"},
                                     {"POST", "/connections/1/duplicate"},
                                     {"GET", "/connections/webtask"},
                                     {"POST", "/connections/webtask/test"},
                                     {"PUT", "/connections/webtask/1"}},
                                    R"({"baseUrl":"http://127.0.0.1:1/"})"));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// An operator after the first run: signed in with a password, they add a
// database connection on an SQLite file and a web-task connection, test and
// probe both, and read them back without their secrets.
TEST_F(Orvalis, ConnectionsOfASignedInOperator) {
  std::string data = dir_.Join("data");
  auto server = StartServer(data);
  ASSERT_TRUE(server);
  auto admin = SignIn(*server);
  ASSERT_TRUE(admin);

  std::string file = dir_.Join("target.db");
  std::ofstream(file).flush();
  auto created = admin->Call("POST", "/connections",
                             R"({"name":"target","driver":"SQLite","dsn":")" + file + R"(","description":"scratch"})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = std::to_string(JsonOf(created)["id"].get<long>());
  auto tested = admin->Call("POST", "/connections/" + id + "/test", "{}");
  EXPECT_EQ(JsonOf(tested), orvalis::base::Json::parse(R"({"ok":true,"message":"connection ok"})")) << tested.body;
  auto list = JsonOf(admin->Call("GET", "/connections"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["lastStatus"], "ok");
  EXPECT_EQ(list[0]["filePath"], file);
  auto store = admin->Call("POST", "/connections/test",
                           R"({"driver":"sqlite","dsn":")" + data + R"(/orvalis.db"})");
  EXPECT_EQ(JsonOf(store)["ok"], false) << store.body;

  // The probe reaches this very server without a session: refused, so not ok.
  auto web = admin->Call("POST", "/connections/webtask",
                         R"({"name":"self","authType":"bearer","baseUrl":"http://127.0.0.1:)" + http_port_ +
                             R"(/checkauth","authConfig":{"token":"tok-e2e"}})");
  ASSERT_EQ(web.status, 200) << web.body;
  EXPECT_EQ(web.body.find("tok-e2e"), std::string::npos);
  std::string wid = std::to_string(JsonOf(web)["id"].get<long>());
  auto probe = admin->Call("POST", "/connections/webtask/" + wid + "/test", "{}");
  EXPECT_EQ(JsonOf(probe), orvalis::base::Json::parse(R"({"ok":false,"status":"error","message":"HTTP 401"})"))
      << probe.body;
  auto read = JsonOf(admin->Call("GET", "/connections/webtask/" + wid));
  EXPECT_EQ(read["authConfig"]["token"], "<redacted>");
  EXPECT_EQ(read["lastError"], "HTTP 401");
  EXPECT_EQ(admin->Call("DELETE", "/connections/webtask/" + wid).status, 204);
  EXPECT_EQ(admin->Call("DELETE", "/connections/" + id).status, 204);
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

TEST_F(Orvalis, StoreThatIsNotADatabaseStopsStartUp) {
  std::string data = dir_.Join("data");
  std::filesystem::create_directories(data);
  {
    std::ofstream garbage(data + "/orvalis.db", std::ios::binary);
    garbage << std::string(8192, 'x');
  }
  Child server(Run(data));
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_TRUE(AnyLineHas(server.lines(), "level=ERROR msg=\"Unable to ping database: \" "
                                         "pid="));
  EXPECT_TRUE(AnyLineHas(server.lines(), "error=\"file is not a database\""));
  EXPECT_FALSE(AnyLineHas(server.lines(), "orvalis is running."));
}

TEST_F(Orvalis, TakeoverWithYStopsTheOtherInstanceAndAServiceInstanceLeaves) {
  std::string data = dir_.Join("data");
  Child first(Run(data));
  ASSERT_TRUE(first.WaitFor("msg=\"orvalis is running.\""));

  // Under the service manager there is nobody to ask.
  setenv("NOTIFY_SOCKET", dir_.Join("notify.sock").c_str(), 1);
  Child service(Run(data));
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(service.WaitExit(20s), 1);
  EXPECT_TRUE(AnyLineHas(service.lines(), "level=ERROR msg=\"Orvalis is already running. Service instance exiting.\""));
  EXPECT_FALSE(AnyLineHas(service.lines(), "(y/N)"));

  Child second(Run(data));
  second.Input("Y\n");
  ASSERT_TRUE(second.WaitFor("Existing instance stopped. Waiting 2 seconds for ports to release..."));
  EXPECT_EQ(first.WaitExit(20s), 0);
  EXPECT_TRUE(AnyLineHas(first.lines(), "Stopping server via RPC"));
  ASSERT_TRUE(second.WaitFor("msg=\"orvalis is running.\""));
  Child status({"-D", data, "status"});
  EXPECT_EQ(status.WaitExit(20s), 0);
  EXPECT_TRUE(AnyLineHas(status.lines(), "Orvalis server is running."));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitExit(20s), 0);
}

// A control socket that takes the connection and never answers: commands
// and the takeover prompt still answer the stop signals.
TEST_F(Orvalis, StopSignalsEndCommandsFacingASilentServer) {
  std::string data = dir_.Join("data");
  std::filesystem::create_directories(data);
  ASSERT_TRUE(orvalis::db::EnsureSQLiteFile(data + "/orvalis.db").has_value());
  SilentSocket silent(dir_.Join("rpc/orvalis-rpc.sock"));
  struct Case {
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {{"-D", data, "status"}, SIGTERM},
      {{"-D", data, "stop"}, SIGINT},
      {Run(data), SIGINT},  // at the takeover prompt, which a connect alone reaches
  };
  for (const auto& c : cases) {
    Child child(c.args);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(child.WaitExit(0ms), -1) << c.args[2] << " ended before the signal";
    child.Signal(c.sig);
    EXPECT_EQ(child.WaitExit(10s), 128 + c.sig) << c.args[2];
  }
  Child prompt(Run(data));
  prompt.Input("\n");
  EXPECT_EQ(prompt.WaitExit(20s), 0);
  EXPECT_TRUE(AnyLineHas(prompt.lines(), "Exiting."));
}

TEST_F(Orvalis, AClosedLogReaderDoesNotKillTheServer) {
  std::string data = dir_.Join("data");
  Child server(Run(data));
  ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\""));
  server.CloseOutput();
  // Each command logs on the server; its writes now fail.
  for (int i = 0; i < 3; ++i) {
    Child status({"-D", data, "status"});
    EXPECT_EQ(status.WaitExit(20s), 0);
    EXPECT_TRUE(AnyLineHas(status.lines(), "Orvalis server is running.")) << i;
  }
  Child stop({"-D", data, "stop"});
  EXPECT_EQ(stop.WaitExit(20s), 0);
  EXPECT_EQ(server.WaitExit(20s), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("rpc/orvalis-rpc.sock"))) << "the shutdown sequence ran";
}

TEST_F(Orvalis, NoFreeListenerPortStopsStartUp) {
  std::vector<int> held;
  for (const auto& port : {http_port_, https_port_, agent_port_}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << port;
    ASSERT_EQ(listen(fd, 4), 0);
    held.push_back(fd);
  }
  Child server(Run(dir_.Join("data")));
  EXPECT_EQ(server.WaitExit(30s), 1);
  for (int fd : held) close(fd);
  EXPECT_FALSE(AnyLineHas(server.lines(), "orvalis is running."));
  EXPECT_TRUE(AnyLineHas(server.lines(), "msg=\"start http server\""));
  auto failure = std::find_if(server.lines().begin(), server.lines().end(),
                              [](const std::string& l) { return l.find("no listener could start on ") != std::string::npos; });
  ASSERT_NE(failure, server.lines().end());
  for (const auto& port : {http_port_, https_port_, agent_port_}) EXPECT_NE(failure->find(":" + port), std::string::npos) << port;
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("rpc/orvalis-rpc.sock")));
}

TEST_F(Orvalis, SettingsWebhooksAndShutdownThroughASession) {
  using orvalis::restframe::Fetch;
  std::string data = dir_.Join("data");
  // A copy of the executable, so that it can vanish under the running server.
  const std::string exe = dir_.Join("bin/orvalis");
  std::filesystem::create_directories(dir_.Join("bin"));
  std::filesystem::copy_file(ORVALIS_EXE, exe);
  auto server = StartServer(data, exe);
  ASSERT_TRUE(server);
  auto admin = SignIn(*server);
  ASSERT_TRUE(admin);
  const auto http = HttpPort();

  EXPECT_EQ(admin->Call("PUT", "/settings/settings/email",
                        R"({"smtpHost":" mail.example.com ","smtpPort":"2525","smtpPassword":"mail-s3cret",)"
                        R"("fromEmail":"ops@example.com"})")
                .status,
            204);
  auto email = admin->Call("GET", "/settings/settings/email");
  EXPECT_NE(email.body.find(R"("smtpHost":"mail.example.com")"), std::string::npos) << email.body;
  EXPECT_NE(email.body.find(R"("smtpPassword":"\u003credacted\u003e")"), std::string::npos) << email.body;
  auto summary = admin->Call("GET", "/settings/settings/summary");
  EXPECT_NE(summary.body.find(R"("serverUrl":"http://127.0.0.1:)" + http_port_ + "\""), std::string::npos) << summary.body;
  EXPECT_NE(summary.body.find(R"("configured":true)"), std::string::npos) << summary.body;
  auto active = admin->Call("GET", "/settings/settings/active");
  EXPECT_NE(active.body.find(R"("setting":"log_level")"), std::string::npos) << active.body;
  auto hook = admin->Call("POST", "/webhooks",
                          R"({"name":"Ops","url":"http://127.0.0.1:9/hook","secret":"hook-s3cret","enabled":true})");
  EXPECT_EQ(hook.status, 200) << hook.body;
  EXPECT_EQ(admin->Call("GET", "/webhooks").body.find("hook-s3cret"), std::string::npos);

  // The updater routes answer; agents are never served over plain HTTP.
  auto apply = admin->Call("POST", "/settings/updater/apply");
  EXPECT_EQ(apply.body, R"({"code":"BadRequest","details":null,"message":"No update available to apply"})");
  auto plain = Fetch(http, false, {.target = "/agent/update/0.0.1/linux-amd64", .headers = {{"Authorization", "Bearer x"}}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(plain->body, "");

  // A restart whose new process cannot start leaves the server serving.
  std::filesystem::remove(exe);
  EXPECT_EQ(admin->Call("POST", "/settings/restart").body, R"({"status":"restarting"})");
  EXPECT_TRUE(server->WaitFor("msg=\"failed to restart server\""));
  int me = 0;
  for (int i = 0; i < 100 && me != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    auto res = Fetch(http, false, {.target = "/me", .headers = {{"Cookie", admin->cookie()}}});
    me = res ? res->status : 0;
  }
  EXPECT_EQ(me, 200);

  // Shutdown answers, then the normal shutdown sequence runs to exit 0.
  EXPECT_EQ(admin->Call("POST", "/settings/shutdown").body, R"({"status":"shutting down"})");
  EXPECT_EQ(server->WaitExit(20s), 0);
  EXPECT_TRUE(InOrder(server->lines(), {"msg=\"admin shutdown requested\"", "Shutting down RPC server",
                                       "Syncing auth keys", "orvalis is shut down."}));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("rpc/orvalis-rpc.sock")));
  EXPECT_FALSE(AnyLineHas(server->lines(), "mail-s3cret"));
  EXPECT_FALSE(AnyLineHas(server->lines(), "hook-s3cret"));
}

TEST_F(Orvalis, AccountAdministrationThroughSessions) {
  using orvalis::restframe::Fetch;
  std::string data = dir_.Join("data");
  auto server = StartServer(data);
  ASSERT_TRUE(server);
  auto admin = SignIn(*server);
  ASSERT_TRUE(admin);

  auto created = admin->Call("POST", "/user", R"({"email":"ann@example.com","name":"Ann","enabled":true})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(created.body, id, std::regex(R"("id":(\d+))")));
  const std::string ann_path = "/settings/users/" + id[1].str();
  EXPECT_EQ(admin->Call("PUT", ann_path + "/password", R"({"newPassword":"ann-password"})").status, 204);
  auto login = Fetch(HttpPort(), false, {.method = "POST", .target = "/auth/login",
                                        .body = R"({"email":"ann@example.com","password":"ann-password"})"});
  ASSERT_TRUE(login && login->status == 200);
  const Session ann(HttpPort(), SessionCookie(*login));
  EXPECT_EQ(ann.Call("GET", "/users").status, 401);
  auto me = ann.Call("GET", "/me");
  EXPECT_NE(me.body.find(R"("email":"ann@example.com")"), std::string::npos) << me.body;
  auto changed = ann.Call("PUT", "/me/password", R"({"currentPassword":"ann-password","newPassword":"new-password"})");
  EXPECT_EQ(changed.body, R"({"message":"Logged out"})");
  EXPECT_EQ(ann.Call("GET", "/me").status, 401);
  auto list = admin->Call("GET", "/users");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("$2a$"), std::string::npos);
  EXPECT_EQ(admin->Call("DELETE", ann_path).status, 204);
  EXPECT_EQ(admin->Call("GET", "/users").body.find("ann@example.com"), std::string::npos);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_FALSE(AnyLineHas(server->lines(), "new-password"));
}

TEST_F(Orvalis, ActionsThroughASession) {
  std::string data = dir_.Join("data");
  // The key from the environment must not reach a dry run's processes.
  setenv("ORVALIS_MASTER_KEY", "e2e-actions-master-key", 1);
  auto server = StartServer(data);
  unsetenv("ORVALIS_MASTER_KEY");
  ASSERT_TRUE(server);
  EXPECT_TRUE(RefusedWithoutSession({{"GET", "/actions"},
                                     {"POST", "/actions/validate-step"},
                                     {"GET", "/shell/actions"},
                                     {"POST", "/shell/actions/test"}}));
  auto admin = SignIn(*server);
  ASSERT_TRUE(admin);
  auto id_of = [](const orvalis::restframe::ClientResponse& res) {
    std::smatch id;
    EXPECT_TRUE(std::regex_search(res.body, id, std::regex(R"("id":(\d+))"))) << res.body;
    return id.size() > 1 ? id[1].str() : std::string("0");
  };

  // A SQL action, checked and dry-run against an SQLite file.
  const std::string target = dir_.Join("target.db");
  std::ofstream(target).flush();
  auto db_conn =
      admin->Call("POST", "/connections", R"({"name":"target","driver":"sqlite","dsn":")" + target + R"("})");
  ASSERT_EQ(db_conn.status, 200) << db_conn.body;
  auto sql = admin->Call("POST", "/actions", R"({"name":"count","dialect":"sqlite","steps":[
      {"order":0,"name":"one","sqlText":"SELECT 1 AS n","expectation":{"kind":"rowExists"}}]})");
  ASSERT_EQ(sql.status, 200) << sql.body;
  auto list = admin->Call("GET", "/actions");
  EXPECT_NE(list.body.find(R"("name":"count","steps":[{"expectation":{"kind":"rowExists"})"), std::string::npos)
      << list.body;
  EXPECT_EQ(admin->Call("POST", "/actions/validate-step", R"({"dialect":"sqlite","sqlText":"SELECT 1"})").body,
            R"({"issues":[],"ok":true})");
  auto dry = admin->Call("POST", "/actions/test",
                         R"({"connectionId":)" + id_of(db_conn) +
                             R"(,"steps":[{"name":"one","sqlText":"SELECT 2 AS n"}]})");
  EXPECT_EQ(dry.body, R"([{"order":1,"name":"one","status":"success","executedCode":"SELECT 2 AS n","rowsCount":1,)"
                      R"("rowsAffected":0,"resultLines":[{"n":2}],"expectationOk":true,"expectationMsg":"ok"}])");
  EXPECT_EQ(admin->Call("DELETE", "/actions/" + id_of(sql)).status, 204);

  // A shell action, checked and dry-run on this host.
  auto here = admin->Call("POST", "/shell/connections",
                          R"({"name":"here","mode":"localhost","auto_check_interval_seconds":0})");
  ASSERT_EQ(here.status, 200) << here.body;
  auto shell = admin->Call("POST", "/shell/actions", R"({"name":"greet","steps":[{"order":0,"name":"hi",
      "runMode":"command","command":"echo hi","shellPath":"","outputCaptureMaxBytes":100,
      "outputTruncation":"tail"}]})");
  ASSERT_EQ(shell.status, 200) << shell.body;
  EXPECT_EQ(admin->Call("PATCH", "/shell/actions/" + id_of(shell), R"({"enabled":false})").status, 204);
  EXPECT_NE(
      admin->Call("GET", "/shell/actions").body.find(R"("enabled":false,"id":)" + id_of(shell) + R"(,"name":"greet")"),
      std::string::npos);
  auto check = admin->Call("POST", "/shell/actions/validate", R"({"shellPath":"","scriptText":"if true; then"})");
  EXPECT_NE(check.body.find(R"("ok":false)"), std::string::npos) << check.body;
  auto run = admin->Call("POST", "/shell/actions/test",
                         R"({"shellConnectionId":)" + id_of(here) +
                             R"(,"steps":[{"name":"env","runMode":"command",)"
                             R"("command":"printenv ORVALIS_MASTER_KEY || echo none","outputCaptureMaxBytes":100}]})");
  EXPECT_NE(run.body.find(R"("stdout":"none\n")"), std::string::npos) << run.body;

  // A client that goes away mid-step ends the step's processes.
  const std::string marker = "417.25";
  std::string body = R"({"shellConnectionId":)" + id_of(here) +
                     R"(,"steps":[{"name":"slow","runMode":"command","command":"sleep )" + marker + R"("}]})";
  auto client = orvalis::restframe::TestClient::Connect(HttpPort(), false);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->SendRaw("POST /shell/actions/test HTTP/1.1\r\nHost: x\r\nCookie: " + admin->cookie() +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto sleeping = [&] { return orvalis::testutil::ProcessesWith(std::string("sleep") + '\0' + marker); };
  for (int i = 0; i < 250 && sleeping() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sleeping(), 1);
  client->reset();
  for (int i = 0; i < 500 && sleeping() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sleeping(), 0);

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

// A shell connection made, tested, duplicated and removed by a signed-in
// administrator of a fresh server; without a session every route is refused.
TEST_F(Orvalis, ShellConnectionsThroughASession) {
  std::string data = dir_.Join("data");
  auto server = StartServer(data);
  ASSERT_TRUE(server);
  EXPECT_TRUE(RefusedWithoutSession({{"GET", "/shell/connections"},
                                     {"POST", "/shell/connections/1/test"},
                                     {"POST", "/shell/connections/generate-keypair"}}));
  auto admin = SignIn(*server);
  ASSERT_TRUE(admin);

  auto created =
      admin->Call("POST", "/shell/connections",
                  R"({"name":"here","mode":"localhost","sudo_password":"s3cret","auto_check_interval_seconds":0})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(created.body, id, std::regex(R"("id":(\d+))")));
  const std::string path = "/shell/connections/" + id[1].str();
  auto tested = admin->Call("POST", path + "/test");
  EXPECT_EQ(tested.status, 200);
  EXPECT_EQ(tested.body, R"({"message":"localhost connectivity ok","ok":true})");
  auto read = admin->Call("GET", path);
  EXPECT_NE(read.body.find(R"("lastStatus":"ok")"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find(R"("sudo_password":"\u003credacted\u003e")"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find(R"("auto_check_interval_seconds":300)"), std::string::npos) << read.body;
  EXPECT_EQ(read.body.find("s3cret"), std::string::npos);
  auto copy = admin->Call("POST", path + "/duplicate");
  EXPECT_EQ(copy.status, 200);
  EXPECT_NE(copy.body.find(R"("name":"Copy Of here")"), std::string::npos) << copy.body;
  auto keys = admin->Call("POST", "/shell/connections/generate-keypair", R"({"format":"pkcs8"})");
  EXPECT_NE(keys.body.find("-----BEGIN PRIVATE KEY-----"), std::string::npos) << keys.body;
  EXPECT_EQ(admin->Call("DELETE", path).status, 204);
  auto list = admin->Call("GET", "/shell/connections");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(R"("name":"here")"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("name":"Copy Of here")"), std::string::npos) << list.body;

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  // The secret never reached the log.
  EXPECT_FALSE(AnyLineHas(server->lines(), "s3cret"));
}

// The pid of the last log record that holds `text`.
std::string PidOfLast(const std::vector<std::string>& lines, const std::string& text) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto at = it->find(" pid=");
    if (it->find(text) == std::string::npos || at == std::string::npos) continue;
    at += 5;
    return it->substr(at, it->find(' ', at) - at);
  }
  return {};
}

TEST_F(Orvalis, RestartGivesANewServerProcessOnTheSameExecutable) {
  namespace fs = std::filesystem;
  const std::string data = dir_.Join("data");
  // The server runs from a versioned copy with backups of earlier updates beside it.
  const std::string bin = dir_.Join("bin");
  fs::create_directories(bin);
  const std::string exe = bin + "/orvalis-0.0.38";
  fs::copy_file(ORVALIS_EXE, exe);
  fs::permissions(exe, fs::perms(0755));
  for (const char* planted : {"orvalis-0.0.37.old", "orvalis-0.0.38.old", "notes.old"}) {
    std::ofstream(bin + "/" + planted) << "backup";
  }

  Child server(Run(data), exe);
  ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\""));
  const std::string first_pid = PidOfLast(server.lines(), "msg=\"orvalis is running.\"");
  ASSERT_FALSE(first_pid.empty());
  EXPECT_FALSE(fs::exists(bin + "/orvalis-0.0.37.old"));
  EXPECT_FALSE(fs::exists(bin + "/orvalis-0.0.38.old"));
  EXPECT_TRUE(fs::exists(bin + "/notes.old"));
  EXPECT_TRUE(fs::exists(exe));

  // Whatever fails below, no server outlives the test.
  struct StopAtEnd {
    std::string data;
    ~StopAtEnd() { Child({"-D", data, "stop"}).Wait(); }
  } stop_at_end{data};

  Child restart({"-D", data, "restart"});
  EXPECT_EQ(restart.Wait(), 0);
  // The old process ends; the new one writes to the same output.
  EXPECT_EQ(server.WaitExit(30s), 0);
  ASSERT_TRUE(server.WaitFor("msg=\"orvalis is running.\"", 30s)) << "no new server";
  const std::string second_pid = PidOfLast(server.lines(), "msg=\"orvalis is running.\"");
  ASSERT_FALSE(second_pid.empty());
  EXPECT_NE(second_pid, first_pid);
  EXPECT_FALSE(AnyLineHas(server.lines(), "already running"));
  EXPECT_TRUE(AnyLineHas(server.lines(), "msg=\"Restarting server via RPC\""));

  Child status({"-D", data, "status"});
  EXPECT_EQ(status.Wait(), 0);
  EXPECT_TRUE(AnyLineHas(status.lines(), "Orvalis server is running."));
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + second_pid + "/exe", ec).string(), exe);

  Child stop({"-D", data, "stop"});
  EXPECT_EQ(stop.Wait(), 0);
  for (int i = 0; i < 200 && fs::exists(dir_.Join("rpc/orvalis-rpc.sock")); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(dir_.Join("rpc/orvalis-rpc.sock")));
  for (int i = 0; i < 100 && kill(std::stoi(second_pid), 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (kill(std::stoi(second_pid), 0) == 0) {
    ADD_FAILURE() << "the restarted server did not stop";
    kill(std::stoi(second_pid), SIGKILL);
  }
}

TEST_F(Orvalis, WebtaskActionsAndFeedbackThroughASession) {
  std::string data = dir_.Join("data");
  auto server = StartServer(data);
  ASSERT_TRUE(server);
  EXPECT_TRUE(RefusedWithoutSession(
      {{"GET", "/actions/webtask"}, {"POST", "/feedback/bug-report"}, {"GET", "/feedback/attachments/1"}}));
  auto admin = SignIn(*server);
  ASSERT_TRUE(admin);

  auto created = admin->Call("POST", "/actions/webtask",
                             R"({"name":"ping","steps":[{"stepOrder":1,"name":"get","method":"GET","url":"/ping"}]})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find(R"("enabled":false)"), std::string::npos) << created.body;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(created.body, id, std::regex(R"("id":(\d+))")));
  const std::string action = "/actions/webtask/" + id[1].str();
  EXPECT_EQ(admin->Call("PATCH", action, R"({"enabled":true})").status, 204);
  auto list = admin->Call("GET", "/actions/webtask");
  EXPECT_NE(list.body.find(R"("url":"/ping")"), std::string::npos) << list.body;
  EXPECT_EQ(admin->Call("DELETE", action).status, 204);
  EXPECT_EQ(admin->Call("GET", action).status, 404);

  const std::string boundary = "e2eBoundary";
  const std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"summary\"\r\n\r\nCrash\r\n--" +
                           boundary + "\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nOn start\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"trace.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\nline one\nline two\r\n--" + boundary + "--\r\n";
  auto filed = admin->Call("POST", "/feedback/bug-report", form, "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(filed.body, R"({"id":1})");
  auto reports = admin->Call("GET", "/feedback/bug-reports");
  EXPECT_NE(reports.body.find(R"("fileName":"trace.txt")"), std::string::npos) << reports.body;
  auto file = admin->Call("GET", "/feedback/attachments/1");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "line one\nline two");
  EXPECT_EQ(file.Header("Content-Disposition"), R"(inline; filename="trace.txt")");
  EXPECT_EQ(file.Header("Content-Security-Policy"), "sandbox");
  std::vector<std::string> stored;
  for (const auto& e : std::filesystem::directory_iterator(data + "/feedback")) stored.push_back(e.path().filename());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(std::regex_match(stored[0], std::regex(R"(bug_1_\d+\.txt)"))) << stored[0];
  EXPECT_EQ(admin->Call("DELETE", "/feedback/bug-report/1").status, 204);
  EXPECT_TRUE(std::filesystem::is_empty(data + "/feedback"));

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

TEST_F(Orvalis, UpdateCheckReadsTheManifestOverVerifiedHttps) {
  const std::string data = dir_.Join("data");
  std::filesystem::create_directories(data);
  ASSERT_TRUE(orvalis::db::EnsureSQLiteFile(data + "/orvalis.db").has_value());
  orvalis::webtaskrun::TestServer releases(orvalis::webtaskrun::TestServer::Scheme::kHttps);
  releases.SetDocument("/latest.json", R"({"server": {"version": "0.0.39", "release_date": "2026-12-01"},
                                          "orvalis-agent": {"version": "0.0.12"}})");
  Child save({"-D", data, "settings", "save", "updater_manifest_url", releases.URL("/latest.json")});
  ASSERT_EQ(save.Wait(), 0);

  // The update server's certificate is trusted only when the build's test
  // seam names it; otherwise the check fails on the certificate.
  Child untrusted({"-D", data, "update", "check"});
  EXPECT_EQ(untrusted.Wait(), 1);
  EXPECT_TRUE(AnyRecord(untrusted.lines(), "ERROR", "run command", "error=\"check for updates: "));
  EXPECT_FALSE(AnyLineHas(untrusted.lines(), "Current version:"));

  std::ofstream(dir_.Join("ca.pem")) << orvalis::webtaskrun::TestCert().cert_pem;
  setenv("ORVALIS_TEST_UPDATE_CA_FILE", dir_.Join("ca.pem").c_str(), 1);
  Child trusted({"-D", data, "update", "check"});
  int status = trusted.Wait();
  unsetenv("ORVALIS_TEST_UPDATE_CA_FILE");
  EXPECT_EQ(status, 0);
  // A development build is never behind a release.
  EXPECT_TRUE(InOrder(trusted.lines(), {"Current version: " ORVALIS_VERSION, "Orvalis is up to date."}));
  // The refused handshake never got as far as a request.
  EXPECT_EQ(releases.RequestCount("/latest.json"), 1u);
}

// The web front of a fresh server: the application's page to a browser
// before anyone signed in, then the activity log, its feed and export, the
// inbox, the summary and the guide of the operator who set it up (the
// sign-ins of the setup are in the log, stored by the running server).
TEST_F(Orvalis, WebFrontOfASignedInOperator) {
  using orvalis::restframe::Fetch;
  std::string data = dir_.Join("data");
  auto server = StartServer(data);
  ASSERT_TRUE(server);
  const auto http = HttpPort();
  auto status = Fetch(http, false, {.method = "GET", .target = "/server/status", .headers = {}, .body = ""});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"status":"uninitialized"})");
  auto page = Fetch(http, false, {.method = "GET", .target = "/jobs", .headers = {{"Sec-Fetch-Mode", "navigate"}}, .body = ""});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  auto root = Fetch(http, false, {.method = "GET", .target = "/", .headers = {}, .body = ""});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, page->body) << "the same index.html";
  auto redirect = Fetch(http, false, {.method = "GET", .target = "/index.html", .headers = {}, .body = ""});
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  auto script = Fetch(http, false, {.method = "GET", .target = "/help", .headers = {{"Accept", "application/json"}}, .body = ""});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 401);
  auto admin = SignIn(*server);
  ASSERT_TRUE(admin);

  auto feed = JsonOf(admin->Call("GET", "/activity"));
  std::vector<std::string> actions;
  for (const auto& item : feed["items"]) actions.push_back(item["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"Logged in", "System initialized", "Logged in as Admin",
                                               "Admin login code generated"}))
      << feed.dump();
  EXPECT_EQ(feed["items"][2]["user"], "Orvalis System");
  EXPECT_EQ(feed["items"][0]["user"], "Administrator");

  auto csv = admin->Call("GET", "/activity/export?action=System");
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv");
  EXPECT_TRUE(std::regex_match(csv.body, std::regex("When,User,Action,Details\n[^,]+,Orvalis System,System initialized,\n")))
      << csv.body;
  auto pdf = admin->Call("GET", "/activity/export?format=pdf");
  EXPECT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_TRUE(pdf.body.starts_with("%PDF-"));

  EXPECT_EQ(admin->Call("GET", "/notifications/recent").status, 200);
  EXPECT_EQ(admin->Call("POST", "/notifications/mark-seen", R"({"ids":[1,2]})").status, 204);
  auto summary = JsonOf(admin->Call("GET", "/dashboard/summary"));
  EXPECT_EQ(summary["stats"]["jobs"], 0) << summary.dump();
  // The sign-ins are left out of the summary; the mark just made is in it.
  ASSERT_EQ(summary["activity"].size(), 4u) << summary.dump();
  EXPECT_EQ(summary["activity"][0]["text"], "Marked notifications as read");
  EXPECT_EQ(summary["activity"][1]["text"], "System initialized");

  auto guide = JsonOf(admin->Call("GET", "/help"));
  EXPECT_TRUE(guide["markdown"].get<std::string>().starts_with("# Orvalis User Guide\n"));

  EXPECT_TRUE(RefusedWithoutSession({{"GET", "/activity"}}, ""));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

}  // namespace
