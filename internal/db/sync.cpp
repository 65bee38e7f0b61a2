/*
 * Compares the live store's catalogue with an embedded reference database and runs the statements
 * that remove the differences. The pass leases one connection, writes the reference to a temporary
 * file, attaches it as ref and reads its definitions into memory. It then walks them in order,
 * creating what is missing and replacing changed indexes and tables, and finally drops what the
 * reference does not name. Each table rebuild is a transaction of its own, so an error ends the
 * pass but leaves earlier changes in place. The one-time backup comes before such a transaction,
 * and the clean-up stack restores the connection on every way out.
 */
#include "internal/db/sync.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/db/embedded_schema.h"
#include "internal/log/log.h"

namespace orvalis::db {

namespace {

using base::Error;
using base::Fail;
using base::Status;
using base::Wrap;

// One definition from the reference. The text SQLite keeps in sqlite_master carries no schema
// name, so running it unchanged creates the item in main and not in ref.
struct schemaItem {
  std::string Type;
  std::string Name;
  std::string SQL;
};

struct liveSchemaItem {
  std::string Type;
  std::string Name;
  std::string TblName;
};

// Runs the registered clean-ups in reverse order of registration when the
// pass ends, by any path.
class Cleanups {
 public:
  // Later steps rely on earlier ones: ref has to be detached before the file behind it is
  // unlinked, although the unlink is registered first.
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// NULL becomes an empty string here. Where the two must be told apart, as for a column default,
// test IsNull() on the value itself.
std::string Text(const SqlValue& v) { return v.AsText().value_or(""); }

// The reference database as a private temporary file: created exclusively
// with mode 0600 under a random name, so nobody can swap it before ATTACH.
base::Result<std::string> WriteTempReference() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/orvalis-schema-XXXXXX.db";
  // mkstemps replaces the XXXXXX inside pattern, which from here on holds the real path. The 3 is
  // the length of the ".db" suffix that follows the X's.
  int fd = mkstemps(pattern.data(), 3);
  if (fd < 0) return Fail(Wrap(base::SysError("open", pattern, errno), "create temp schema file"));
  auto bytes = EmbeddedSchemaDB();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A call interrupted by a signal has written nothing, so the same range is tried again. A
    // short write instead moves done forward, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      int err = errno;
      close(fd);
      unlink(pattern.c_str());
      return Fail(Wrap(base::SysError("write", pattern, err), "write temp schema file"));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a failed write, so the file counts as complete only after it succeeds.
  if (close(fd) != 0) {
    int err = errno;
    unlink(pattern.c_str());
    return Fail(Wrap(base::SysError("close", pattern, err), "write temp schema file"));
  }
  return pattern;
}

// An empty file for the backup, created under a name nobody holds yet and
// with the store's own mode: the copy holds the same secrets, so it must not
// be readable by more users than the store is.
base::Result<std::string> CreateBackupFile(const std::string& store, const std::string& stamp) {
  struct stat store_st {};
  if (stat(store.c_str(), &store_st) != 0) return Fail(base::SysError("stat", store, errno));
  std::string path = store + ".backup-" + stamp;
  for (int n = 1;; ++n) {
    // O_EXCL makes the open fail on an existing name, so an earlier backup is never overwritten.
    // For the stamp 20261221-070000 the names tried end in -070000, then -070000-1, then
    // -070000-2.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The file starts as 0600 and gets the store's mode only afterwards. The umask cuts down the
      // mode given to open but not the one given to fchmod, so a 0640 store yields exactly 0640.
      int err = fchmod(fd, store_st.st_mode & 07777) == 0 ? 0 : errno;
      close(fd);
      if (err != 0) {
        unlink(path.c_str());
        return Fail(base::SysError("chmod", path, err));
      }
      return path;
    }
    if (errno != EEXIST) return Fail(base::SysError("open", path, errno));
    path = fmt::format("{}.backup-{}-{}", store, stamp, n);
  }
}

// Writes one copy of the store before the pass first destroys data.
class BackupOnce {
 public:
  BackupOnce(Conn& db, base::Clock& clock) : db_(db), clock_(clock) {}

  // Backs up the store unless done already or `table` holds no rows.
  Status BeforeDestroying(std::string_view table) {
    if (done_) return base::Ok();
    auto rows = db_.Query(fmt::format("SELECT EXISTS (SELECT 1 FROM main.{})", QuoteIdent(table)));
    if (!rows) return Fail(rows.error());
    // done_ stays false for an empty table, so a later table that does hold rows still triggers
    // the backup.
    if (rows->rows[0][0].AsInt().value_or(0) == 0) return base::Ok();
    auto list = db_.Query("PRAGMA database_list");
    if (!list) return Fail(list.error());
    std::string store;
    for (const auto& row : list->rows) {
      // The columns of database_list are sequence number, schema name and file. The file is empty
      // for a database without one.
      if (Text(row[1]) == "main") store = Text(row[2]);
    }
    if (store.empty()) {
      done_ = true;  // an in-memory store has nothing to back up
      return base::Ok();
    }
    auto stamp = fmt::format("{:%Y%m%d-%H%M%S}", std::chrono::floor<std::chrono::seconds>(clock_.Now()));
    auto path = CreateBackupFile(store, stamp);
    if (!path) return Fail(Wrap(path.error(), "back up store"));
    // VACUUM INTO accepts an existing target only if it is empty, which CreateBackupFile provides.
    // SQLite refuses VACUUM inside a transaction, so this must run before syncTable opens its own.
    if (auto r = db_.Exec("VACUUM main INTO ?", {*path}); !r) {
      // Removes the partial copy. done_ is still false, so a failed attempt never passes for a
      // backup.
      unlink(path->c_str());
      return Fail(Wrap(r.error(), "back up store"));
    }
    log::Info("Wrote store backup before schema changes", {{"path", *path}});
    done_ = true;
    return base::Ok();
  }

 private:
  Conn& db_;
  base::Clock& clock_;
  bool done_ = false;
};

base::Result<std::int64_t> PragmaInt(Conn& db, std::string_view pragma) {
  auto rows = db.Query(fmt::format("PRAGMA {}", pragma));
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::int64_t{0};
  return rows->rows[0][0].AsInt().value_or(0);
}

// For a table that does not exist table_info returns no rows, so the result is an empty list and
// not an error.
base::Result<std::vector<std::string>> ColumnNames(Conn& db, const std::string& table) {
  auto info = db.Query(fmt::format("PRAGMA main.table_info({})", QuoteIdent(table)));
  if (!info) return Fail(info.error());
  std::vector<std::string> names;
  for (const auto& row : info->rows) names.push_back(Text(row[1]));
  return names;
}

// SQLite creates sqlite_sequence together with the first AUTOINCREMENT table. Without it, or
// without a row for this table, the sequence is 0.
base::Result<std::int64_t> SequenceOf(Conn& db, std::string_view table) {
  auto has = db.Query("SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'");
  if (!has) return Fail(has.error());
  if (has->empty()) return std::int64_t{0};
  auto seq = db.Query("SELECT seq FROM main.sqlite_sequence WHERE name = ?", {table});
  if (!seq) return Fail(seq.error());
  return seq->empty() ? 0 : seq->rows[0][0].AsInt().value_or(0);
}

// After a rebuild the new table's sequence is at least the old one.
Status CarrySequence(Conn& db, std::string_view table, std::int64_t old_seq) {
  auto now = SequenceOf(db, table);
  if (!now) return Fail(now.error());
  // If the old sequence was 5 and only ids 1 to 3 were left to copy, the new table stands at 3 and
  // would hand out 4 again; it is raised to 5. Tables without AUTOINCREMENT have 0 on both sides
  // and stop here.
  if (old_seq <= *now) return base::Ok();
  auto has_row = db.Query("SELECT 1 FROM main.sqlite_sequence WHERE name = ?", {table});
  if (!has_row) return Fail(has_row.error());
  // The new table has no sequence row until something has been inserted, so after copying an empty
  // table the row must be added rather than updated.
  auto r = has_row->empty() ? db.Exec("INSERT INTO main.sqlite_sequence (name, seq) VALUES (?, ?)", {table, old_seq})
                            : db.Exec("UPDATE main.sqlite_sequence SET seq = ? WHERE name = ?", {old_seq, table});
  if (!r) return Fail(r.error());
  return base::Ok();
}

}  // namespace

std::string normalizeSQL(std::string_view sql) {
  std::string s(sql);
  for (auto& c : s) {
    // A carriage return is not mapped, so one in the middle of a statement counts as a difference.
    if (c == '\n' || c == '\t') c = ' ';
  }
  std::string collapsed;
  collapsed.reserve(s.size());
  for (char c : s) {
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += c;
  }
  return std::string(base::TrimSpace(base::ToLower(collapsed)));
}

Status syncTable(Conn& db, std::string_view name, std::string_view refSQL, base::Clock& clock) {
  log::Info("Migrating table", {{"table", name}});
  const std::string table(name);
  const std::string old_name = fmt::format("_{}_old", table);
  // An error returned anywhere in the body rolls everything back: the table keeps its name, its
  // definition and its rows.
  return db.Transaction([&](Conn& tx) -> Status {
    // Read before the rename, because SQLite moves the table's sqlite_sequence row to the new name
    // along with it.
    auto old_seq = SequenceOf(tx, table);
    if (!old_seq) return Fail(old_seq.error());
    (void)tx.Exec(fmt::format("DROP TABLE IF EXISTS main.{}", QuoteIdent(old_name)));
    // The rename fails if its target exists, which is why a leftover copy is dropped just before.
    if (auto r = tx.Exec(fmt::format("ALTER TABLE main.{} RENAME TO {}", QuoteIdent(table), QuoteIdent(old_name)));
        !r) {
      return Fail(r.error());
    }
    if (auto r = tx.Exec(refSQL); !r) return Fail(r.error());

    auto old_cols = ColumnNames(tx, old_name);
    if (!old_cols) return Fail(old_cols.error());
    // SQLite ignores letter case in column names, so both sides are lowered: an old SUBJECT
    // supplies the new subject.
    std::set<std::string> cols;
    for (const auto& c : *old_cols) cols.insert(base::ToLower(c));

    auto info = tx.Query(fmt::format("PRAGMA main.table_info({})", QuoteIdent(table)));
    if (!info) return Fail(info.error());
    // Entry i of select_exprs supplies entry i of target_cols, so both must grow together.
    // fill_args holds one value for each "?" in select_exprs, in the same order.
    std::vector<std::string> target_cols;
    std::vector<std::string> select_exprs;
    Args fill_args;
    for (const auto& row : info->rows) {
      std::string column = Text(row[1]);
      std::string type = base::ToLower(Text(row[2]));
      // Fields of a table_info row used here: 1 name, 2 declared type, 3 not-null flag, 4 default,
      // which is NULL if there is none.
      bool not_null = row[3].AsInt().value_or(0) == 1;
      bool has_default = !row[4].IsNull();
      // New columns that are nullable or have a default match neither branch. They stay out of the
      // INSERT, and SQLite fills in NULL or the default.
      if (cols.contains(base::ToLower(column))) {
        target_cols.push_back(QuoteIdent(column));
        select_exprs.push_back(QuoteIdent(column));
      } else if (not_null && !has_default) {
        target_cols.push_back(QuoteIdent(column));
        // Matches parts of the type name: INTEGER and BOOLEAN get 1, TIMESTAMP and DATETIME the
        // current time, and other types such as TEXT an empty string.
        if (type.find("bool") != std::string::npos || type.find("int") != std::string::npos) {
          select_exprs.push_back("1");
        } else if (type.find("timestamp") != std::string::npos || type.find("datetime") != std::string::npos) {
          // The time of the rebuild, in the stored form (UTC).
          select_exprs.push_back("?");
          fill_args.push_back(SqlValue(base::FormatStoredTime(clock.Now())));
        } else {
          select_exprs.push_back("''");
        }
      }
    }
    if (!target_cols.empty()) {
      auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
        return out;
      };
      // Old columns that the new definition lacks are not selected, so their values end with the
      // old copy. Rows that break a constraint of the new table make this statement fail and undo
      // the rebuild.
      auto r = tx.Exec(fmt::format("INSERT INTO main.{} ({}) SELECT {} FROM main.{}", QuoteIdent(table),
                                   join(target_cols), join(select_exprs), QuoteIdent(old_name)),
                       fill_args);
      if (!r) return Fail(r.error());
    }
    // The old copy takes its indexes with it. SyncSchema finds them missing when it reaches their
    // definitions and creates them then.
    if (auto r = tx.Exec(fmt::format("DROP TABLE main.{}", QuoteIdent(old_name))); !r) return Fail(r.error());
    // Must follow the copy, since inserting the rows sets the new table's sequence to the highest
    // id copied.
    return CarrySequence(tx, table, *old_seq);
  });
}

Status SyncSchema(Pool& liveDB, base::Clock& clock) {
  log::Debug("Starting database schema verification");
  auto lease = liveDB.Acquire();
  if (!lease) return Fail(lease.error());
  Conn& db = **lease;
  // Declared after the lease and so destroyed before it: the settings are back and ref is gone
  // before the pool can hand the connection out again.
  Cleanups cleanups;

  auto temp = WriteTempReference();
  if (!temp) return Fail(temp.error());
  cleanups.Add([path = *temp] { unlink(path.c_str()); });

  if (auto r = db.Exec("ATTACH DATABASE ? AS ref", {*temp}); !r) {
    return Fail(Wrap(r.error(), "attach reference database"));
  }
  cleanups.Add([&db] { (void)db.Exec("DETACH DATABASE ref"); });

  // The indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have no SQL text. They come
  // with their table and are left out here.
  auto ref_rows = db.Query("SELECT type, name, sql FROM ref.sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL");
  if (!ref_rows) return Fail(Wrap(ref_rows.error(), "query reference schema"));
  std::vector<schemaItem> reference;
  for (const auto& row : ref_rows->rows) reference.push_back({Text(row[0]), Text(row[1]), Text(row[2])});

  // SQLite ignores a change of foreign_keys inside a transaction, so it is made here, ahead of
  // syncTable. While it is on, DROP TABLE first deletes the rows, which can reach into referencing
  // tables, and a rename rewrites REFERENCES even in legacy mode.
  std::int64_t fk = PragmaInt(db, "foreign_keys").value_or(0);
  (void)db.Exec("PRAGMA foreign_keys = OFF");
  cleanups.Add([&db, fk] {
    if (fk == 1) (void)db.Exec("PRAGMA foreign_keys = ON");
  });
  // Without the legacy rename, renaming a table aside rewrites the
  // REFERENCES of every other table to the old copy's name, which then
  // differs from the reference and cascades into further rebuilds.
  std::int64_t legacy = PragmaInt(db, "legacy_alter_table").value_or(0);
  (void)db.Exec("PRAGMA legacy_alter_table = ON");
  cleanups.Add([&db, legacy] {
    if (legacy != 1) (void)db.Exec("PRAGMA legacy_alter_table = OFF");
  });

  BackupOnce backup(db, clock);
  for (const auto& item : reference) {
    auto live = db.Query("SELECT sql FROM main.sqlite_master WHERE type = ? AND name = ?", {item.Type, item.Name});
    if (!live) return Fail(Wrap(live.error(), fmt::format("check live schema for {} {}", item.Type, item.Name)));
    if (live->empty()) {
      log::Info("Creating missing schema item", {{"type", item.Type}, {"name", item.Name}});
      if (auto r = db.Exec(item.SQL); !r) return Fail(Wrap(r.error(), fmt::format("create {} {}", item.Type, item.Name)));
      continue;
    }
    if (normalizeSQL(Text(live->rows[0][0])) == normalizeSQL(item.SQL)) continue;
    log::Warn("Schema mismatch detected", {{"type", item.Type}, {"name", item.Name}});
    if (item.Type == "index") {
      log::Info("Recreating index", {{"name", item.Name}});
      // An index can be built again from its table, so no backup is needed before the drop.
      if (auto r = db.Exec(fmt::format("DROP INDEX IF EXISTS main.{}", QuoteIdent(item.Name))); !r) {
        return Fail(Wrap(r.error(), fmt::format("drop index {}", item.Name)));
      }
      if (auto r = db.Exec(item.SQL); !r) return Fail(Wrap(r.error(), fmt::format("recreate index {}", item.Name)));
    } else if (item.Type == "table") {
      // A failed backup ends the pass while the table is still untouched.
      if (auto b = backup.BeforeDestroying(item.Name); !b) return Fail(Wrap(b.error(), fmt::format("sync table {}", item.Name)));
      if (auto r = syncTable(db, item.Name, item.SQL, clock); !r) {
        return Fail(Wrap(r.error(), fmt::format("sync table {}", item.Name)));
      }
    }
  }

  // The condition on tbl_name also spares the indexes and triggers that belong to app_settings,
  // whatever they are called.
  auto live_rows = db.Query(
      "SELECT type, name, tbl_name FROM main.sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name != 'app_settings' "
      "AND tbl_name != 'app_settings' AND sql IS NOT NULL");
  if (!live_rows) return Fail(Wrap(live_rows.error(), "query live schema for pruning"));
  std::set<std::string> names;
  for (const auto& item : reference) names.insert(item.Name);
  for (const auto& row : live_rows->rows) {
    liveSchemaItem item{Text(row[0]), Text(row[1]), Text(row[2])};
    if (names.contains(item.Name)) continue;
    log::Warn("Pruning extra schema item", {{"type", item.Type}, {"name", item.Name}});
    std::string stmt;
    if (item.Type == "view") {
      // Needs no IF EXISTS, because dropping a table leaves the views that read from it in place.
      stmt = "DROP VIEW main." + QuoteIdent(item.Name);
    } else if (item.Type == "index") {
      // The list was read before the first drop, so an index in it may already have gone with its
      // table.
      stmt = "DROP INDEX IF EXISTS main." + QuoteIdent(item.Name);
    } else if (item.Type == "table") {
      if (auto b = backup.BeforeDestroying(item.Name); !b) {
        return Fail(Wrap(b.error(), fmt::format("prune {} {}", item.Type, item.Name)));
      }
      stmt = "DROP TABLE main." + QuoteIdent(item.Name);
    } else if (item.Type == "trigger") {
      // A trigger goes with its table, which may have been pruned just before.
      stmt = "DROP TRIGGER IF EXISTS main." + QuoteIdent(item.Name);
    } else {
      continue;
    }
    if (auto r = db.Exec(stmt); !r) return Fail(Wrap(r.error(), fmt::format("prune {} {}", item.Type, item.Name)));
  }
  log::Debug("Database schema verification complete");
  return base::Ok();
}

}  // namespace orvalis::db
