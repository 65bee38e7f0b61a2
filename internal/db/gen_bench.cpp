// Inserts and point reads of run rows through the query layer against the
// same statements prepared once on a raw sqlite3 connection, on a store file
// in WAL mode with synchronous=NORMAL (as the server runs it).

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/time_text.h"
#include "internal/db/db_testing.h"

namespace orvalis::db {
namespace {

// Both point-read loops wrap their ids at this count, so they rely on the preload having filled
// ids 1 to 10000.
constexpr int kPreloadedRows = 10000;

class Store {
 public:
  Store() {
    // The journal mode is stored in the database file, so setting it through one connection is
    // enough. The synchronous level belongs to each connection, hence the call that reaches the
    // whole pool.
    store_.pool().Exec("PRAGMA journal_mode=WAL;");
    store_.pool().ExecOnEveryConnection("PRAGMA synchronous=NORMAL;");
    std::vector<models::JobRun> rows;
    for (int i = 0; i < kPreloadedRows; ++i) rows.push_back(Run(i));
    if (!store_.q().JobRun.Create(rows)) throw std::runtime_error("preload failed");
  }
  // The number makes RunUID distinct: the preload uses 0 to 9999, while the insert loops count up
  // from one and two billion, which keeps their ranges apart. JobID cycles through 0 to 16.
  static models::JobRun Run(std::int64_t i) {
    models::JobRun r;
    r.RunUID = "run-" + std::to_string(i);
    r.JobID = i % 17;
    r.JobName = "nightly export";
    r.ConnectionKind = "database";
    r.QueuedAt = base::SystemClock().Now();
    r.Status = "queued";
    r.Message = "queued by the scheduler";
    return r;
  }
  testing::ScratchStore& scratch() { return store_; }

 private:
  testing::ScratchStore store_;
};

// Built on the first call, which each benchmark makes before its timed loop, so the preload is not
// measured. Rows inserted by one benchmark stay in the store for those that follow.
Store& Shared() {
  static Store store;
  return store;
}

// Both insert runs start from an empty write-ahead log, so neither pays for
// the other's checkpoints.
void Checkpoint() { (void)Shared().scratch().pool().Exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

void BM_LayerInsert(benchmark::State& state) {
  auto& q = Shared().scratch().q();
  Checkpoint();
  // Static because the library may call this function several times while it settles on an
  // iteration count; a local counter would repeat earlier run_uid values.
  static std::int64_t i = 1'000'000'000;
  for (auto _ : state) {
    auto r = Store::Run(i++);
    if (!q.JobRun.Create(r)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawInsert(benchmark::State& state) {
  Checkpoint();
  sqlite3* db = nullptr;
  sqlite3_open_v2(Shared().scratch().path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // Waits up to 5000 ms for a lock held by another connection, such as one in the pool, instead of
  // failing at once.
  sqlite3_busy_timeout(db, 5000);
  // This connection is outside the pool, so it needs its own setting to commit under the same sync
  // rule as the layer.
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO job_runs (run_uid, job_id, job_name, connection_id, action_id, connection_kind, "
                     "shell_connection_id, webtask_connection_id, queued_at, started_at, finished_at, status, "
                     "triggered_by, trigger_source, message, rows_affected, error_code, error_details, summary) "
                     "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &stmt, nullptr);
  static std::int64_t i = 2'000'000'000;
  for (auto _ : state) {
    auto r = Store::Run(i++);
    std::string queued = base::FormatStoredTime(*r.QueuedAt);
    // Bind indexes start at 1 and follow the column list, so queued_at, the ninth column, is 9.
    // Placeholders left unbound insert NULL. SQLITE_TRANSIENT makes SQLite copy the text.
    sqlite3_bind_text(stmt, 1, r.RunUID->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, *r.JobID);
    sqlite3_bind_text(stmt, 3, r.JobName->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 6, r.ConnectionKind->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 9, queued.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 12, r.Status->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 15, r.Message->c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
    r.ID = sqlite3_last_insert_rowid(db);
    // A stepped statement must be reset before it can be bound again. Reset keeps the old values,
    // so clearing them is a separate call.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    benchmark::DoNotOptimize(r);
  }
  // The statement must be finalized first, since sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_LayerPointRead(benchmark::State& state) {
  auto& q = Shared().scratch().q();
  std::int64_t i = 0;
  for (auto _ : state) {
    // Ids start at 1: i = 0 reads id 1, i = 9999 reads id 10000, and i = 10000 wraps back to id 1.
    auto r = q.JobRun.Where(q.JobRun.ID.Eq(1 + (i++ % kPreloadedRows))).First();
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// Column indexes start at 0, unlike bind indexes. Testing the type first keeps NULL apart from an
// empty string, and the byte count preserves any embedded NUL.
std::optional<std::string> Text(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}
std::optional<std::int64_t> Int(sqlite3_stmt* stmt, int i) {
  // sqlite3_column_int64 returns 0 for NULL, so without this test a missing value would look like
  // a real zero.
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt, i);
}
std::optional<base::Time> When(sqlite3_stmt* stmt, int i) {
  auto t = Text(stmt, i);
  if (!t) return std::nullopt;
  return base::ParseStoredTime(*t);
}

void BM_RawPointRead(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(Shared().scratch().path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, run_uid, job_id, job_name, connection_id, action_id, connection_kind, "
                     "shell_connection_id, webtask_connection_id, queued_at, started_at, finished_at, status, "
                     "triggered_by, trigger_source, message, rows_affected, error_code, error_details, summary "
                     "FROM job_runs WHERE id = ? ORDER BY id LIMIT 1",
                     -1, &stmt, nullptr);
  std::int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(stmt, 1, 1 + (i++ % kPreloadedRows));
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("read failed");
    models::JobRun r;
    // Fills the whole model, so the raw path also pays for copying text and parsing times. The
    // indexes depend on the order of the SELECT list.
    r.ID = Int(stmt, 0);
    r.RunUID = Text(stmt, 1);
    r.JobID = Int(stmt, 2);
    r.JobName = Text(stmt, 3);
    r.ConnectionID = Int(stmt, 4);
    r.ActionID = Int(stmt, 5);
    r.ConnectionKind = Text(stmt, 6);
    r.ShellConnectionID = Int(stmt, 7);
    r.WebtaskConnectionID = Int(stmt, 8);
    r.QueuedAt = When(stmt, 9);
    r.StartedAt = When(stmt, 10);
    r.FinishedAt = When(stmt, 11);
    r.Status = Text(stmt, 12);
    r.TriggeredBy = Int(stmt, 13);
    r.TriggerSource = Text(stmt, 14);
    r.Message = Text(stmt, 15);
    r.RowsAffected = Int(stmt, 16);
    r.ErrorCode = Text(stmt, 17);
    r.ErrorDetails = Text(stmt, 18);
    // NULL leaves Summary as the model initialised it, while text that does not parse becomes an
    // empty object.
    if (auto s = Text(stmt, 19)) r.Summary = base::ParseJson(*s).value_or(base::Json::object());
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(r);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Benchmarks run in registration order by default, so the reads query a table already grown by
// both insert runs.
BENCHMARK(BM_RawInsert);
BENCHMARK(BM_LayerInsert);
BENCHMARK(BM_RawPointRead);
BENCHMARK(BM_LayerPointRead);

}  // namespace
}  // namespace orvalis::db

BENCHMARK_MAIN();
