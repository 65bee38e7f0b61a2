#include "internal/db/read_snapshot.h"

#include <gtest/gtest.h>

#include "internal/db/db_testing.h"

namespace orvalis::db {
namespace {

models::Job NewJob(const std::string& name) {
  models::Job job;
  job.Name = name;
  job.ActionID = 1;
  job.TargetKind = "database";
  job.Enabled = true;
  return job;
}

// Every read of a snapshot sees the store as it was at its first read,
// whatever the writer commits meanwhile; the commits show once it ends. It
// refuses writes, and its connection goes back to the pool writable.
TEST(ReadSnapshot, ReadsOneStateOfTheStoreAndNeverWrites) {
  testing::ScratchStore store;
  ASSERT_TRUE(store.pool().Exec("PRAGMA journal_mode=WAL;"));
  Query& q = store.q();
  auto first = NewJob("first");
  ASSERT_TRUE(q.Job.Create(first));
  {
    auto snapshot = ReadSnapshot::Begin(q);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    const Query in = snapshot->Reads(q);
    ASSERT_EQ(in.Job.Count().value_or(-1), 1);

    auto second = NewJob("second");
    ASSERT_TRUE(q.Job.Create(second));
    ASSERT_TRUE(q.Job.Where(q.Job.Name.Eq("first")).UpdateSimple({q.Job.Enabled.Value(false)}));

    EXPECT_EQ(in.Job.Count().value_or(-1), 1);
    auto seen = in.Job.Where(in.Job.Name.Eq("first")).First();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Enabled, std::optional<bool>(true));

    auto third = NewJob("third");
    EXPECT_FALSE(in.Job.Create(third));
  }
  EXPECT_EQ(q.Job.Count().value_or(-1), 2);
  auto after = q.Job.Where(q.Job.Name.Eq("first")).First();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Enabled, std::optional<bool>(false));

  // The pool hands the snapshot's connection out again next.
  auto lease = store.pool().Acquire();
  ASSERT_TRUE(lease);
  auto query_only = (*lease)->Query("PRAGMA query_only");
  ASSERT_TRUE(query_only);
  EXPECT_EQ(query_only->rows[0][0], SqlValue(0));
  EXPECT_FALSE((*lease)->InTransaction());
}

}  // namespace
}  // namespace orvalis::db
