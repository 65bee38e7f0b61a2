// NextRunTime calls per second for the documents the scheduler loop asks
// about most: a cron expression and a structured rule (goal: over 100,000
// calls per second each).

#include <benchmark/benchmark.h>

#include "internal/base/time_text.h"
#include "internal/scheduler/schedule.h"

namespace orvalis::scheduler {
namespace {

// A Saturday afternoon, so the mon-fri cron has to pass over the weekend to Monday 2025-06-16
// 09:00, and the two-week rule finds its next run at that same minute.
ZonedTime Reference() { return ZonedTime{*base::ParseRFC3339("2025-06-14T13:07:00Z"), Zone::Utc()}; }

void Run(benchmark::State& state, const char* doc) {
  ScheduleEnv env{&base::SystemClock(), Zone::Utc()};
  ZonedTime ref = Reference();
  // One untimed call comes first, so a document that stops giving a run is reported instead of
  // being timed as a quick failure. The argument is 0 when a run is expected and 1 when finding
  // none is the point.
  if (!NextRunTime(doc, ref, env) && state.range(0) == 0) state.SkipWithError("document has no next run");
  // The document goes in as text on each pass, so decoding it is part of the measured cost.
  for (auto _ : state) benchmark::DoNotOptimize(NextRunTime(doc, ref, env));
  state.SetItemsProcessed(state.iterations());
}

void BM_Cron(benchmark::State& state) {
  Run(state, R"({"kind":"recurring","mode":"cron","startAt":"2025-01-01T00:00:00Z","cron":"0 9 * * mon-fri"})");
}

void BM_CronZonePrefix(benchmark::State& state) {
  Run(state,
      R"({"kind":"recurring","mode":"cron","startAt":"2025-01-01T00:00:00Z","cron":"CRON_TZ=Europe/Berlin 30 2 * * *"})");
}

// Searches the whole five-year horizon and finds nothing.
void BM_CronNeverMatching(benchmark::State& state) {
  Run(state, R"({"kind":"recurring","mode":"cron","startAt":"2025-01-01T00:00:00Z","cron":"0 0 30 2 *"})");
}

void BM_StructuredWeekly(benchmark::State& state) {
  Run(state,
      R"({"kind":"recurring","mode":"structured","startAt":"2025-01-01T00:00:00Z",
          "rule":{"freq":"week","interval":2,"weekdays":[1,3,5],"time":"09:00"}})");
}

void BM_StructuredMonthlyOrdinal(benchmark::State& state) {
  Run(state,
      R"({"kind":"recurring","startAt":"2025-01-01T00:00:00Z",
          "rule":{"freq":"month","mode":"ordinal","ordinal":"last","weekday":"weekday","time":"18:00"}})");
}

BENCHMARK(BM_Cron)->Arg(0);
BENCHMARK(BM_CronZonePrefix)->Arg(0);
// Argument 1 lets the empty answer through: 30 February never comes, and with 0 the check in Run
// would skip this benchmark.
BENCHMARK(BM_CronNeverMatching)->Arg(1);
BENCHMARK(BM_StructuredWeekly)->Arg(0);
BENCHMARK(BM_StructuredMonthlyOrdinal)->Arg(0);

}  // namespace
}  // namespace orvalis::scheduler

BENCHMARK_MAIN();
