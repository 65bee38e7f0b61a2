#include "internal/db/wal_batch_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "internal/db/db_testing.h"
#include "internal/db/failing_vfs.h"
#include "internal/db/writer.h"
#include "internal/log/log_capture.h"
#include "internal/testutil/testutil.h"

namespace orvalis::db {
namespace {

// Inserts `n` rows whose bodies are `bytes` long.
std::string Inserts(int n, int bytes) {
  return fmt::format(
      "INSERT INTO t (body) WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {}) "
      "SELECT printf('%.*c', {}, char(97 + (i % 26))) FROM k",
      n, bytes);
}

Result<std::unique_ptr<Conn>> OpenTable(const std::string& path, const char* vfs) {
  auto conn = Conn::Open(path, vfs);
  if (!conn) return conn;
  if (auto r = (*conn)->Query("PRAGMA journal_mode=WAL"); !r) return base::Fail(r.error());
  if (auto r = (*conn)->Exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"); !r) {
    return base::Fail(r.error());
  }
  // As the store's writer: no sync at each commit, which would write out
  // what the layer holds anyway. A tiny page cache makes large
  // transactions spill frames into the log before their commit, and read
  // them back.
  for (const char* setting : {"PRAGMA synchronous=NORMAL", "PRAGMA cache_size=8"}) {
    if (auto r = (*conn)->Exec(setting); !r) return base::Fail(r.error());
  }
  return conn;
}

// The same statements on a connection over the batching layer and on a
// plain one answer the same, each file read by a plain connection beside
// it after every case reads the same, and the batched file stays sound.
TEST(WalBatchingVfs, TheLogEndsAsWithoutTheLayer) {
  testutil::TempDir dir;
  const std::string batched_path = dir.Join("batched.db");
  const std::string plain_path = dir.Join("plain.db");
  auto batched = OpenTable(batched_path, WalBatchingVfs());
  auto plain = OpenTable(plain_path, nullptr);
  auto batched_reader = Conn::Open(batched_path);
  auto plain_reader = Conn::Open(plain_path);
  ASSERT_TRUE(batched && plain && batched_reader && plain_reader);

  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool restart_log_first = false;  // the log starts afresh at its header
  };
  const Case cases[] = {
      {"one small row", {"BEGIN IMMEDIATE", Inserts(1, 10), "COMMIT"}},
      {"frames spilled before the commit", {"BEGIN IMMEDIATE", Inserts(300, 3000), "COMMIT"}},
      {"spilled transaction rolled back", {"BEGIN IMMEDIATE", Inserts(300, 3000), "ROLLBACK"}},
      {"savepoint rolled back after a spill, then more writes",
       {"BEGIN IMMEDIATE", Inserts(200, 3000), "SAVEPOINT s", Inserts(200, 3000), "ROLLBACK TO s", "RELEASE s",
        Inserts(50, 2000), "COMMIT"}},
      {"pages written again after they spilled",
       {"BEGIN IMMEDIATE", Inserts(300, 3000),
        "UPDATE t SET body = upper(body) WHERE id > (SELECT max(id) - 300 FROM t) AND id % 3 = 0",
        Inserts(100, 3000), "UPDATE t SET body = lower(body) WHERE id % 9 = 0", "COMMIT"}},
      {"pages read back while their frames are held",
       {"BEGIN IMMEDIATE", Inserts(100, 3000),
        "SELECT count(*), sum(length(body)), max(body) FROM t WHERE id > (SELECT max(id) - 40 FROM t)", "COMMIT"}},
      {"first commit of a restarted log", {"BEGIN IMMEDIATE", Inserts(5, 5000), "COMMIT"}, true},
      {"one commit past the layer's buffer, without spilling",
       {"PRAGMA cache_size=-65536", "BEGIN IMMEDIATE", Inserts(400, 4000), "COMMIT", "PRAGMA cache_size=8"}},
      {"many small commits",
       {Inserts(1, 100), Inserts(1, 200), "UPDATE t SET body = 'x' WHERE id = 1", "DELETE FROM t WHERE id = 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.restart_log_first) {
      for (auto* reader : {&*batched_reader, &*plain_reader}) {
        auto truncated = (*reader)->Query("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(truncated);
        ASSERT_EQ(truncated->rows[0][0], SqlValue(0));  // not busy: the log was emptied
      }
    }
    for (const auto& sql : c.script) {
      auto got = (*batched)->Query(sql);
      auto want = (*plain)->Query(sql);
      ASSERT_TRUE(got && want) << sql;
      EXPECT_TRUE(got->rows == want->rows) << sql;
    }
    auto seen = (*batched_reader)->Query("SELECT id, body FROM t ORDER BY id");
    auto expected = (*plain_reader)->Query("SELECT id, body FROM t ORDER BY id");
    ASSERT_TRUE(seen && expected);
    ASSERT_EQ(seen->size(), expected->size());
    EXPECT_TRUE(seen->rows == expected->rows);
  }
  EXPECT_EQ((*batched_reader)->Query("PRAGMA integrity_check")->rows[0][0], SqlValue("ok"));

  // Nothing is left behind in the layer when the writer closes.
  auto rows = (*plain_reader)->Query("SELECT count(*) FROM t")->rows[0][0];
  batched->reset();
  batched_reader->reset();
  auto again = Conn::Open(batched_path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Query("SELECT count(*) FROM t")->rows[0][0], rows);
}

// A write refused beneath the layer, at the commit frame or at a flush
// inside a transaction that spills: the failure reaches SQLite, a reader
// sees nothing of the transaction, and the same connection's next commit
// is stored whole.
TEST(WalBatchingVfs, ARefusedWriteFailsItsTransactionAndTheNextCommitIsWhole) {
  static testing::FailingWrites faults;  // installed before the layer wraps the default
  log::CaptureLog quiet(log::Level::kError);
  testutil::TempDir dir;
  const std::string path = dir.Join("t.db");
  auto writer = OpenTable(path, WalBatchingVfs());
  auto reader = Conn::Open(path);
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE((*writer)->Exec(Inserts(10, 100)));

  struct Case {
    const char* name;
    std::string before_fault;  // inside the transaction, still written
    std::string after_fault;   // refused
    bool fails_at_commit;
  };
  const Case cases[] = {
      {"at the commit frame", Inserts(3, 100), "", true},
      {"at a flush inside a spilling transaction", Inserts(100, 3000), Inserts(400, 3000), false},
  };
  std::int64_t stored = 10;
  for (int code : {SQLITE_FULL, SQLITE_IOERR}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, code {}", c.name, code));
      ASSERT_TRUE((*writer)->Control("BEGIN IMMEDIATE"));
      ASSERT_TRUE((*writer)->Exec(c.before_fault));
      long refused_before = faults.refused();
      faults.Fail(code);
      if (c.fails_at_commit) {
        EXPECT_FALSE((*writer)->Control("COMMIT"));
      } else {
        EXPECT_FALSE((*writer)->Exec(c.after_fault));
      }
      faults.Pass();
      EXPECT_GT(faults.refused(), refused_before);
      if ((*writer)->InTransaction()) {
        ASSERT_TRUE((*writer)->Control("ROLLBACK"));
      }
      EXPECT_EQ((*reader)->Query("SELECT count(*) FROM t")->rows[0][0], SqlValue(stored));

      ASSERT_TRUE((*writer)->Exec(Inserts(20, 3000)));
      stored += 20;
      EXPECT_EQ((*reader)->Query("SELECT count(*), sum(length(body)) FROM t WHERE length(body) = 3000")->rows[0],
                (std::vector<SqlValue>{SqlValue(stored - 10), SqlValue((stored - 10) * 3000)}));
      EXPECT_EQ((*reader)->Query("PRAGMA integrity_check")->rows[0][0], SqlValue("ok"));
    }
  }
}

// The server's arrangement: the writer on the layer, readers on the pool and
// checkpoints beside the writer, all at once. Every read sees whole
// transactions (a run with both its events), checkpoints copy the log back
// while commits go on, and the file ends sound with every row stored once.
TEST(WalBatchingVfs, WriterReadersAndCheckpointsTogether) {
  db::testing::ScratchStore store;
  ASSERT_TRUE(store.pool().Exec("PRAGMA journal_mode=WAL;"));
  models::Job job;
  job.Name = "job";
  job.ActionID = 1;
  job.TargetKind = "database";
  job.Enabled = true;
  ASSERT_TRUE(store.q().Job.Create(job));

  constexpr int kWriters = 4;
  constexpr int kRuns = 150;  // about 3 pages a run: the log passes the checkpoint threshold
  const std::string message(3000, 'm');
  std::atomic<bool> writing{true};
  std::atomic<int> torn_reads{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (writing.load()) {
        auto seen = store.pool().Query(
            "SELECT (SELECT count(*) FROM job_runs WHERE run_uid LIKE 'arr-%'), "
            "(SELECT count(*) FROM job_run_events WHERE kind = 'arr')");
        if (!seen) continue;
        reads.fetch_add(1);
        if (*seen->rows[0][1].AsInt() != 2 * *seen->rows[0][0].AsInt()) torn_reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRuns; ++i) {
        auto done = store.q().Transaction([&](Query& tx) -> Status {
          models::JobRun run;
          run.RunUID = fmt::format("arr-{}-{}", w, i);
          run.JobID = *job.ID;
          run.QueuedAt = base::SystemClock().Now();
          run.Status = "queued";
          run.Message = message;
          if (auto n = tx.JobRun.Create(run); !n) return base::Fail(n.error());
          for (const char* text : {"one", "two"}) {
            models::JobRunEvent e;
            e.RunID = *run.ID;
            e.CreatedAt = base::SystemClock().Now();
            e.Kind = "arr";
            e.Message = std::string(text) + message;
            if (auto n = tx.JobRunEvent.Create(e); !n) return base::Fail(n.error());
          }
          return base::Ok();
        });
        if (!done) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : writers) t.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (store.pool().writer()->stats().checkpointed_frames == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writing = false;
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  EXPECT_GT(store.pool().writer()->stats().checkpointed_frames, 0u);
  auto counts = store.pool().Query(
      "SELECT (SELECT count(DISTINCT run_uid) FROM job_runs WHERE run_uid LIKE 'arr-%' AND length(message) = 3000), "
      "(SELECT count(*) FROM job_run_events WHERE kind = 'arr')");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->rows[0][0], SqlValue(kWriters * kRuns));
  EXPECT_EQ(counts->rows[0][1], SqlValue(2 * kWriters * kRuns));
  EXPECT_EQ(store.pool().Query("PRAGMA integrity_check")->rows[0][0], SqlValue("ok"));
}

}  // namespace
}  // namespace orvalis::db
