// Checks per second of a typical statement, per dialect (warm caches; the
// first check of a dialect warms them and is left out of the timing), beside
// the baseline for T-SQL: the same two-stage parse on the runtime's own
// simulator and shared caches, which recomputes every full-context
// prediction. Compare in one run on a busy machine with
//   sqlsyntax_benchmark --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "TSqlLexer.h"
#include "TSqlParser.h"
#include "antlr4-runtime.h"
#include "internal/sqlsyntax/check_core.h"
#include "internal/sqlsyntax/validate_sql.h"
#include "internal/sqlsyntax/verdict_corpus.h"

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

// Every T-SQL seed statement of the verdict corpus in turn.
void BM_TSQLSeeds(benchmark::State& state) {
  const auto seeds = CorpusSeeds("tsql");
  for (const auto& sql : seeds) ValidateSQL("tsql", sql, {});
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ValidateSQL("tsql", seeds[i++ % seeds.size()], {}));
  }
  state.SetItemsProcessed(state.iterations());
}

// The parse as it was: SLL with bail-out, then the default full parse, on
// one thread with the runtime's shared caches.
bool baselineTSQL(ParsePool& pool, const std::string& sql) {
  bool ok = false;
  const std::function<void()> job = [&] {
    antlr4::ANTLRInputStream input(sql);
    TSqlLexer lexer(&input);
    lexer.removeErrorListeners();
    antlr4::CommonTokenStream tokens(&lexer);
    TSqlParser parser(&tokens);
    parser.removeErrorListeners();
    parser.setBuildParseTree(false);
    parser.setErrorHandler(std::make_shared<antlr4::BailErrorStrategy>());
    auto* sim = parser.getInterpreter<antlr4::atn::ParserATNSimulator>();
    sim->setPredictionMode(antlr4::atn::PredictionMode::SLL);
    try {
      parser.tsql_file();
      ok = true;
      return;
    } catch (const antlr4::ParseCancellationException&) {
    }
    tokens.seek(0);
    parser.reset();
    parser.setErrorHandler(std::make_shared<antlr4::DefaultErrorStrategy>());
    sim->setPredictionMode(antlr4::atn::PredictionMode::LL);
    parser.tsql_file();
    ok = parser.getNumberOfSyntaxErrors() == 0;
  };
  pool.Run(job);
  return ok;
}

void BM_TSQLBaseline(benchmark::State& state, bool seeds_in_turn) {
  static ParsePool pool(kParseStackBytes, 1);
  const std::vector<std::string> texts = seeds_in_turn ? CorpusSeeds("tsql") : std::vector<std::string>{kTypical};
  for (const auto& sql : texts) baselineTSQL(pool, sql);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(baselineTSQL(pool, texts[i++ % texts.size()]));
  }
  state.SetItemsProcessed(state.iterations());
}

// Typical T-SQL checks while another caller keeps checking a large text with
// one error, which takes seconds: they go to another parse thread.
void BM_TSQLBesideALargeCheck(benchmark::State& state) {
  const std::string large = LargeTSQLWithOneError(22 << 10);
  ValidateSQL("tsql", kTypical, {});
  std::atomic<bool> stop = false;
  std::atomic<int> large_done = 0;
  std::thread slow([&] {
    while (!stop) {
      ValidateSQL("tsql", large, {});
      ++large_done;
    }
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(ValidateSQL("tsql", kTypical, {}));
  }
  stop = true;
  slow.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["large_checks_meanwhile"] = static_cast<double>(large_done.load());
}

// Real time: the calling thread only waits while a parse thread parses.
BENCHMARK_CAPTURE(BM_ValidateSQL, postgres, "postgres")->UseRealTime();
BENCHMARK_CAPTURE(BM_ValidateSQL, mysql, "mysql")->UseRealTime();
BENCHMARK_CAPTURE(BM_ValidateSQL, sqlite, "sqlite")->UseRealTime();
BENCHMARK_CAPTURE(BM_ValidateSQL, tsql, "tsql")->UseRealTime();
BENCHMARK_CAPTURE(BM_TSQLBaseline, typical, false)->UseRealTime();
BENCHMARK(BM_TSQLSeeds)->UseRealTime();
BENCHMARK_CAPTURE(BM_TSQLBaseline, seeds, true)->UseRealTime();
BENCHMARK(BM_TSQLBesideALargeCheck)->UseRealTime()->MinTime(3);
// Request threads checking one dialect at once share its parse threads.
BENCHMARK_CAPTURE(BM_ValidateSQL, postgres_4_callers, "postgres")->Threads(4)->UseRealTime();

}  // namespace
}  // namespace orvalis::sqlsyntax

BENCHMARK_MAIN();
