// The caller's time of TryCreateNotification (the failure streaks hold the
// job runner's lock across it) with 1, 20 and 200 user accounts, and the
// dispatch hand-off alone. Run by hand, not by ctest.

#include <benchmark/benchmark.h>

#include "internal/db/db_testing.h"
#include "internal/log/log_capture.h"
#include "internal/notify/dispatch.h"
#include "internal/notify/notifications.h"

namespace orvalis::notify {
namespace {

void BM_TryCreateNotification(benchmark::State& state) {
  log::CaptureLog quiet(log::Level::kError);
  db::testing::ScratchStore store;
  // The server's journal settings.
  (void)store.pool().Exec("PRAGMA journal_mode=WAL;");
  (void)store.pool().ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
  for (int i = 0; i < state.range(0); ++i) {
    db::models::OvUser u;
    u.Email = "u" + std::to_string(i) + "@example.com";
    u.Name = "u";
    u.Enabled = true;
    (void)store.q().OvUser.Create(u);
  }
  ssebroker::Broker broker;
  DispatchOptions o;
  o.query = &store.q();
  o.settings = [] { return db::models::OvSetting{}; };
  Dispatcher dispatcher(std::move(o));
  Notifications notes(NotificationsOptions{
      .query = &store.q(), .broker = &broker, .dispatch = [&](Notification n) { dispatcher.Submit(std::move(n)); }});
  const base::Json data = {{"job_id", 1}, {"job_name", "nightly"}, {"status", "error"}, {"message", "boom"}};
  for (auto _ : state) notes.TryCreateNotification("job", "error", "Job 'nightly' finished: boom", std::nullopt, data);
  dispatcher.Drain();
}
BENCHMARK(BM_TryCreateNotification)->Arg(1)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DispatchHandOff(benchmark::State& state) {
  log::CaptureLog quiet(log::Level::kError);
  db::testing::ScratchStore store;
  DispatchOptions o;
  o.query = &store.q();
  o.settings = [] { return db::models::OvSetting{}; };
  Dispatcher dispatcher(std::move(o));
  Notification n;
  n.ID = 1;
  n.Category = "job";
  n.Severity = "error";
  n.Subject = "s";
  n.Data = base::Json{{"job_id", 1}};
  std::size_t i = 0;
  for (auto _ : state) {
    dispatcher.Submit(n);
    if (++i % 5000 == 0) {
      state.PauseTiming();
      dispatcher.Drain();
      state.ResumeTiming();
    }
  }
  dispatcher.Drain();
}
BENCHMARK(BM_DispatchHandOff)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvalis::notify

BENCHMARK_MAIN();
