// The sqlite client: SQLite's C API on the data source name as a file name or
// "file:" URI. Never creates a database file, and refuses the server's own
// store (also through ATTACH).

#include <sqlite3.h>

#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "internal/sqlrunner/bind_text.h"
#include "internal/sqlrunner/cancel_watch.h"
#include "internal/sqlrunner/clients.h"

namespace orvalis::sqlrunner {

namespace {

using base::Context;

// Compares the files themselves, not their names, so a symbolic link or another spelling of the
// path also matches. An empty path, as in-memory databases have, and a failed comparison count as
// "not the store".
bool IsStoreFile(const std::string& path) {
  std::string store = StorePath();
  if (store.empty() || path.empty()) return false;
  std::error_code ec;
  return std::filesystem::equivalent(path, store, ec);
}

std::string StoreRefusal(std::string_view path) {
  return fmt::format("sqlite database is the server's own store and cannot be used: {}", path);
}

// Keeps the server's store out of reach of ATTACH.
int Authorize(void*, int action, const char* file, const char*, const char*, const char*) {
  // SQLite calls this while compiling a statement, so a denied ATTACH already fails in Prepare.
  if (action == SQLITE_ATTACH && file != nullptr && IsStoreFile(file)) return SQLITE_DENY;
  return SQLITE_OK;
}

class SqliteCursor;

// Owns the database handle. Cursors borrow it for stepping and error texts, so they have to go
// before the session does.
class SqliteSession : public Session {
 public:
  explicit SqliteSession(sqlite3* db) : db_(db) {}
  ~SqliteSession() override { sqlite3_close_v2(db_); }

  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args) override;
  Result<std::unique_ptr<Cursor>> Query(const Context& ctx, std::string_view sql, const Args& args) override;

  // Call it right after the failing SQLite call, since sqlite3_errmsg describes the latest one.
  // The context comes first because a cancelled statement would otherwise only say "interrupted".
  base::Error LastError(const Context& ctx) const {
    if (auto err = ctx.Err()) return *err;
    return base::Error(sqlite3_errmsg(db_));
  }
  sqlite3* db() { return db_; }

  // Prepares the next statement of `sql` (advanced past it); null at the end.
  Result<sqlite3_stmt*> Prepare(const Context& ctx, std::string_view& sql) {
    while (!sql.empty()) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      // The length is passed because the view need not be null-terminated. For "SELECT 1; -- x"
      // the first call returns the SELECT and leaves " -- x"; the next finds no statement, uses up
      // the text and returns null. The caller finalizes what it gets.
      int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
      if (rc != SQLITE_OK) return base::Fail(LastError(ctx));
      sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
      if (stmt != nullptr) return stmt;  // null for white space and comments only
    }
    return nullptr;
  }

  // Binds the statement's parameters from `args` starting at `next`.
  Status Bind(sqlite3_stmt* stmt, const Args& args, std::size_t& next) {
    // `next` runs on across statements: with one parameter in the first and two in the second,
    // they take args[0], then args[1] and args[2]. SQLite numbers parameters from 1.
    int n = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= n; ++i, ++next) {
      if (next >= args.size()) return base::Fail(fmt::format("sql: expected {} arguments, got {}", next + 1, args.size()));
      const Value& v = args[next];
      int rc = SQLITE_OK;
      if (auto* b = v.get_if<bool>()) {
        // SQLite has no boolean type, so truth values are stored as 1 and 0.
        rc = sqlite3_bind_int64(stmt, i, *b ? 1 : 0);
      } else if (auto* iv = v.get_if<std::int64_t>()) {
        rc = sqlite3_bind_int64(stmt, i, *iv);
      } else if (auto* d = v.get_if<double>()) {
        rc = sqlite3_bind_double(stmt, i, *d);
      } else if (auto* s = v.get_if<std::string>()) {
        // SQLITE_TRANSIENT makes SQLite copy the data at once; the timestamp and JSON branches
        // below depend on that, as their local `text` is gone before the statement runs.
        rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (auto* by = v.get_if<sqlutil::Bytes>()) {
        rc = sqlite3_bind_blob64(stmt, i, by->data.data(), by->data.size(), SQLITE_TRANSIENT);
      } else if (auto* t = v.get_if<sqlutil::Timestamp>()) {
        std::string text = TimestampText(*t);
        rc = sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (v.get_if<base::Json>()) {
        std::string text = JsonText(v);
        rc = sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(stmt, i);
      }
      if (rc != SQLITE_OK) return base::Fail(base::Error(sqlite3_errmsg(db_)));
    }
    return base::Ok();
  }

 private:
  sqlite3* db_;
};

// Takes over the prepared statement and finalizes it. No row has been stepped yet when it is
// built, so errors of the run itself come out of Next.
class SqliteCursor : public Cursor {
 public:
  SqliteCursor(SqliteSession* session, const Context& ctx, sqlite3_stmt* stmt)
      : session_(session), ctx_(ctx), stmt_(stmt),
        watch_(std::make_unique<CancelWatch>(ctx, [db = session->db()] { sqlite3_interrupt(db); })) {}
  ~SqliteCursor() override {
    // The watch is dropped first, so its callback is gone before the statement and, later, the
    // connection are released.
    watch_.reset();
    sqlite3_finalize(stmt_);
  }

  Result<std::vector<std::string>> Columns() override {
    std::vector<std::string> cols;
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) cols.emplace_back(sqlite3_column_name(stmt_, i));
    return cols;
  }

  // Do not call it again after it returned false: stepping a finished statement starts it over.
  Result<bool> Next() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return base::Fail(session_->LastError(ctx_));
  }

  Result<std::vector<Value>> Values() override {
    std::vector<Value> out;
    int n = sqlite3_column_count(stmt_);
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
      // The type is asked for each cell, because SQLite stores a type with every value and rows of
      // one column may differ.
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
          out.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
          break;
        case SQLITE_FLOAT:
          out.emplace_back(sqlite3_column_double(stmt_, i));
          break;
        case SQLITE_TEXT: {
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          // The byte count is read after sqlite3_column_text, so it is the length of that text
          // form, and embedded zero bytes are kept.
          out.emplace_back(std::string(p, sqlite3_column_bytes(stmt_, i)));
          break;
        }
        case SQLITE_BLOB: {
          auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
          // SQLite returns a null pointer for a blob of zero length, which becomes empty bytes
          // here, not NULL.
          out.emplace_back(sqlutil::Bytes{std::string(p == nullptr ? "" : std::string(p, sqlite3_column_bytes(stmt_, i)))});
          break;
        }
        default:
          out.emplace_back();
      }
    }
    return out;
  }

 private:
  SqliteSession* session_;
  Context ctx_;
  sqlite3_stmt* stmt_;
  std::unique_ptr<CancelWatch> watch_;
};

// Runs one prepared statement to its end, discarding rows.
Status StepToEnd(SqliteSession& s, const Context& ctx, sqlite3_stmt* stmt) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    // Rows can turn up here too, from a SELECT or a RETURNING clause, and have to be stepped past
    // for the statement to complete.
    if (rc == SQLITE_ROW) continue;
    if (rc == SQLITE_DONE) return base::Ok();
    return base::Fail(s.LastError(ctx));
  }
}

// Finalizes the statement on every way out of the scope, including the early returns on bind and
// step errors.
struct StmtGuard {
  sqlite3_stmt* stmt;
  ~StmtGuard() { sqlite3_finalize(stmt); }
};

Result<std::int64_t> SqliteSession::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  CancelWatch watch(ctx, [db = db_] { sqlite3_interrupt(db); });
  // The counter covers the whole connection, so the difference is the sum over all statements: 10
  // before and 15 after gives 5. Rows changed by triggers are included, and a text without changes
  // gives 0.
  std::int64_t before = sqlite3_total_changes64(db_);
  std::size_t next = 0;
  for (;;) {
    // Each statement is prepared only after the one before it has run, so it may use a table that
    // one created.
    auto stmt = Prepare(ctx, sql);
    if (!stmt) return base::Fail(stmt.error());
    if (*stmt == nullptr) break;
    StmtGuard guard{*stmt};
    if (auto st = Bind(*stmt, args, next); !st) return base::Fail(st.error());
    if (auto st = StepToEnd(*this, ctx, *stmt); !st) return base::Fail(st.error());
  }
  return sqlite3_total_changes64(db_) - before;
}

// `last` belongs to this function until the cursor takes it over, so the error returns have to
// finalize it. In "INSERT ...; SELECT ..." the INSERT is run to its end here and the SELECT is
// stepped by the cursor.
Result<std::unique_ptr<Cursor>> SqliteSession::Query(const Context& ctx, std::string_view sql, const Args& args) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::size_t next = 0;
  // Statements before the last run as they stand; the last one's rows are
  // the result.
  sqlite3_stmt* last = nullptr;
  for (;;) {
    auto stmt = Prepare(ctx, sql);
    if (!stmt) {
      sqlite3_finalize(last);
      return base::Fail(stmt.error());
    }
    if (*stmt == nullptr) break;
    if (last != nullptr) {
      StmtGuard guard{last};
      CancelWatch watch(ctx, [db = db_] { sqlite3_interrupt(db); });
      if (auto st = StepToEnd(*this, ctx, last); !st) {
        // The guard releases `last`; the statement just prepared has no owner yet and must be
        // finalized by hand.
        sqlite3_finalize(*stmt);
        return base::Fail(st.error());
      }
    }
    last = *stmt;
    if (auto st = Bind(last, args, next); !st) {
      sqlite3_finalize(last);
      return base::Fail(st.error());
    }
  }
  // Reached when the text holds only white space or comments.
  if (last == nullptr) return base::Fail("sql: empty query");
  return std::unique_ptr<Cursor>(new SqliteCursor(this, ctx, last));
}

class SqliteClient : public Client {
 public:
  explicit SqliteClient(std::string dsn) : dsn_(std::move(dsn)) {}

  Result<std::unique_ptr<Session>> Connect(const Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error. NOMUTEX turns off the connection's own
    // locking, so one thread at a time may use it; sqlite3_interrupt is the call meant to come
    // from elsewhere.
    int rc = sqlite3_open_v2(dsn_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // The message is copied before the handle is closed, as it belongs to the handle. The handle
      // is null only when SQLite could not allocate it, and even a failed open has to be closed.
      std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return base::Fail(msg);
    }
    // The session takes the handle before the store check, so a refusal closes it as well.
    auto session = std::make_unique<SqliteSession>(db);
    // Asks SQLite which file it really opened, which also covers names that SqliteCheckedPath
    // reads differently.
    const char* file = sqlite3_db_filename(db, "main");
    if (file != nullptr && IsStoreFile(file)) return base::Fail(StoreRefusal(file));
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_set_authorizer(db, Authorize, nullptr);
    return std::unique_ptr<Session>(std::move(session));
  }

 private:
  std::string dsn_;
};

}  // namespace

std::string SqliteCheckedPath(std::string_view dsn) {
  std::string_view path = dsn;
  if (path.starts_with("file:")) {
    path.remove_prefix(5);
    path = path.substr(0, path.find('?'));
  }
  if (path.starts_with("//")) path.remove_prefix(2);
  return std::string(path);
}

Result<std::unique_ptr<Client>> OpenSqliteClient(const std::string& dsn) {
  // In-memory databases have no file, so neither check applies to them.
  if (dsn != ":memory:" && dsn.find("mode=memory") == std::string::npos) {
    std::string path = SqliteCheckedPath(dsn);
    if (!path.empty() && path != ":memory:") {
      std::error_code ec;
      auto st = std::filesystem::status(path, ec);
      // Tested before `ec`, which may be set for a missing file too. Other errors, such as a
      // denied directory, are left for Connect to report.
      if (st.type() == std::filesystem::file_type::not_found) {
        return base::Fail(fmt::format("sqlite database file not found: {}", path));
      }
      if (!ec && IsStoreFile(path)) return base::Fail(StoreRefusal(path));
    }
  }
  return std::unique_ptr<Client>(new SqliteClient(dsn));
}

}  // namespace orvalis::sqlrunner
