// Per-statement overhead of the session runner against the raw client
// library, for SELECT 1 on SQLite and PostgreSQL (ORVALIS_TEST_PG_DSN; the
// PostgreSQL cases are skipped without it). Not a test: run it by hand.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "internal/sqlrunner/runner.h"

namespace {

using orvalis::base::Context;
using orvalis::sqlrunner::LocalRunner;
using orvalis::sqlrunner::SessionRunner;

// Creates the file once, on the first call. It has to exist beforehand: BM_SqliteRaw opens without
// the create flag, and OpenSqliteClient refuses a missing file.
std::string SqlitePath() {
  static std::string path = [] {
    auto p = (std::filesystem::temp_directory_path() / "orvalis-session-bench.db").string();
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_close(db);
    return p;
  }();
  return path;
}

// The baseline: opening stays outside the timed loop, and each round prepares, steps to the end
// and finalizes, with no statement reuse.
void BM_SqliteRaw(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(SqlitePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

void BM_SqliteSession(benchmark::State& state) {
  LocalRunner runner;
  // The timing loop runs inside the callback, so all rounds share one session and opening it is
  // not measured.
  auto st = runner.RunInSession(Context::Background(), "sqlite", SqlitePath(), [&](SessionRunner& s) {
    for (auto _ : state) benchmark::DoNotOptimize(s.Query(Context::Background(), "SELECT 1", {}, 1));
    return orvalis::base::Ok();
  });
  // When the session cannot be opened the callback never runs, so the failure is reported as a
  // skip.
  if (!st) state.SkipWithError(st.error().message().c_str());
}

const char* PgDsn() { return std::getenv("ORVALIS_TEST_PG_DSN"); }

// PQexec collects the whole result before returning, whereas PgSession::Query reads in single-row
// mode; the difference from BM_PostgresSession includes that.
void BM_PostgresRaw(benchmark::State& state) {
  if (PgDsn() == nullptr) return state.SkipWithError("ORVALIS_TEST_PG_DSN is not set");
  PGconn* conn = PQconnectdb(PgDsn());
  for (auto _ : state) {
    PGresult* res = PQexec(conn, "SELECT 1");
    benchmark::DoNotOptimize(PQgetvalue(res, 0, 0));
    PQclear(res);
  }
  PQfinish(conn);
}

void BM_PostgresSession(benchmark::State& state) {
  // Checked before PgDsn() becomes a string_view, which must not be built from a null pointer.
  if (PgDsn() == nullptr) return state.SkipWithError("ORVALIS_TEST_PG_DSN is not set");
  LocalRunner runner;
  auto st = runner.RunInSession(Context::Background(), "postgres", PgDsn(), [&](SessionRunner& s) {
    for (auto _ : state) benchmark::DoNotOptimize(s.Query(Context::Background(), "SELECT 1", {}, 1));
    return orvalis::base::Ok();
  });
  if (!st) state.SkipWithError(st.error().message().c_str());
}

BENCHMARK(BM_SqliteRaw);
BENCHMARK(BM_SqliteSession);
BENCHMARK(BM_PostgresRaw);
BENCHMARK(BM_PostgresSession);

}  // namespace

BENCHMARK_MAIN();
