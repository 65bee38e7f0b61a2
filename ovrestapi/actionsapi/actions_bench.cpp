// Latency of the action routes through real loopback sockets, on a store in
// WAL mode (as the server runs it) holding 1,000 SQL actions and 1,000
// shell actions of 10 steps each. Each case sends its request over one
// keep-alive connection and reports p50, p95 and p99 of the round trip. Goals:
//   GET /actions                                    under 50 ms
//   GET /shell/actions                              under 50 ms
//   POST /actions/validate-step (PostgreSQL query)  under 5 ms
//   POST /shell/actions/validate (200-line script)  under 20 ms
// The step reads of the two lists alone (in process, no HTTP) show the
// store's share of a list.
// Not a test: build/ovrestapi/actionsapi/actions_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/db/db_testing.h"
#include "internal/log/log.h"
#include "internal/testutil/testutil.h"
#include "ovrestapi/actionsapi/actionsapi.h"
#include "ovrestapi/shellactionsapi/shellactionsapi.h"
#include "restframe/http_server.h"
#include "restframe/testclient.h"

namespace orvalis::actionsapi {
namespace {

using namespace std::chrono;

// The count holds for each kind: Seed writes 1,000 database and 1,000 shell actions, so the store
// has 2,000 actions and, with kSteps of 10, 20,000 steps. ReadSteps expects kActions * kSteps rows
// of one kind, that is 10,000, so both constants can change together with the check.
constexpr int kActions = 1000;
constexpr int kSteps = 10;

// The routes keep a pointer to the query object of store_, so store_ is declared before frame_:
// members are destroyed in reverse order, and the frame goes away while the store still exists.
class Server {
 public:
  Server() {
    // Only warnings and errors are written, so that log lines neither add to the measured time nor
    // mix with the benchmark's report on stdout.
    log::InstallDefault(
        std::make_shared<log::Sink>(log::Sink{.level = log::Level::kWarn, .defaults = {}, .write = log::StdoutWriter()}));
    (void)store_.pool().Exec("PRAGMA journal_mode=WAL;");
    (void)store_.pool().ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
    // All 22,000 rows go in under one transaction, which spares SQLite a commit per insert.
    // Seeding comes before the frame starts, so no request can see a half-filled store; a failure
    // throws, as timings on partial data would mean nothing.
    auto seeded = store_.q().Transaction([](db::Query& tx) { return Seed(tx); });
    if (!seeded) throw std::runtime_error("seed: " + seeded.error().message());
    auto& r = frame_.router();
    // There is no login here, so this middleware puts a fixed user into the request context under
    // the key "user".
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 5;
      c.Set("user", user);
    });
    // A null clock makes Register fall back to the system clock, while the query object must be
    // the scratch store's, since a null one would select the global db::Q.
    Register(r, {&store_.q(), nullptr});
    shellactionsapi::Register(r, {&store_.q(), nullptr});
    // Port 0 lets the system choose a free port, so the real number is known only after the start
    // and is read back from HttpPorts.
    frame_.SetListeningAddresses({"127.0.0.1:0"});
    if (!frame_.StartHttpServer()) throw std::runtime_error("the frame did not start");
    port_ = frame_.HttpPorts().at(0);
  }
  std::uint16_t port() const { return port_; }
  const db::Query& q() { return store_.q(); }

 private:
  // Writes each kind as two batches, first the actions and then their steps, because a step row
  // needs the id of its action. Any failed insert is returned as an error, which ends the
  // surrounding transaction and makes the constructor throw.
  static base::Status Seed(db::Query& tx) {
    const base::Time now = base::SystemClock().Now();
    for (const std::string kind : {"database", "shell"}) {
      std::vector<db::models::Action> actions;
      for (int i = 0; i < kActions; ++i) {
        db::models::Action a;
        // The number is not padded, so as text "database action 10" sorts before "database action
        // 2". A list by name therefore comes in another order than one by id.
        a.Name = kind + " action " + std::to_string(i);
        a.Dialect = kind == "database" ? "postgres" : "";
        a.Description = "nightly maintenance of the reporting tables";
        a.ActionType = kind;
        a.Enabled = true;
        a.CreatedAt = a.UpdatedAt = now;
        actions.push_back(std::move(a));
      }
      // Create fills in the ID of each row in the vector; the step loops below dereference it, so
      // this must succeed first.
      if (auto s = tx.Action.Create(actions); !s) return base::Fail(s.error());
      if (kind == "database") {
        std::vector<db::models::ActionStep> steps;
        for (const auto& a : actions) {
          for (int n = 0; n < kSteps; ++n) {
            db::models::ActionStep s;
            s.ActionID = *a.ID;
            s.StepOrder = n;
            s.Name = "step " + std::to_string(n);
            s.SqlText = "UPDATE report_" + std::to_string(n) + " SET refreshed_at = now() WHERE day = {{ day }}";
            s.Expectation = base::Json{{"kind", "rowsAffected"}, {"min", 1}};
            s.OnFailure = "exit";
            steps.push_back(std::move(s));
          }
        }
        if (auto s = tx.ActionStep.Create(steps); !s) return base::Fail(s.error());
      } else {
        std::vector<db::models::ShellActionStep> steps;
        for (const auto& a : actions) {
          for (int n = 0; n < kSteps; ++n) {
            db::models::ShellActionStep s;
            s.ActionID = *a.ID;
            s.StepOrder = n;
            s.Name = "step " + std::to_string(n);
            s.RunMode = "command";
            s.Command = "rsync -a /srv/data/" + std::to_string(n) + "/ backup:/srv/data/";
            s.ShellPath = "/bin/bash";
            s.EnvJSON = base::Json{{"RSYNC_RSH", "ssh -o BatchMode=yes"}};
            s.OutputCaptureMaxBytes = 65536;
            s.OutputTruncation = "tail";
            s.OnFailure = "exit";
            steps.push_back(std::move(s));
          }
        }
        if (auto s = tx.ShellActionStep.Create(steps); !s) return base::Fail(s.error());
      }
    }
    return base::Ok();
  }

  db::testing::ScratchStore store_;
  restframe::HttpFrame frame_;
  std::uint16_t port_ = 0;
};

// The static is built on the first call and then shared, so the seeding is paid once for all
// cases. Callers reach it before their timed loop starts, which keeps that cost out of the
// samples.
Server& Shared() {
  static Server server;
  return server;
}

// Sends the same request over one connection in every iteration and keeps each round trip's time,
// since the benchmark library itself reports a mean and the goals are set on percentiles. The
// connection is opened before the loop and is not part of any sample.
void BM_Request(benchmark::State& state, const std::string& method, const std::string& target,
                const std::string& body) {
  auto client = restframe::TestClient::Connect(Shared().port(), false);
  if (!client) return state.SkipWithError(client.error().message().c_str());
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = steady_clock::now();
    auto res = (*client)->Send({method, target, {}, body});
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    // Checked after the clock is read, so the comparison costs nothing in the sample. The first
    // failure ends the case with the status and body as its message, because a fast error answer
    // would otherwise improve the figures.
    if (!res || res->status != 200) {
      std::string why = res ? std::to_string(res->status) + " " + res->body : res.error().message();
      return state.SkipWithError(why.c_str());
    }
    // The size of the last answer; it shows that a list really carried its rows.
    bytes = res->body.size();
  }
  state.counters["p50_ms"] = testutil::Percentile(ms, 0.50);
  state.counters["p95_ms"] = testutil::Percentile(ms, 0.95);
  state.counters["p99_ms"] = testutil::Percentile(ms, 0.99);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The store's part of a list: the one read of every step, as the list
// handlers make it, each row decoded and dropped.
template <typename Table>
void ReadSteps(benchmark::State& state, const Table& table, const std::string& kind) {
  const db::Query& q = Shared().q();
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = steady_clock::now();
    int rows = 0;
    // The same join, filter and order as the step query in listActions; a change there has to be
    // repeated here, or this no longer measures the store's share of that list.
    auto read = table.Join(q.Action, q.Action.ID.EqCol(table.ActionID))
                    .Where(q.Action.ActionType.Eq(kind))
                    .Order(q.Action.ID.Asc())
                    .Order(table.StepOrder.Asc())
                    .Order(table.ID.Asc())
                    .Each([&](auto&) -> base::Status {
                      ++rows;
                      return base::Ok();
                    });
    // Counting the rows guards against timing a read that ended early or found nothing: anything
    // but 10,000 rows fails the case before its time is recorded.
    if (!read || rows != kActions * kSteps) return state.SkipWithError("step read failed");
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  state.counters["p50_ms"] = testutil::Percentile(ms, 0.50);
}
void BM_ReadSqlSteps(benchmark::State& state) { ReadSteps(state, Shared().q().ActionStep, "database"); }
void BM_ReadShellSteps(benchmark::State& state) { ReadSteps(state, Shared().q().ShellActionStep, "shell"); }
// Two seconds of iterations give the percentiles more samples: a read of 50 ms is repeated about
// 40 times.
BENCHMARK(BM_ReadSqlSteps)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadShellSteps)->Unit(benchmark::kMillisecond)->MinTime(2);

// The value of region brings its own SQL quotes, because {{ region }} stands unquoted in the
// statement.
const std::string kStatement = base::Json{
    {"dialect", "postgres"},
    {"sqlText",
     "SELECT o.id, o.placed_at, c.name, sum(l.quantity * l.unit_price) AS total\n"
     "FROM orders o JOIN customers c ON c.id = o.customer_id\n"
     "LEFT JOIN order_lines l ON l.order_id = o.id\n"
     "WHERE o.placed_at >= now() - interval '7 days' AND c.region = {{ region }}\n"
     "GROUP BY o.id, o.placed_at, c.name HAVING sum(l.quantity) > 2\n"
     "ORDER BY total DESC LIMIT 50"},
    {"variables", {{"region", "'emea'"}}}}.dump();

// Two lines of header and 66 blocks of three lines.
std::string Script200() {
  std::string s = "#!/bin/sh\nset -eu\n";
  for (int i = 0; i < 66; ++i) {
    const std::string dir = "\"/srv/data/" + std::to_string(i) + "\"";
    // The directory is quoted and the slash follows outside the quotes; the shell joins both into
    // one word, as in "/srv/data/0"/. Each pass adds three lines, so the script has 2 + 66 * 3 =
    // 200.
    s += "if [ -d " + dir + " ]; then\n  rsync -a " + dir + "/ backup:/srv/ || echo \"failed $?\" >&2\nfi\n";
  }
  return base::Json{{"shellPath", "/bin/sh"}, {"scriptText", s}}.dump();
}

BENCHMARK_CAPTURE(BM_Request, list_actions, "GET", "/actions", "")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_CAPTURE(BM_Request, list_shell_actions, "GET", "/shell/actions", "")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_Request, validate_step, "POST", "/actions/validate-step", kStatement)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
// The capture macro places its arguments inside a lambda, so Script200() runs whenever the case is
// started, but before BM_Request enters its timed loop.
BENCHMARK_CAPTURE(BM_Request, validate_script, "POST", "/shell/actions/validate", Script200())
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace
}  // namespace orvalis::actionsapi

BENCHMARK_MAIN();
