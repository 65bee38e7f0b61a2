// Throughput of the text work a step does besides running: substituting
// variables into a command, evaluating an assert expectation and looking a
// JSONPath up in a response body.

#include <benchmark/benchmark.h>

#include "internal/execution/expect_shell_web.h"
#include "internal/execution/expect_sql.h"
#include "internal/execution/jsonpath.h"
#include "internal/execution/templates.h"

namespace orvalis::execution {
namespace {

// Built once, on the first call, and handed out by reference, so later iterations do not pay for
// building the map.
const Vars& BenchVars() {
  static const Vars vars{{"host", Value("db1.example.net")}, {"port", Value(5432)}, {"user", Value("app")},
                         {"ratio", Value(0.25)},             {"limit", Value("10")}};
  return vars;
}

// Uses both placeholder forms, ${name} and {{ name }}, and names host twice, so one pass meets
// five placeholders.
const std::string kCommand =
    "pg_dump -h ${host} -p {{ port }} -U ${user} --table=orders --where='ratio > ${ratio}' | gzip > /backup/${host}.gz";

const std::string kBody = R"({"user": {"id": 42, "name": "ann", "roles": ["admin", "ops"]},
  "items": [{"id": 1, "price": 8.95}, {"id": 2, "price": 12.99}, {"id": 3, "price": 3.5}], "next": null})";

void BM_SubstituteVars(benchmark::State& state) {
  // DoNotOptimize keeps the compiler from dropping a call whose result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(substituteVars(kCommand, &BenchVars()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubstituteVars);

void BM_AssertExpectation(benchmark::State& state) {
  // Parsed outside the loop, so only evaluation is timed. The 3 rows passed below lie between 1
  // and the limit of 10, while the 0 affected rows do not meet the part after ||.
  const base::Json expectation = base::Json::parse(R"({"assert": "rows_count >= 1 && rows_count <= ${limit} || rows_affected > 0"})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluateExpectation(expectation, 3, 0, {}, &BenchVars()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssertExpectation);

void BM_JsonPathLookup(benchmark::State& state) {
  const base::Json doc = base::Json::parse(kBody);
  // The filter has to look at all three items; the prices 8.95 and 3.5 are below 10, those of ids
  // 1 and 3.
  for (auto _ : state) benchmark::DoNotOptimize(JsonPathLookup("$.items[?(@.price < 10)].id", doc));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonPathLookup);

// The jsonPath expectation end to end: parse the body, look up, compare.
void BM_JsonPathExpectation(benchmark::State& state) {
  // The body holds id as the number 42 and the expectation gives the text "42", so the comparison
  // crosses types.
  const base::Json expectation = base::Json::parse(R"({"kind": "jsonPath", "path": "$.user.id", "value": "42"})");
  const WebResponseView response{200, nullptr, kBody, {}};
  for (auto _ : state) benchmark::DoNotOptimize(evaluateWebTaskExpectation(expectation, response, &BenchVars()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonPathExpectation);

}  // namespace
}  // namespace orvalis::execution
