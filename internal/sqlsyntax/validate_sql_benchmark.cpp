// Checks per second of a typical statement, per dialect (warm caches; the
// first check of a dialect warms them and is left out of the timing).

#include <benchmark/benchmark.h>

#include "internal/sqlsyntax/validate_sql.h"

namespace orvalis::sqlsyntax {
namespace {

constexpr const char* kTypical =
    "SELECT u.id, u.name, count(*) AS orders FROM users u JOIN orders o ON o.user_id = u.id "
    "WHERE o.total > 10 AND u.name LIKE 'a%' GROUP BY u.id, u.name HAVING count(*) > 2 ORDER BY 3 DESC";

void BM_ValidateSQL(benchmark::State& state, const char* dialect) {
  if (!ValidateSQL(dialect, kTypical, {}).ok) {
    state.SkipWithError("the typical statement does not pass");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(ValidateSQL(dialect, kTypical, {}));
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time: the calling thread only waits while the dialect's thread parses.
BENCHMARK_CAPTURE(BM_ValidateSQL, postgres, "postgres")->UseRealTime();
BENCHMARK_CAPTURE(BM_ValidateSQL, mysql, "mysql")->UseRealTime();
BENCHMARK_CAPTURE(BM_ValidateSQL, sqlite, "sqlite")->UseRealTime();
BENCHMARK_CAPTURE(BM_ValidateSQL, tsql, "tsql")->UseRealTime();
// Request threads checking one dialect at once share its one parse thread.
BENCHMARK_CAPTURE(BM_ValidateSQL, postgres_4_callers, "postgres")->Threads(4)->UseRealTime();

}  // namespace
}  // namespace orvalis::sqlsyntax

BENCHMARK_MAIN();
