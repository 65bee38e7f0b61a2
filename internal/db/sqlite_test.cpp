/*
 * Exercises the pool, its connections, the store opener and identifier quoting against real SQLite
 * files in temporary directories. The fixture opens a pool on a new file and creates one table,
 * and its tests drive that table through the pool or through a leased connection. They look at
 * what comes back, at the row count afterwards and, for a failing statement, at the captured log
 * line. The last two tests do without the fixture, because one needs paths that cannot be opened
 * as a store and the other needs no database.
 */
#include "internal/db/sqlite.h"

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/db/auto_create.h"
#include "internal/db/db_sqlite.h"
#include "internal/log/log_capture.h"
#include "internal/testutil/testutil.h"

namespace orvalis::db {
namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own file and
// an empty t: the first id is 1 and Count() is 0.
class ScratchPool : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = Pool::Open(dir_.Join("t.db"));
    ASSERT_TRUE(pool_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, at TIMESTAMP)")
                    .has_value());
  }
  std::int64_t Count() { return *pool_->Query("SELECT count(*) FROM t")->rows[0][0].AsInt(); }
  // Members are destroyed in reverse order, so pool_ gives up its database before dir_ is
  // destroyed. Keep dir_ first.
  testutil::TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(ScratchPool, BindsValuesOfEveryKind) {
  base::Time t = std::chrono::sys_days(std::chrono::year{2025} / 6 / 1) + std::chrono::hours(12);
  auto r = pool_->Exec("INSERT INTO t (name, at) VALUES (?, ?)", {"it's \"quoted\"", t});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->last_insert_id, 1);
  auto rows = pool_->Query("SELECT id, name, at, NULL, 1.5 FROM t WHERE name = ?", {"it's \"quoted\""});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // Result columns without an alias take the text of their expression as name, hence "NULL" and
  // "1.5".
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"id", "name", "at", "NULL", "1.5"}));
  EXPECT_EQ(rows->decl_types[2], "TIMESTAMP");
  EXPECT_EQ(rows->rows[0][1], SqlValue("it's \"quoted\""));
  // The time was bound as a base::Time but is stored and read back as text, in UTC with an
  // explicit offset. The declared type TIMESTAMP does not turn it back into a time.
  EXPECT_EQ(rows->rows[0][2], SqlValue("2025-06-01 12:00:00+00:00"));
  EXPECT_TRUE(rows->rows[0][3].IsNull());
  EXPECT_EQ(rows->rows[0][4], SqlValue(1.5));
}

TEST_F(ScratchPool, RefusesMoreThanOneStatement) {
  auto r = pool_->Exec("INSERT INTO t (name) VALUES ('a'); DROP TABLE t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "only one statement may be executed at a time");
  // The INSERT ahead of the semicolon must not have run either: the text is refused as a whole,
  // not executed up to the second statement.
  EXPECT_EQ(Count(), 0);
  // A closing semicolon with only a comment behind it does not count as a second statement.
  EXPECT_TRUE(pool_->Exec("INSERT INTO t (name) VALUES ('a');  -- trailing comment").has_value());
}

TEST_F(ScratchPool, FailureLogCarriesTheStatementNotItsValues) {
  log::CaptureLog capture;
  auto r = pool_->Exec("INSERT INTO t (name, nope) VALUES (?, ?)", {"secret-value", 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "table t has no column named nope");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"table t has no column named nope\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("query=\"INSERT INTO t (name, nope) VALUES (?, ?)\""), std::string::npos) << lines[0];
  // The logged position is that of the calling code, here this test. The text ends at the colon so
  // that the line number may change.
  EXPECT_NE(lines[0].find(" rows=0 file=internal/db/sqlite_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("secret-value"), std::string::npos);
}

TEST_F(ScratchPool, TransactionCommitsOrRollsBack) {
  // The cases share one table and run in this order: the first commits a row, and the other two
  // must leave the count at that 1.
  struct Case {
    const char* name;
    std::function<base::Status(Conn&)> body;
    std::int64_t rows_after;
  } cases[] = {
      {"commit",
       [](Conn& c) -> base::Status {
         if (auto r = c.Exec("INSERT INTO t (name) VALUES ('a')"); !r) return base::Fail(r.error());
         return base::Ok();
       },
       1},
      {"error",
       [](Conn& c) -> base::Status {
         (void)c.Exec("INSERT INTO t (name) VALUES ('b')");
         return base::Fail("stop");
       },
       1},
      {"exception",
       [](Conn& c) -> base::Status {
         (void)c.Exec("INSERT INTO t (name) VALUES ('c')");
         // Transaction has to turn the exception into a failed result. If it let it pass, the loop
         // below would never reach its checks.
         throw std::runtime_error("boom");
       },
       1},
  };
  for (const auto& c : cases) {
    auto r = pool_->Transaction(c.body);
    EXPECT_EQ(r.has_value(), std::string(c.name) == "commit") << c.name;
    EXPECT_EQ(Count(), c.rows_after) << c.name;
  }
  // The pool hands out connections that are not stuck in a transaction.
  auto lease = pool_->Acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE((*lease)->InTransaction());
}

TEST_F(ScratchPool, EveryConnectionGetsRegisteredSettings) {
  ASSERT_TRUE(pool_->ExecOnEveryConnection("PRAGMA synchronous=NORMAL;").has_value());
  auto a = pool_->Acquire();
  // a is still held here, so the pool cannot hand out the same connection again.
  auto b = pool_->Acquire();  // a second, newly opened connection
  ASSERT_TRUE(a.has_value() && b.has_value());
  // SQLite reports the NORMAL level as the integer 1.
  EXPECT_EQ((*a)->Query("PRAGMA synchronous")->rows[0][0], SqlValue(1));
  EXPECT_EQ((*b)->Query("PRAGMA synchronous")->rows[0][0], SqlValue(1));
}

// Stored times in every form the reader takes compare by time, whatever
// their offset; what is no time reads as NULL (and so matches no bound).
TEST_F(ScratchPool, StoredTimeFunctionReadsEveryStoredForm) {
  using namespace std::chrono;
  // Microseconds since the epoch for a UTC time of day on 2025-06-01. 16:03:07.25+02:00 and
  // 09:03:07.25-05:00 must both give the value of at(14, 3, 7, 250000).
  auto at = [](int h, int m, int s, int us) {
    base::Time t = sys_days(year{2025} / 6 / 1) + hours(h) + minutes(m) + seconds(s) + microseconds(us);
    return duration_cast<microseconds>(t.time_since_epoch()).count();
  };
  struct Case {
    SqlValue stored;
    // nullopt means that the function must return NULL, as it does for unreadable text, for NULL
    // itself and for an integer.
    std::optional<std::int64_t> micros;
  } cases[] = {
      {"2025-06-01 14:03:07.25+00:00", at(14, 3, 7, 250000)},
      {"2025-06-01 16:03:07.25+02:00", at(14, 3, 7, 250000)},
      {"2025-06-01 09:03:07.25-05:00", at(14, 3, 7, 250000)},
      {"2025-06-01T14:03:07Z", at(14, 3, 7, 0)},
      {"2025-06-01 14:03:07", at(14, 3, 7, 0)},
      {"2025-06-01 14:03", at(14, 3, 0, 0)},
      {"2025-06-01", at(0, 0, 0, 0)},
      {"not a time", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {std::int64_t{1748786587}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto rows = pool_->Query("SELECT stored_time_us(?)", {c.stored});
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    const SqlValue& got = rows->rows[0][0];
    if (c.micros) {
      EXPECT_EQ(got, SqlValue(*c.micros)) << c.stored.AsText().value_or("NULL");
    } else {
      EXPECT_TRUE(got.IsNull()) << c.stored.AsText().value_or("NULL");
    }
  }
  // The writer's connection has it too.
  ASSERT_TRUE(pool_->StartWriter().has_value());
  ASSERT_TRUE(pool_->Write([](Conn& c) -> Status {
                     auto r = c.Exec("INSERT INTO t (name, at) VALUES ('w', '2025-06-01 16:00:00+02:00')");
                     if (!r) return base::Fail(r.error());
                     // The stored 16:00+02:00 is 14:00 UTC and so lies before 14:30 UTC, but as
                     // text "16:00" sorts after "14:30". The count is 1 only if the comparison
                     // goes by time.
                     auto n = c.Query("SELECT count(*) FROM t WHERE stored_time_us(at) < stored_time_us(?)",
                                      {"2025-06-01 14:30:00+00:00"});
                     if (!n) return base::Fail(n.error());
                     if (n->rows[0][0] != SqlValue(1)) return base::Fail("the writer compared as text");
                     return base::Ok();
                   })
                  .has_value());
}

TEST(OpenStore, RefusesWhatIsNotAStore) {
  testutil::TempDir dir;
  {
    std::ofstream garbage(dir.Join("garbage.db"), std::ios::binary);
    // Long enough to hold a database header, but without SQLite's signature, so the file opens and
    // is then refused for its content.
    garbage << std::string(8192, '\x5a');
  }
  ASSERT_EQ(mkdir(dir.Join("adir").c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.Join("garbage.db"), "file is not a database"},
      {dir.Join("adir"), "unable to open database file"},
      {"", "dbPath is empty"},
  };
  log::CaptureLog quiet;
  for (const auto& c : cases) {
    auto pool = OpenStore(c.path);
    ASSERT_FALSE(pool.has_value()) << c.path;
    EXPECT_EQ(pool.error().message(), c.message) << c.path;
  }
  // The counterpart to the refusals: a file made by EnsureSQLiteFile must open.
  ASSERT_TRUE(EnsureSQLiteFile(dir.Join("ok.db")).has_value());
  EXPECT_TRUE(OpenStore(dir.Join("ok.db")).has_value());
}

TEST(QuoteIdent, DoublesEmbeddedQuotes) {
  EXPECT_EQ(QuoteIdent("plain"), "\"plain\"");
  // Inside a quoted SQL identifier a double quote is written twice, so the name cannot end the
  // quoting early.
  EXPECT_EQ(QuoteIdent("we\"ird name"), "\"we\"\"ird name\"");
}

}  // namespace
}  // namespace orvalis::db
