#include "internal/db/sync.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/base/text.h"
#include "internal/db/auto_create.h"
#include "internal/db/schema/reference_catalogue.h"
#include "internal/log/log_capture.h"
#include "internal/testutil/testutil.h"

namespace orvalis::db {
namespace {

using ::testing::ElementsAre;

// The same statement with one extra blank after a "(" that no white space
// follows: a textual change that reconciliation treats as a different
// definition.
std::string Respaced(const std::string& sql) {
  // For example "create table a (x)" becomes "create table a ( x)". Normalisation shortens runs of
  // blanks but does not remove a single one, so the two stay different.
  for (std::size_t at = sql.find('('); at != std::string::npos; at = sql.find('(', at + 1)) {
    if (at + 1 < sql.size() && sql[at + 1] != ' ' && sql[at + 1] != '\n') {
      return sql.substr(0, at + 1) + " " + sql.substr(at + 1);
    }
  }
  return sql + " ";
}

// Equality includes the exact SQL text, so even a definition that changed by one blank shows up
// when two catalogues are compared.
struct CatalogueRow {
  std::string type, name, sql;
  bool operator==(const CatalogueRow&) const = default;
};

// A store made from the reference database in a temp data directory. The
// temp directory of reconciliation's reference copy is pointed into the
// fixture's own folder, so a test can see that the copy is gone.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_dir_ = dir_.Join("tmp");
    // The directory must exist before a pass runs, since mkstemps does not create it. The pass
    // reads TMPDIR anew each time it writes its reference copy.
    ASSERT_EQ(mkdir(tmp_dir_.c_str(), 0700), 0);
    setenv("TMPDIR", tmp_dir_.c_str(), 1);
    NewStore("data");
  }
  // A fresh store from the reference in `sub` of the fixture's folder.
  void NewStore(const std::string& sub) {
    data_dir_ = dir_.Join(sub);
    path_ = data_dir_ + "/orvalis.db";
    ASSERT_TRUE(EnsureSQLiteFile(path_).has_value());
    pool_ = Pool::Open(path_);
  }
  // The environment belongs to the whole process; without this, later tests would go on using this
  // fixture's path.
  void TearDown() override { unsetenv("TMPDIR"); }

  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = pool_->Exec(sql, args);
    // A failed ASSERT in a helper returns from the helper only. The failure is recorded, but the
    // calling test runs on.
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
  }
  std::string One(const std::string& sql) {
    auto rows = pool_->Query(sql);
    if (!rows || rows->empty()) return "<none>";
    return rows->rows[0][0].AsText().value_or("<null>");
  }
  std::vector<CatalogueRow> Catalogue() {
    std::vector<CatalogueRow> out;
    // Filters like the pass does, leaving out SQLite's own objects and indexes without SQL text.
    auto rows = pool_->Query("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL");
    for (const auto& r : rows->rows) out.push_back({*r[0].AsText(), *r[1].AsText(), *r[2].AsText()});
    return out;
  }
  base::Status Sync() { return SyncSchema(*pool_, clock_); }
  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    // Looks beside the current store; after NewStore that is the new store's directory.
    for (const auto& e : std::filesystem::directory_iterator(data_dir_)) {
      std::string name = e.path().filename().string();
      if (name.rfind("orvalis.db.backup-", 0) == 0) out.push_back(name);
    }
    return out;
  }
  bool TempDirEmpty() { return std::filesystem::is_empty(tmp_dir_); }
  // webhooks with one row 'w' under a definition one blank away from the
  // reference: the pass backs the store up and rebuilds the table.
  void WebhooksToRebuild() {
    // Has to be read before the DROP, which removes the definition from sqlite_master.
    std::string ref = One("SELECT sql FROM sqlite_master WHERE name = 'webhooks'");
    Exec("DROP TABLE webhooks");
    Exec(Respaced(ref));
    Exec("INSERT INTO webhooks (name, url, events, enabled, created_at, updated_at) "
         "VALUES ('w', 'https://x', 'job', 1, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
  }

  testutil::TempDir dir_;
  std::string tmp_dir_;
  std::string data_dir_;
  std::string path_;
  std::shared_ptr<Pool> pool_;
  // A fixed time makes results predictable: backups are stamped 20261221-070000 and filled time
  // columns read 2026-12-21 07:00:00+00:00.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year{2026} / 12 / 21) + std::chrono::hours(7)};
};

TEST_F(Store, FreshCopyChangesNothing) {
  auto before = Catalogue();
  log::CaptureLog capture(log::Level::kDebug);
  ASSERT_TRUE(Sync().has_value());
  // ElementsAre allows no further message, so at debug level this also rules out any create,
  // mismatch, rebuild or backup message.
  EXPECT_THAT(capture.messages(),
              ElementsAre("Starting database schema verification", "Database schema verification complete"));
  EXPECT_EQ(Catalogue(), before);
  EXPECT_TRUE(TempDirEmpty());
  // Asks the pooled connection that the pass has just returned; a missing DETACH would show here
  // as 1.
  EXPECT_EQ(One("SELECT count(*) FROM pragma_database_list WHERE name = 'ref'"), "0");
}

TEST_F(Store, EmptyStoreGetsEverythingInOrderAndKeepsAppSettings) {
  std::string empty = dir_.Join("data/empty.db");
  pool_ = Pool::Open(empty);
  Exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  Exec("CREATE INDEX app_settings_value ON app_settings (value)");
  Exec("INSERT INTO app_settings VALUES ('log_level', 'debug')");
  log::CaptureLog capture(log::Level::kInfo);
  ASSERT_TRUE(Sync().has_value());
  auto messages = capture.messages();
  // At info level the opening and closing messages are not captured, which leaves one "Creating
  // missing schema item" for each entry of the reference.
  ASSERT_EQ(messages.size(), schema::kReferenceCatalogue.size());
  auto catalogue = Catalogue();
  std::vector<std::string> names;
  for (const auto& row : catalogue) {
    // app_settings and its index share this prefix. They were in the store before the pass and are
    // not part of the reference.
    if (row.name.rfind("app_settings", 0) != 0) names.push_back(row.name);
  }
  ASSERT_EQ(names.size(), schema::kReferenceCatalogue.size());
  // The rows come back in the order of creation, so comparing by position also checks the order in
  // which the pass works.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], schema::kReferenceCatalogue[i].name);
  EXPECT_EQ(One("SELECT value FROM app_settings"), "debug");
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name = 'app_settings_value'"), "1");
}

TEST_F(Store, ComparesStatementsAfterNormalisation) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    bool rebuilt;
  } cases[] = {
      {"indentation and line breaks",
       [](std::string s) {
         // Replaces a line feed and four blanks by a line feed, two tabs and two blanks, five
         // characters each way. Both forms collapse to a single blank.
         for (std::size_t at = 0; (at = s.find("\n    ", at)) != std::string::npos;) s.replace(at, 5, "\n\t\t  ");
         return s;
       },
       false},
      {"letter case", [](std::string s) { return base::ToLower(s); }, false},
      {"space after an opening parenthesis",
       [](std::string s) { return Respaced(s); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own directory, case1 to case3, so that no case sees the table or the
    // backup of another.
    NewStore("case" + std::to_string(++n));
    std::string ref = One("SELECT sql FROM sqlite_master WHERE name = 'webhooks'");
    Exec("DROP TABLE webhooks");
    Exec(c.edit(ref));
    Exec("INSERT INTO webhooks (name, url, events, enabled, created_at, updated_at) "
         "VALUES ('w', 'https://x', 'job', 1, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
    log::CaptureLog capture(log::Level::kInfo);
    ASSERT_TRUE(Sync().has_value()) << c.name;
    // Only the rebuild line is looked for, because dropping webhooks also dropped any index on it,
    // and the pass logs the creation of those.
    EXPECT_EQ(capture.Contains("msg=\"Migrating table\" table=webhooks"), c.rebuilt) << c.name;
    EXPECT_EQ(One("SELECT name FROM webhooks"), "w") << c.name;
    if (c.rebuilt) {
      // A rebuilt table carries the reference text exactly. In the other cases the edited text
      // stays in the catalogue, so there is nothing to compare.
      EXPECT_EQ(One("SELECT sql FROM sqlite_master WHERE name = 'webhooks'"), ref) << c.name;
    }
  }
}

TEST(NormalizeSQL, Rules) {
  // The tab and the line feeds become blanks, runs shrink to one, and trimming removes the leading
  // blank and the final "\r" with the blank after it.
  EXPECT_EQ(normalizeSQL("  CREATE\tTABLE\n  \"A\"   (x)\r\n"), "create table \"a\" (x)");
  EXPECT_NE(normalizeSQL("create table a (x)"), normalizeSQL("create table a ( x)"));
  // Quotes are kept, so a quoted name and a bare one count as different definitions.
  EXPECT_NE(normalizeSQL("create table a (x)"), normalizeSQL("create table \"a\" (x)"));
  // A carriage return inside the text is neither turned into a blank nor dropped.
  EXPECT_NE(normalizeSQL("create table a (\rx)"), normalizeSQL("create table a (x)"));
}

TEST_F(Store, RebuildFillsNewNotNullColumnsByType) {
  // An older notifications table: it lacks category (TEXT NOT NULL),
  // created_at (TIMESTAMP NOT NULL) and origin (nullable), and spells
  // SUBJECT in capitals.
  Exec("DROP TABLE notifications");
  // Holds "legacy" as well, which the reference lacks, so the rebuild loses data that only the
  // backup keeps.
  Exec("CREATE TABLE notifications (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"severity\" TEXT NOT NULL, "
       "\"SUBJECT\" TEXT NOT NULL, \"legacy\" TEXT)");
  Exec("INSERT INTO notifications (severity, SUBJECT, legacy) VALUES ('error', 'disk full', 'gone')");
  // An older ov_users table without its flags and session version.
  Exec("DROP TABLE ov_users");
  Exec("CREATE TABLE ov_users (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"email\" TEXT NOT NULL, "
       "\"name\" TEXT NOT NULL)");
  Exec("INSERT INTO ov_users (email, name) VALUES ('a@example.com', 'Ann')");

  ASSERT_TRUE(Sync().has_value());
  // The two bars in a row are the empty category. created_at is the fake clock's time, origin
  // stays NULL, and the value from SUBJECT arrives in subject.
  EXPECT_EQ(One("SELECT subject || '|' || severity || '|' || category || '|' || created_at || '|' || "
                "coalesce(origin, 'NULL') FROM notifications"),
            "disk full|error||2026-12-21 07:00:00+00:00|NULL");
  // The four columns missing from the old table each read as 1, giving "1111", and phone is NULL.
  EXPECT_EQ(One("SELECT force_password_change || enabled || admin || sv || coalesce(phone, 'NULL') FROM ov_users"),
            "1111NULL");
  EXPECT_EQ(One("SELECT count(*) FROM pragma_table_info('notifications') WHERE name = 'legacy'"), "0");
  // The data-dropping rebuild was preceded by a backup that still has it.
  auto backups = Backups();
  // Two tables with rows were rebuilt, yet there is one file: the first rebuild writes the backup
  // and later ones rely on it.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0], "orvalis.db.backup-20261221-070000");
  auto backup = Pool::Open(dir_.Join("data/" + backups[0]));
  EXPECT_EQ(backup->Query("SELECT legacy FROM notifications")->rows[0][0], SqlValue("gone"));
  // A second pass finds nothing to do.
  log::CaptureLog capture(log::Level::kInfo);
  ASSERT_TRUE(Sync().has_value());
  // The part after << is evaluated only if the check fails, and then a first line exists.
  EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0];
}

TEST_F(Store, BackupHasTheStoresMode) {
  // Differs from the 0600 with which the backup is created, so the result shows that the mode was
  // taken from the store.
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  WebhooksToRebuild();
  ASSERT_TRUE(Sync().has_value());
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(dir_.Join("data/" + backups[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  auto backup = Pool::Open(dir_.Join("data/" + backups[0]));
  EXPECT_EQ(backup->Query("SELECT name FROM webhooks")->rows[0][0], SqlValue("w"));
}

int DenyDatabaseList(void*, int action, const char* arg1, const char*, const char*, const char*) {
  return action == SQLITE_PRAGMA && arg1 != nullptr && std::string_view(arg1) == "database_list" ? SQLITE_DENY
                                                                                                 : SQLITE_OK;
}

TEST_F(Store, BackupThatCannotListTheStoreFailsWithThatError) {
  WebhooksToRebuild();
  {
    // The pool holds one idle connection, which the pass will lease again.
    auto lease = pool_->Acquire();
    ASSERT_TRUE(lease.has_value());
    // The callback stays on the connection after the lease ends. The inner block has to close
    // before Sync(), or the pass would get another connection without it.
    sqlite3_set_authorizer((*lease)->raw(), DenyDatabaseList, nullptr);
  }
  auto r = Sync();
  ASSERT_FALSE(r.has_value());
  // The prefix is added by the pass, and the text after it comes from SQLite.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("sync table webhooks: "));
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("not authorized"));
  // The store's path is looked up before the backup file is created and before the rebuild starts,
  // so neither has happened.
  EXPECT_EQ(One("SELECT name FROM webhooks"), "w");
  EXPECT_TRUE(Backups().empty());
}

TEST_F(Store, PassLeavesTheLegacyRenameSettingAsItFoundIt) {
  // Later renames on this pooled connection must keep the modern rules.
  ASSERT_TRUE(Sync().has_value());
  // The pass found 0, switched to 1 for its renames and has to put 0 back.
  EXPECT_EQ(One("PRAGMA legacy_alter_table"), "0");
}

TEST_F(Store, RebuildKeepsTheKeyHighWaterMark) {
  std::string ref = One("SELECT sql FROM sqlite_master WHERE name = 'webhooks'");
  for (int i = 1; i <= 5; ++i) {
    Exec("INSERT INTO webhooks (name, url, events, enabled, created_at, updated_at) "
         "VALUES (?, 'https://x', 'job', 1, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')",
         {"w" + std::to_string(i)});
  }
  // Leaves ids 1 to 3 while the sequence stays at 5, so the next key must be 6 and not 4.
  Exec("DELETE FROM webhooks WHERE id >= 4");
  // Same definition but for one extra blank: the table is rebuilt.
  Exec("ALTER TABLE webhooks RENAME TO w_tmp");
  Exec(Respaced(ref));
  Exec("INSERT INTO webhooks SELECT * FROM w_tmp");
  // The rename took the sequence row along to w_tmp, and the copy set the one for webhooks to 3.
  // Setting it to 5 restores the mark that the pass must carry over.
  Exec("UPDATE sqlite_sequence SET seq = 5 WHERE name = 'webhooks'");
  Exec("DROP TABLE w_tmp");

  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(One("SELECT seq FROM sqlite_sequence WHERE name = 'webhooks'"), "5");
  Exec("INSERT INTO webhooks (name, url, events, enabled, created_at, updated_at) "
       "VALUES ('new', 'https://x', 'job', 1, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
  // The rebuild copies ids up to 3, so 6 is reached only if the old mark of 5 was carried over.
  EXPECT_EQ(One("SELECT id FROM webhooks WHERE name = 'new'"), "6");
}

TEST_F(Store, RebuildOfAReferencedTableLeavesOtherTablesAlone) {
  // agents is referenced by three connection tables; renaming it aside must
  // not rewrite their REFERENCES (which would cascade into their rebuild).
  std::string ref = One("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  Exec("DROP TABLE agents");
  Exec(Respaced(ref));
  log::CaptureLog capture(log::Level::kInfo);
  ASSERT_TRUE(Sync().has_value());
  std::vector<std::string> migrated;
  for (const auto& line : capture.lines()) {
    // Keeps the line from "table=" on, so that the list holds the rebuilt tables in order.
    if (line.find("msg=\"Migrating table\"") != std::string::npos) migrated.push_back(line.substr(line.find("table=")));
  }
  EXPECT_THAT(migrated, ElementsAre("table=agents"));
  // Had the rename rewritten the clause, it would name "_agents_old" here.
  EXPECT_NE(One("SELECT sql FROM sqlite_master WHERE name = 'db_connections'").find("REFERENCES \"agents\""),
            std::string::npos);
}

TEST_F(Store, CheckViolationRollsBackAndStopsThePass) {
  // A looser driver list lets a row in that the reference refuses.
  std::string ref = One("SELECT sql FROM sqlite_master WHERE name = 'db_connections'");
  std::string loose = ref;
  // The 11 is the length of 'snowflake' with its two quotes; the list gains 'db2' right after it.
  loose.replace(loose.find("'snowflake'"), 11, "'snowflake','db2'");
  Exec("DROP TABLE db_connections");
  Exec(loose);
  // 'db2' passes the looser list but not the reference's CHECK, so copying this row into the new
  // table fails.
  Exec("INSERT INTO db_connections (name, driver, dsn, auto_check_enabled, auto_check_interval_seconds, created_at, "
       "updated_at, enabled) VALUES ('old', 'db2', 'x', 0, 60, '2025-01-01', '2025-01-01', 1)");
  Exec("DROP INDEX idx_actions_type");  // comes later in the order: left for the next start

  auto r = Sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("sync table db_connections: CHECK constraint failed", 0), 0u)
      << r.error().message();
  // By this point the rebuild had already renamed the table and created its successor. Finding the
  // loose definition under the old name shows that both were undone.
  EXPECT_EQ(One("SELECT sql FROM sqlite_master WHERE name = 'db_connections'"), loose);
  EXPECT_EQ(One("SELECT driver FROM db_connections"), "db2");
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name = 'idx_actions_type'"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name = '_db_connections_old'"), "0");
  // The clean-ups must also run when the pass ends with an error.
  EXPECT_TRUE(TempDirEmpty());
  EXPECT_EQ(One("SELECT count(*) FROM pragma_database_list WHERE name = 'ref'"), "0");
}

TEST_F(Store, StaleOldCopyIsDroppedBeforeTheRename) {
  // Takes the very name that the rebuild of webhooks needs for its renamed copy.
  Exec("CREATE TABLE _webhooks_old (junk TEXT)");
  std::string ref = One("SELECT sql FROM sqlite_master WHERE name = 'webhooks'");
  Exec("DROP TABLE webhooks");
  Exec(Respaced(ref));
  ASSERT_TRUE(Sync().has_value());
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name LIKE '%_old'"), "0");
}

TEST_F(Store, PrunesWhatTheReferenceLacks) {
  // The name is we"ird table, with a quote and a blank, so each statement that drops or reads it
  // must quote it properly.
  Exec("CREATE TABLE \"we\"\"ird table\" (x INTEGER)");
  Exec("INSERT INTO \"we\"\"ird table\" VALUES (1)");
  // May already have gone with its table when its turn comes, as may the trigger below; the pass
  // must accept that.
  Exec("CREATE INDEX extra_on_weird ON \"we\"\"ird table\" (x)");
  Exec("CREATE INDEX extra_on_jobs ON jobs (name)");
  Exec("CREATE VIEW extra_view AS SELECT 1");
  Exec("CREATE TRIGGER extra_trigger AFTER INSERT ON \"we\"\"ird table\" BEGIN SELECT 1; END");
  Exec("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  Exec("CREATE INDEX app_settings_idx ON app_settings (value)");
  log::CaptureLog capture(log::Level::kInfo);
  auto r = Sync();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // group_concat over no rows gives NULL, which One() returns as "<null>": none of the extras is
  // left.
  auto names = One("SELECT group_concat(name) FROM sqlite_master WHERE name LIKE 'extra%' OR name = 'we\"ird table'");
  EXPECT_EQ(names, "<null>");
  // The table and its index. SQLite's own index for the TEXT primary key has a name starting with
  // sqlite_ and is not counted.
  EXPECT_EQ(One("SELECT count(*) FROM sqlite_master WHERE name LIKE 'app_settings%'"), "2");
  // In the log the quote inside the name is escaped with a backslash.
  EXPECT_TRUE(capture.Contains("level=WARN msg=\"Pruning extra schema item\" type=table name=\"we\\\"ird table\""));
  EXPECT_EQ(Backups().size(), 1u) << "a table with rows was dropped without a backup";
}

TEST_F(Store, PruningEmptyItemsWritesNoBackup) {
  Exec("CREATE TABLE scratch (x INTEGER)");
  Exec("CREATE INDEX extra_on_jobs ON jobs (name)");
  ASSERT_TRUE(Sync().has_value());
  // Neither the empty table nor the index holds rows, so nothing is lost that a copy would have to
  // keep.
  EXPECT_TRUE(Backups().empty());
}

TEST_F(Store, ChangedIndexIsRecreated) {
  Exec("DROP INDEX idx_jobs_conn");
  // Same name, other column: the pass must compare definitions, since the name alone would match.
  Exec("CREATE INDEX idx_jobs_conn ON jobs (name)");
  log::CaptureLog capture(log::Level::kInfo);
  ASSERT_TRUE(Sync().has_value());
  EXPECT_TRUE(capture.Contains("level=WARN msg=\"Schema mismatch detected\" type=index name=idx_jobs_conn"));
  EXPECT_TRUE(capture.Contains("msg=\"Recreating index\" name=idx_jobs_conn"));
  EXPECT_NE(One("SELECT sql FROM sqlite_master WHERE name = 'idx_jobs_conn'").find("connection_id"), std::string::npos);
}

}  // namespace
}  // namespace orvalis::db
