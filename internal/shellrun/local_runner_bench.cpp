// Overhead of a local shell run against starting /bin/sh -c true and
// waiting for it with nothing else around (goal: within 1.3x).
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "internal/shellrun/local_runner.h"

extern char** environ;

namespace orvalis::shellrun {
namespace {

ShellCommand TrueCommand() {
  ShellCommand cmd;
  cmd.command = "true";
  return cmd;
}

void BM_BareSpawnAndWait(benchmark::State& state) {
  char sh[] = "/bin/sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BareSpawnAndWait)->UseRealTime()->MinTime(2.0);

void BM_RunLocalTrue(benchmark::State& state) {
  const ShellCommand cmd = TrueCommand();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = RunLocal(ctx, cmd, {});
    if (r.exit_code != 0) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunLocalTrue)->UseRealTime()->MinTime(2.0);

// As a step runs it: variables, and a fresh context with the step's time
// limit per run (the context's own cost shows here).
void BM_RunLocalTrueAsAStep(benchmark::State& state) {
  ShellCommand cmd = TrueCommand();
  cmd.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}};
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto r = RunLocal(ctx, cmd, {});
    cancel();
    if (r.exit_code != 0) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunLocalTrueAsAStep)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace orvalis::shellrun

BENCHMARK_MAIN();
