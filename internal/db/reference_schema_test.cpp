/*
 * Creates a store file with EnsureSQLiteFile in a temporary directory and checks what it holds:
 * header settings, the tables and indexes with their order, empty tables, and how keys are handed
 * out. SetUp runs anew for each test, so rows that one test inserts are not there in the next.
 * Single values are read through One, which turns them into text, so numbers are compared as
 * strings.
 */
#include <gtest/gtest.h>

#include "internal/db/auto_create.h"
#include "internal/db/schema/reference_catalogue.h"
#include "internal/db/sqlite.h"
#include "internal/testutil/testutil.h"

namespace orvalis::db {
namespace {

// The reference as built into the executable, opened from a copy.
class ReferenceDb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureSQLiteFile(dir_.Join("ref.db")).has_value());
    auto conn = Conn::Open(dir_.Join("ref.db"));
    ASSERT_TRUE(conn.has_value());
    conn_ = std::move(*conn);
  }
  std::string One(const std::string& sql) {
    auto rows = conn_->Query(sql);
    EXPECT_TRUE(rows.has_value()) << sql;
    // at() throws when the query gives no row, which the test framework reports as a failed test.
    return rows->rows.at(0).at(0).AsText().value_or("<null>");
  }
  testutil::TempDir dir_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(ReferenceDb, HeaderSettings) {
  EXPECT_EQ(One("PRAGMA page_size"), "4096");
  EXPECT_EQ(One("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(One("PRAGMA user_version"), "0");
  EXPECT_EQ(One("PRAGMA encoding"), "UTF-8");
  EXPECT_EQ(One("PRAGMA integrity_check"), "ok");
}

TEST_F(ReferenceDb, CatalogueInCreationOrderWithoutRows) {
  // The filter leaves out sqlite_sequence and the automatic indexes behind UNIQUE and PRIMARY KEY
  // constraints, which no catalogue item names. There is no ORDER BY: the rows are compared in the
  // order sqlite_master stores them.
  auto rows = conn_->Query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL");
  ASSERT_TRUE(rows.has_value());
  // Fatal on a mismatch, because the loop reads both lists with the same i.
  ASSERT_EQ(rows->size(), schema::kReferenceCatalogue.size());
  int tables = 0;
  int indexes = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& want = schema::kReferenceCatalogue[i];
    EXPECT_EQ(rows->rows[i][0].AsText(), std::string(want.type)) << i;
    EXPECT_EQ(rows->rows[i][1].AsText(), std::string(want.name)) << i;
    if (want.type == "table") {
      ++tables;
      EXPECT_EQ(One("SELECT count(*) FROM " + QuoteIdent(want.name)), "0") << want.name;
    } else {
      ++indexes;
    }
  }
  EXPECT_EQ(tables, 26);
  EXPECT_EQ(indexes, 35);
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE type IN ('view', 'trigger')"), "0");
}

TEST_F(ReferenceDb, StoreAssignedKeysAreNeverReused) {
  // Every table keyed by a store-assigned integer hands out fresh keys after
  // a delete, so a new row never inherits a deleted row's dependants.
  ASSERT_TRUE(conn_->Exec("INSERT INTO webhooks (name, url, events, enabled, created_at, updated_at) VALUES "
                          "('a', 'http://x', 'job', 1, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')")
                  .has_value());
  ASSERT_TRUE(conn_->Exec("DELETE FROM webhooks").has_value());
  auto again = conn_->Exec("INSERT INTO webhooks (name, url, events, enabled, created_at, updated_at) VALUES "
                           "('b', 'http://x', 'job', 1, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The deleted row had key 1; a plain rowid table, empty again, would hand out 1 a second time.
  EXPECT_EQ(again->last_insert_id, 2);
  // The server-settings row keeps its fixed key 0.
  ASSERT_TRUE(conn_->Exec("INSERT INTO ov_settings (id) VALUES (0)").has_value());
  EXPECT_FALSE(conn_->Exec("INSERT INTO ov_settings (id) VALUES (0)").has_value());
}

}  // namespace
}  // namespace orvalis::db
