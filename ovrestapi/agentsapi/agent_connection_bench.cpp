// The agent connection under load, over real TLS sockets on loopback:
//  - BM_RequestRoundTrips: Request round trips through one connection to a
//    test agent from 16 callers at once (goal: at least 10,000 per second,
//    p50 under 2 ms);
//  - BM_IdleAgents: 1,000 idle agents connected from a separate process,
//    the orvalis-test-agent executable (goal: no server thread per
//    connection, under 100 KiB of the server's resident memory each).
// Both processes raise the soft open-files limit to the hard limit first.
// Not a test: build/ovrestapi/agentsapi/agent_connection_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/agentmux/manager.h"
#include "internal/db/db_testing.h"
#include "internal/log/log.h"
#include "internal/testagent/agent_key.h"
#include "internal/testagent/test_agent.h"
#include "internal/testutil/testutil.h"
#include "ovrestapi/agentsapi/agentsapi.h"
#include "restframe/http_server.h"
#include "restframe/tls_files.h"

// Requests are written with designated initializers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalis::agentsapi {
namespace {

using namespace std::chrono;

// Each connection takes a file descriptor, so 1,000 agents can exceed a common soft limit. A
// process may raise its soft limit up to the hard one without privileges. A failure is ignored,
// and the benchmark goes on with the old limit.
void RaiseOpenFiles() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// A value of /proc/self/status ("VmRSS" in KiB, "Threads").
long Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a longer name with the same beginning from matching. For "VmRSS:   20480
    // kB", stol skips the blanks, stops at the unit and gives 20480.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The agent endpoint on one TLS listener, on a scratch store.
class Server {
 public:
  // The steps depend on each other: the listener must run before its port is known, and the port
  // must be known before the agent routes are set up with it.
  Server() {
    RaiseOpenFiles();
    // Lines below warning level are dropped, so ordinary logging does not add to the measured
    // times.
    log::InstallDefault(
        std::make_shared<log::Sink>(log::Sink{.level = log::Level::kWarn, .defaults = {}, .write = log::StdoutWriter()}));
    (void)store_.pool().Exec("PRAGMA journal_mode=WAL;");
    auto pair = restframe::generateSelfSignedCertFiles(dir_.Join("c.pem"), dir_.Join("k.pem"));
    if (!pair) throw std::runtime_error(pair.error().message());
    // Port 0 lets the system choose a free port, which is read back after the start.
    frame_.SetHTTPSListeningAddresses({"127.0.0.1:0"});
    if (!frame_.StartHttpsServer(pair->cert, pair->key, false)) throw std::runtime_error("the frame did not start");
    port_ = frame_.HttpsPorts().at(0);
    AgentsEnv env;
    env.q = &store_.q();
    env.manager = &manager_;
    // AgentPortInEffect returns a forced port before it looks at the settings, so this listener
    // counts as the agent port.
    env.forced_agent_port = port_;
    agentWSRouter(frame_.router(), env);
  }

  // VerifyAgentToken needs an active row with a base64 key, so an agent must be seeded before it
  // connects.
  void Seed(const std::string& uuid, const std::string& key) {
    db::models::Agent a;
    a.UUID = uuid;
    a.Name = "bench";
    a.Status = "active";
    a.PublicKey = key;
    if (!store_.q().Agent.Create(a)) throw std::runtime_error("seed agent");
  }
  std::uint16_t port() const { return port_; }
  agentmux::Manager& manager() { return manager_; }
  const testutil::TempDir& dir() const { return dir_; }

 private:
  // Members are destroyed in reverse order, so if the constructor throws, the frame goes before
  // the manager and the store that its routes point to.
  testutil::TempDir dir_;
  db::testing::ScratchStore store_;
  agentmux::Manager manager_;
  restframe::HttpFrame frame_;
  std::uint16_t port_ = 0;
};

Server& TheServer() {
  // Created at first use and shared by both benchmarks, so they run against the same port and
  // store.
  static auto* server = new Server();  // outlives the benchmarks' threads
  return *server;
}

// All callers share one Conn, so the figures show how well a single connection carries overlapping
// requests. The agent gives a canned reply, which keeps its own work small.
void BM_RequestRoundTrips(benchmark::State& state) {
  Server& server = TheServer();
  testagent::AgentKey key;
  const std::string uuid = agentmux::NewUUID();
  server.Seed(uuid, key.PublicKeyBase64());
  auto agent = testagent::TestAgent::Connect(
      {.port = server.port(), .token = key.Sign(testagent::AgentKey::Claims(uuid, "bench"))});
  if (!agent) return state.SkipWithError(agent.error().message().c_str());
  (*agent)->SetBehaviour("bench.echo", {.kind = testagent::Behaviour::kCanned, .reply_type = "bench.echo.ok",
                                        .reply_payload = base::Json{{"ok", true}}});
  std::shared_ptr<agentmux::Conn> conn;
  // Waits up to 500 times 10 ms, about five seconds, for the server to list the connection, which
  // may happen after Connect has returned on the agent's side.
  for (int i = 0; i < 500 && !conn; ++i, std::this_thread::sleep_for(10ms)) conn = server.manager().Get(uuid);
  if (!conn) return state.SkipWithError("the agent did not register");

  constexpr int kCallers = 16;
  const auto per_caller = static_cast<std::size_t>(state.range(0));
  // Each caller appends to its own vector, so the timings need no lock.
  std::vector<std::vector<double>> ms(kCallers);
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> callers;
    const auto start = steady_clock::now();
    for (int c = 0; c < kCallers; ++c) {
      // The index is captured by value because the loop changes it; the other captures are
      // references that stay valid until the joins below.
      callers.emplace_back([&, c] {
        const base::OrderedJson payload{{"n", c}};
        for (std::size_t i = 0; i < per_caller; ++i) {
          const auto t0 = steady_clock::now();
          auto reply = conn->Request(base::Context::Background(), "bench.echo", payload);
          // Failed requests are timed too, so the percentiles should be read together with the
          // failures counter.
          ms[c].push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
          if (!reply || reply->type != "bench.echo.ok") ++failures;
        }
      });
    }
    for (auto& t : callers) t.join();
    // Covers starting and joining the threads. With 5,000 requests per caller there are 80,000 in
    // all, so the goal of 10,000 per second means eight seconds or less.
    const double seconds = duration<double>(steady_clock::now() - start).count();
    state.counters["per_second"] = static_cast<double>(kCallers * per_caller) / seconds;
  }
  std::vector<double> all;
  for (const auto& m : ms) all.insert(all.end(), m.begin(), m.end());
  state.counters["p50_ms"] = testutil::Percentile(all, 0.50);
  state.counters["p99_ms"] = testutil::Percentile(all, 0.99);
  state.counters["failures"] = failures.load();
}

// One iteration already holds all the requests. Real time is used because the work happens in
// threads other than the one running the benchmark.
BENCHMARK(BM_RequestRoundTrips)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reads the child's JSON lines until `count` agents said "connected".
int ReadConnected(int fd, int count) {
  FILE* in = fdopen(fd, "r");
  int connected = 0;
  char* line = nullptr;
  std::size_t cap = 0;
  // getline waits for the next line. If the child exits early, the end of the pipe ends the loop
  // and the count stays short.
  while (connected < count && getline(&line, &cap, in) > 0) {
    // Parsing without exceptions turns a line that is not JSON into a value that is not an object,
    // and it is then ignored.
    auto j = base::Json::parse(line, nullptr, false);
    const std::string event = j.is_object() ? j.value("event", "") : "";
    if (event == "connected") ++connected;
    // One failed agent means the full count cannot be expected, so waiting stops here.
    if (event == "connect failed") break;
  }
  free(line);
  return connected;
}

void BM_IdleAgents(benchmark::State& state) {
  Server& server = TheServer();
  const int count = static_cast<int>(state.range(0));
  const std::string dir = server.dir().Join("idle-agents");
  // The agents' identities first, so their rows can be seeded.
  {
    std::string cmd = std::string(ORVALIS_TEST_AGENT_EXE) + " --identity --agent-port 1 --dir " + dir + " --count " +
                      std::to_string(count);
    FILE* p = popen(cmd.c_str(), "r");
    char* line = nullptr;
    std::size_t cap = 0;
    if (p == nullptr || getline(&line, &cap, p) <= 0) return state.SkipWithError("no identity from the test agent");
    auto identity = base::Json::parse(line, nullptr, false);
    free(line);
    pclose(p);
    // All agents share one public key and differ only by uuid.
    for (const auto& a : identity["agents"]) server.Seed(a["uuid"], identity["publicKey"]);
  }
  for (auto _ : state) {
    // The server lives in this process and the agents in the child, so these figures leave out the
    // agents' own memory and threads.
    const long rss_before = Status("VmRSS"), threads_before = Status("Threads");
    int out[2];
    if (pipe(out) != 0) return state.SkipWithError("pipe");
    const pid_t child = fork();
    if (child == 0) {
      // The child's standard output becomes the pipe that ReadConnected reads.
      dup2(out[1], 1);
      close(out[0]);
      execl(ORVALIS_TEST_AGENT_EXE, ORVALIS_TEST_AGENT_EXE, "--agent-port", std::to_string(server.port()).c_str(),
            "--dir", dir.c_str(), "--count", std::to_string(count).c_str(), "--token-lifetime", "3600",
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
      // the parent.
      _exit(127);
    }
    // The parent must close its copy of the write end, or the pipe would not end when the child
    // exits.
    close(out[1]);
    const auto start = steady_clock::now();
    const int connected = ReadConnected(out[0], count);
    const double connect_s = duration<double>(steady_clock::now() - start).count();
    // "connected" is the agents' view; this waits up to about five seconds for the server's list
    // to catch up.
    for (int i = 0; i < 500 && server.manager().List().size() < static_cast<std::size_t>(count); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(2s);  // settled: handshakes done, buffers shrunk
    const long rss_after = Status("VmRSS"), threads_after = Status("Threads");
    state.counters["connected"] = connected;
    state.counters["registered"] = static_cast<double>(server.manager().List().size());
    state.counters["connect_s"] = connect_s;
    state.counters["server_threads_added"] = static_cast<double>(threads_after - threads_before);
    // VmRSS is in KiB, so for 1,000 agents a growth of 50,000 gives 50 per agent.
    state.counters["server_KiB_per_agent"] = static_cast<double>(rss_after - rss_before) / count;
    // Until waitpid collects the child its process id cannot be reused, so the signal cannot reach
    // another process even if the child has already ended.
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(out[0]);
  }
}

BENCHMARK(BM_IdleAgents)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvalis::agentsapi

// Runs both benchmarks by default; --benchmark_filter=BM_IdleAgents selects just the second.
BENCHMARK_MAIN();
