// Latency of GET /agents through a real loopback socket: 1,000 enrolled
// agents with their host facts, 100 of them connected, and a release already
// known from a loopback update server, so no listing waits on a check.
// Goal: p50 under 30 ms. Reports p50 and p99 of the round trip and the
// process's CPU time per request.
// Not a test: build/ovrestapi/agentsapi/agents_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>

#include "internal/agentmux/fake_conn.h"
#include "internal/db/db_testing.h"
#include "internal/log/log.h"
#include "internal/testutil/testutil.h"
#include "internal/updater/releases.h"
#include "internal/webtaskrun/testserver.h"
#include "ovrestapi/agentsapi/agentsapi.h"
#include "restframe/http_server.h"
#include "restframe/testclient.h"

namespace orvalis::agentsapi {
namespace {

using namespace std::chrono;

constexpr int kAgents = 1000;
// The connected agents are picked seven rows apart, at index i * 7, so the last of the 100 is
// agent 693. The highest index has to stay below kAgents: 143 connected agents would reach 994,
// while 144 would reach 1001, past the end of the seeded vector.
constexpr int kConnected = 100;

class Server {
 public:
  Server() {
    log::InstallDefault(
        std::make_shared<log::Sink>(log::Sink{.level = log::Level::kWarn, .defaults = {}, .write = log::StdoutWriter()}));
    (void)store_.pool().Exec("PRAGMA journal_mode=WAL;");
    updates_.SetDocument("/latest.json",
                         R"({"server": {"version": "0.0.39"}, "orvalis-agent": {"version": "0.0.12"}})");
    if (!releases_.CheckForUpdates("0.0.38")) throw std::runtime_error("the manifest did not load");
    Seed();

    auto& r = frame_.router();
    // Stands in for the sign-in step by putting user 5 under "user" on the request.
    r.Use([](router::RequestContext& c) {
      db::models::OvUser user;
      user.ID = 5;
      c.Set("user", user);
    });
    // The handlers get raw pointers to members of this object, so the Server has to outlive the
    // requests it serves.
    AgentsEnv env;
    env.q = &store_.q();
    env.clock = &clock_;
    env.manager = &manager_;
    env.releases = &releases_;
    agentsAdminRouter(r, [](router::RequestContext&) {}, env);
    frame_.LogLevel = static_cast<int>(log::Level::kDebug);  // GET requests are not logged, as in the server
    // Port 0 lets the system choose a free port, which is known only after the start; port_ is
    // therefore read last.
    frame_.SetListeningAddresses({"127.0.0.1:0"});
    if (!frame_.StartHttpServer()) throw std::runtime_error("the frame did not start");
    port_ = frame_.HttpPorts().at(0);
  }

  std::uint16_t port() const { return port_; }

 private:
  void Seed() {
    std::vector<db::models::Agent> agents;
    for (int i = 0; i < kAgents; ++i) {
      db::models::Agent a;
      a.UUID = agentmux::NewUUID();
      a.Name = "build-" + std::to_string(i);
      a.Status = "active";
      a.PublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
      // Multiples of three get 0.0.12, the release in the manifest, and the others 0.0.11: 334
      // agents are current and 666 are behind.
      a.Version = i % 3 ? "0.0.11" : "0.0.12";
      a.Os = "linux";
      a.Arch = "amd64";
      a.OsVersion = "12";
      a.OsType = "debian";
      a.RunningUser = "svc";
      a.LastSeenIP = "10.0.0." + std::to_string(i % 250);
      // Spreads the last contact over time: agent 0 was seen just now, agent 999 16 minutes and 39
      // seconds ago.
      a.LastSeenAt = clock_.Now() - seconds(i);
      a.ApprovedByUserID = 1;
      a.ApprovedAt = clock_.Now() - hours(24);
      a.MetadataJSON = base::Json{{"user", "svc"}, {"os", "linux"}, {"arch", "amd64"}};
      agents.push_back(std::move(a));
    }
    if (auto created = store_.q().Agent.Create(agents); !created) {
      throw std::runtime_error("seed: " + created.error().message());
    }
    for (int i = 0; i < kConnected; ++i) {
      manager_.Register(std::make_shared<agentmux::FakeConn>(agents[static_cast<std::size_t>(i * 7)].UUID));
    }
  }

  base::FakeClock clock_{base::SystemClock().Now()};
  db::testing::ScratchStore store_;
  agentmux::Manager manager_;
  webtaskrun::TestServer updates_{webtaskrun::TestServer::Scheme::kHttps};
  // Built by a lambda called on the spot. It reads clock_ and updates_, which must stay declared
  // above it because members are initialised in declaration order.
  updater::Releases releases_{[this] {
    updater::Releases::Options o;
    o.clock = &clock_;
    o.http = updater::NewUpdateRunner(webtaskrun::TestCert().cert_pem);
    o.manifest_url = updates_.URL("/latest.json");
    o.version = "0.0.38";
    return o;
  }()};
  restframe::HttpFrame frame_;
  std::uint16_t port_ = 0;
};

void BM_ListAgents(benchmark::State& state) {
  // Static, so seeding and startup happen once, on the first entry, even if the benchmark function
  // is called again; both finish before cpu_before is taken.
  static Server server;
  auto client = restframe::TestClient::Connect(server.port(), false);
  if (!client) return state.SkipWithError(client.error().message().c_str());
  std::vector<double> ms;
  std::size_t bytes = 0;
  // Process-wide CPU time, so the figure covers the client's work as well as the server's threads.
  const double cpu_before = testutil::ProcessCpuMs();
  for (auto _ : state) {
    // The sample spans only Send; the status check below falls outside it.
    auto start = steady_clock::now();
    auto res = (*client)->Send({"GET", "/agents", {}, ""});
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    if (!res || res->status != 200) {
      std::string why = res ? std::to_string(res->status) + " " + res->body : res.error().message();
      return state.SkipWithError(why.c_str());
    }
    bytes = res->body.size();
  }
  state.counters["p50_ms"] = testutil::Percentile(ms, 0.50);
  state.counters["p99_ms"] = testutil::Percentile(ms, 0.99);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["cpu_ms"] = (testutil::ProcessCpuMs() - cpu_before) / static_cast<double>(ms.size());
}

// Real time is used because the request is handled outside the benchmark's own thread, whose CPU
// time would miss that work. With 300 iterations, only about three samples lie above the p99.
BENCHMARK(BM_ListAgents)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalis::agentsapi

BENCHMARK_MAIN();
