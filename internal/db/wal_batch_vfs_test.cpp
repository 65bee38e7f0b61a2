#include "internal/db/wal_batch_vfs.h"

#include <gtest/gtest.h>

#include "internal/db/sqlite.h"
#include "internal/testutil/testutil.h"

namespace orvalis::db {
namespace {

// A connection on the batching layer writes; a plain one beside it must
// find each commit whole the moment it returns, and the file must stay
// sound, whatever the transaction's shape.
TEST(WalBatchingVfs, ReadersFindEveryCommitWholeAsItReturns) {
  testutil::TempDir dir;
  std::string path = dir.Join("t.db");
  auto writer = Conn::Open(path, WalBatchingVfs());
  auto reader = Conn::Open(path);
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE((*writer)->Query("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE((*writer)->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)"));
  // A tiny page cache makes large transactions spill frames into the log
  // before their commit and read them back.
  ASSERT_TRUE((*writer)->Exec("PRAGMA cache_size=8"));

  struct Case {
    const char* name;
    int rows;
    int body_bytes;
    bool commit;
    bool restart_log_first;  // the log starts afresh at its header
  };
  const Case cases[] = {
      {"one small row", 1, 10, true, false},
      {"frames spilled before the commit", 300, 3000, true, false},
      {"spilled transaction rolled back", 300, 3000, false, false},
      {"small commit after the rollback", 2, 100, true, false},
      {"first commit of a restarted log", 5, 5000, true, true},
      {"one commit past the layer's buffer", 400, 4000, true, false},
  };
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.restart_log_first) {
      auto truncated = (*reader)->Query("PRAGMA wal_checkpoint(TRUNCATE)");
      ASSERT_TRUE(truncated);
      ASSERT_EQ(truncated->rows[0][0], SqlValue(0));  // not busy: the log was emptied
    }
    ASSERT_TRUE((*writer)->Control("BEGIN IMMEDIATE"));
    for (int i = 0; i < c.rows; ++i) {
      ASSERT_TRUE((*writer)->Exec("INSERT INTO t (body) VALUES (?)", {std::string(c.body_bytes, 'a' + i % 26)}));
    }
    ASSERT_TRUE((*writer)->Control(c.commit ? "COMMIT" : "ROLLBACK"));
    if (c.commit) {
      rows += c.rows;
      bytes += static_cast<std::int64_t>(c.rows) * c.body_bytes;
    }
    auto seen = (*reader)->Query("SELECT count(*), coalesce(sum(length(body)), 0) FROM t");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->rows[0][0], SqlValue(rows));
    EXPECT_EQ(seen->rows[0][1], SqlValue(bytes));
  }
  auto check = (*reader)->Query("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->rows[0][0], SqlValue("ok"));

  // Nothing is left behind in the layer when the writer closes.
  writer->reset();
  reader->reset();
  auto again = Conn::Open(path);
  ASSERT_TRUE(again);
  auto seen = (*again)->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->rows[0][0], SqlValue(rows));
}

}  // namespace
}  // namespace orvalis::db
