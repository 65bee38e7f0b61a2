/*
 * Runs SQL text through one path: Stmt::Prepare finds or compiles the statement, Bind attaches the
 * arguments, sqlite3_step runs it and ReadColumn copies the values out, so results hold no
 * pointers into SQLite. Query is built on QueryEach, and Transaction on Exec. A Conn owns its
 * handle and a cache of compiled statements and has no lock of its own; Pool gives a Conn to one
 * lease at a time and guards its idle list with a mutex. Once StartWriter has succeeded,
 * Pool::Write goes to the Writer instead of a leased connection.
 */
#include "internal/db/sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <unordered_map>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/db/wal_batch_vfs.h"
#include "internal/db/writer.h"
#include "internal/log/log.h"

namespace orvalis::db {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Caps the idle connections kept, not the open ones: if ten leases end together, eight connections
// stay and two are closed.
constexpr std::size_t kMaxIdle = 8;

// The cause attached to failures the store itself caused (IsStoreUnavailable).
const base::Error& StoreUnavailable() {
  // IsStoreUnavailable recognises this cause by its message, so the text is its identity and no
  // other error should use it.
  static const base::Error err("store unavailable");
  return err;
}

// The connection's last failure as an error value; failures of the store's
// own state carry the StoreUnavailable cause, so callers can tell "retry
// later" from "this statement is wrong".
base::Error LastError(sqlite3* db) {
  // Copied at once, since the next call on the connection may overwrite SQLite's buffer.
  std::string message = sqlite3_errmsg(db);
  // The low byte is the primary code. An extended code such as 266 (SQLITE_IOERR_READ) becomes 10,
  // SQLITE_IOERR, and still matches below.
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL: return base::Error(std::move(message), StoreUnavailable());
    default: return base::Error(std::move(message));
  }
}


void LogFailure(const std::string& message, std::string_view sql, std::chrono::steady_clock::time_point start,
                std::int64_t rows, const std::source_location& loc) {
  auto elapsed = std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start);
  log::Error(message, {{"error", message}, {"query", sql}, {"duration", elapsed}, {"rows", rows},
                       {"file", SourcePosition(loc)}});
}

// With is_transparent here and in std::equal_to<>, the cache can be searched by string_view
// without building a std::string for each lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// A kept statement with its result-column names and declared types, which
// stay valid until SQLite re-prepares it after a schema change.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  // No real count is negative, so -1 makes the first Columns call read the names from SQLite.
  int reprepares = -1;
  std::vector<std::string> columns;
  std::vector<std::string> decl_types;
};
using StmtMap = std::unordered_map<std::string, CachedStmt, TextHash, std::equal_to<>>;

// Statements kept prepared per connection: the query layer issues the same
// few texts over and over, and preparing costs more than running them.
constexpr std::size_t kMaxCachedStatements = 64;

bool Cacheable(std::string_view sql) {
  sql = base::TrimSpace(sql);
  std::string head = base::ToLower(sql.substr(0, std::min<std::size_t>(sql.size(), 9)));
  for (std::string_view verb : {"select ", "insert ", "update ", "delete ", "with ", "begin", "commit", "rollback",
                                "savepoint", "release "}) {
    if (head.starts_with(verb)) return true;
  }
  return false;
}

// A prepared statement: finalised when done, or reset and kept when it
// belongs to the connection's cache.
class Stmt {
 public:
  ~Stmt() {
    // Without the reset, a statement abandoned between rows would keep its read transaction open;
    // clearing the bindings frees SQLite's copies of the arguments. A moved-from Stmt takes the
    // other branch, where finalising null does nothing.
    if (cached_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  static Result<Stmt> Prepare(sqlite3* db, std::string_view sql, StmtMap* cache) {
    bool cacheable = cache != nullptr && Cacheable(sql);
    if (cacheable) {
      // A kept statement can be in the middle of its rows when a QueryEach callback issues the
      // same text on the same connection. Sharing it would disturb the outer read, so the inner
      // call compiles a statement of its own.
      if (auto it = cache->find(sql); it != cache->end() && sqlite3_stmt_busy(it->second.stmt) == 0) {
        return Stmt(it->second.stmt, &it->second);
      }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return base::Fail(LastError(db));
    // Owned from here on, so the early returns below finalise it.
    Stmt s(stmt, nullptr);
    // For "SELECT 1; SELECT 2" the rest is " SELECT 2", which compiles to a second statement and
    // is refused. For "SELECT 1; -- done" the rest compiles to null without an error and is
    // accepted.
    std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (!base::TrimSpace(rest).empty()) {
      // Only white space, semicolons or comments may follow the statement.
      sqlite3_stmt* extra = nullptr;
      const char* extra_tail = nullptr;
      int rc2 = sqlite3_prepare_v2(db, rest.data(), static_cast<int>(rest.size()), &extra, &extra_tail);
      bool has_more = rc2 != SQLITE_OK || extra != nullptr;
      sqlite3_finalize(extra);
      if (has_more) return base::Fail("only one statement may be executed at a time");
    }
    // SQLite reports success with a null statement for a text that is blank or only a comment.
    if (s.stmt_ == nullptr) return base::Fail("empty statement");
    // If the text is already in the cache, its statement was busy above; this one then stays
    // outside the cache and is finalised after use.
    if (cacheable && !cache->contains(sql)) {
      if (cache->size() >= kMaxCachedStatements) {
        // A full cache drops all its idle statements at once, not just the oldest. Busy ones stay,
        // because a live Stmt still points at them, so the map can exceed 64 entries while many
        // are running.
        std::erase_if(*cache, [](auto& entry) {
          if (sqlite3_stmt_busy(entry.second.stmt) != 0) return false;
          sqlite3_finalize(entry.second.stmt);
          return true;
        });
      }
      CachedStmt entry;
      entry.stmt = stmt;
      auto [it, inserted] = cache->emplace(std::string(sql), std::move(entry));
      // Now the map owns the statement and the Stmt only borrows it. The pointer stays valid when
      // the map grows, since unordered_map does not move its elements.
      s.cached_ = &it->second;
    }
    return s;
  }
  // The source is emptied so that its destructor does not reset or finalise the statement that now
  // belongs here.
  Stmt(Stmt&& o) noexcept : stmt_(o.stmt_), cached_(o.cached_) {
    o.stmt_ = nullptr;
    o.cached_ = nullptr;
  }
  sqlite3_stmt* get() const { return stmt_; }

  // Fills the result-column names and declared types, from the cache while
  // the statement has not been re-prepared.
  void Columns(std::vector<std::string>& names, std::vector<std::string>& decl_types) const {
    // The final 0 reads the counter without resetting it; after a reset, two different
    // compilations could show the same count and stale names would be taken as current.
    int reprepares = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (cached_ != nullptr && cached_->reprepares == reprepares) {
      names = cached_->columns;
      decl_types = cached_->decl_types;
      return;
    }
    int n = sqlite3_column_count(stmt_);
    names.clear();
    decl_types.clear();
    names.reserve(static_cast<std::size_t>(n));
    decl_types.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      names.emplace_back(sqlite3_column_name(stmt_, i));
      const char* decl = sqlite3_column_decltype(stmt_, i);
      // SQLite gives null for a column that is an expression; the empty text keeps both lists the
      // same length.
      decl_types.emplace_back(decl == nullptr ? "" : decl);
    }
    if (cached_ != nullptr) {
      cached_->columns = names;
      cached_->decl_types = decl_types;
      cached_->reprepares = reprepares;
    }
  }

 private:
  Stmt(sqlite3_stmt* s, CachedStmt* cached) : stmt_(s), cached_(cached) {}
  sqlite3_stmt* stmt_;
  CachedStmt* cached_;
};

Status Bind(sqlite3* db, sqlite3_stmt* stmt, const Args& args) {
  // This is the highest parameter number, so a text that uses ?1 twice expects one argument. The
  // check matters because SQLite would run an unbound parameter as NULL without complaint.
  int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(args.size())) {
    return base::Fail(fmt::format("sql: expected {} arguments, got {}", expected, args.size()));
  }
  for (int i = 0; i < expected; ++i) {
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, i + 1);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, i + 1, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, i + 1, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // Parameters count from 1 while args counts from 0. SQLITE_TRANSIENT makes SQLite copy
            // the bytes, and the explicit length keeps embedded zero bytes.
            return sqlite3_bind_text64(stmt, i + 1, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            // data() of an empty std::string is not null, so an empty blob is bound as a blob of
            // length 0 and not as NULL.
            return sqlite3_bind_blob64(stmt, i + 1, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        args[static_cast<std::size_t>(i)].variant());
    if (rc != SQLITE_OK) return base::Fail(std::string(sqlite3_errmsg(db)));
  }
  return base::Ok();
}

// Appends column `i` of the current row to `out`, each text built once in
// its place.
void ReadColumn(sqlite3_stmt* stmt, int i, std::vector<SqlValue>& out) {
  // The type is that of the value in this row, not the declared one: SQLite may hold an integer
  // and a text in the same column.
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: out.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))); return;
    case SQLITE_FLOAT: out.emplace_back(sqlite3_column_double(stmt, i)); return;
    case SQLITE_TEXT: {
      // The text is fetched before its length, so that the byte count below is that of the UTF-8
      // form.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      out.emplace_back(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
      return;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      // SQLite returns a null pointer for a blob of length 0, and std::string must not be built
      // from null.
      out.emplace_back(Blob{std::string(p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))});
      return;
    }
    default: out.emplace_back(); return;
  }
}

}  // namespace

struct Conn::StmtCache {
  StmtMap stmts;
};

SqlValue::SqlValue(base::Time t) : v_(base::FormatStoredTime(t)) {}

// A real loses its fraction, so 3.9 gives 3 and -3.9 gives -3. A text must be an integer from end
// to end: "12" gives 12, while "12x", " 12", "+12" and a number beyond 64 bits give nullopt, as
// does a blob.
std::optional<std::int64_t> SqlValue::AsInt() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v_)) {
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && ptr == s->data() + s->size()) return out;
  }
  return std::nullopt;
}

// A blob's bytes are returned unchanged, so the result need not be valid UTF-8.
std::optional<std::string> SqlValue::AsText() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v_)) return fmt::format("{}", *d);
  if (auto* b = std::get_if<Blob>(&v_)) return b->bytes;
  return std::nullopt;
}

// Case matters, and the first match wins: with columns id, name, id, asking for "id" gives 0.
int Rows::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// stored_time_us(text): the stored time as Unix microseconds, NULL where
// the text is no time. Stored times come in more forms and offsets than
// julianday() reads, and text order is not time order across offsets.
void StoredTimeMicros(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  auto t = base::ParseStoredTime(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  if (!t) {
    sqlite3_result_null(ctx);
    return;
  }
  // floor rounds towards the past, so -1.5 microseconds become -2 where a plain cast gives -1;
  // times before 1970 are rounded the same way as later ones.
  sqlite3_result_int64(ctx, std::chrono::floor<std::chrono::microseconds>(*t).time_since_epoch().count());
}

// SQLite counts every allocation under one process-wide lock unless told
// not to, and nothing here reads the count. The setting is only taken
// before SQLite starts and while no other thread uses it, so it is made
// while the program is being loaded (later it would be refused, harmlessly).
[[maybe_unused]] const int kMemoryCountOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's lock on the connection, so two threads must never use one Conn at
  // the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, vfs);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed;
    // it is null only when SQLite could not allocate it.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Fail(std::move(message));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 0);
  // Functions belong to a connection, so each one registers its own. DETERMINISTIC promises the
  // same result for the same text, which SQLite demands before it accepts a function in an index.
  sqlite3_create_function_v2(db, "stored_time_us", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, StoredTimeMicros,
                             nullptr, nullptr, nullptr);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::Conn(sqlite3* db) : db_(db), cache_(std::make_unique<StmtCache>()) {}

Conn::~Conn() {
  // Statements go first: with any left, sqlite3_close_v2 would only mark the connection and keep
  // it open until they were finalised.
  for (auto& [text, cached] : cache_->stmts) sqlite3_finalize(cached.stmt);
  sqlite3_close_v2(db_);
}

Result<ExecResult> Conn::Exec(std::string_view sql, const Args& args, std::source_location loc) {
  auto start = std::chrono::steady_clock::now();
  auto stmt = Stmt::Prepare(db_, sql, &cache_->stmts);
  if (!stmt) {
    LogFailure(stmt.error().message(), sql, start, 0, loc);
    return base::Fail(stmt.error());
  }
  if (auto bound = Bind(db_, stmt->get(), args); !bound) {
    LogFailure(bound.error().message(), sql, start, 0, loc);
    return base::Fail(bound.error());
  }
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    base::Error err = LastError(db_);
    LogFailure(err.message(), sql, start, 0, loc);
    return base::Fail(std::move(err));
  }
  // Both figures belong to the connection. A statement that is no INSERT, UPDATE or DELETE leaves
  // them as they were: BEGIN after an insert of three rows still reports 3.
  return ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

Status Conn::Control(std::string_view sql) {
  auto stmt = Stmt::Prepare(db_, sql, &cache_->stmts);
  if (!stmt) return base::Fail(stmt.error());
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(LastError(db_));
  return base::Ok();
}

Result<Rows> Conn::Query(std::string_view sql, const Args& args, std::source_location loc) {
  Rows out;
  // out serves twice: QueryEach fills its column lists as the head while the callback appends its
  // rows. On failure the rows read so far are dropped with it.
  auto read = QueryEach(
      sql, args, out,
      [&out](std::vector<SqlValue>& values) -> Status {
        out.rows.push_back(std::move(values));
        return base::Ok();
      },
      loc);
  if (!read) return base::Fail(read.error());
  return out;
}

Status Conn::QueryEach(std::string_view sql, const Args& args, Rows& head, const RowFn& row,
                       std::source_location loc) {
  auto start = std::chrono::steady_clock::now();
  auto stmt = Stmt::Prepare(db_, sql, &cache_->stmts);
  if (!stmt) {
    LogFailure(stmt.error().message(), sql, start, 0, loc);
    return base::Fail(stmt.error());
  }
  if (auto bound = Bind(db_, stmt->get(), args); !bound) {
    LogFailure(bound.error().message(), sql, start, 0, loc);
    return base::Fail(bound.error());
  }
  const int n = sqlite3_column_count(stmt->get());
  stmt->Columns(head.columns, head.decl_types);
  std::int64_t rows = 0;
  std::vector<SqlValue> values;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    // The callback may have moved from the vector, so it is emptied and reserved again; if it did
    // not, the storage is reused.
    values.clear();
    values.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ReadColumn(stmt->get(), i, values);
    ++rows;
    // Leaving between rows is allowed, as the Stmt destructor resets the statement and so ends the
    // read.
    if (auto taken = row(values); !taken) return taken;
  }
  if (rc != SQLITE_DONE) {
    base::Error err = LastError(db_);
    // A failure on the fourth step is logged with 3 rows, all of which the callback has already
    // received.
    LogFailure(err.message(), sql, start, rows, loc);
    return base::Fail(std::move(err));
  }
  return base::Ok();
}

bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Status Conn::Transaction(const std::function<Status(Conn&)>& body, std::source_location loc) {
  // IMMEDIATE takes the write lock up front, so the busy time-out applies
  // instead of a read-then-write transaction failing at once under WAL.
  if (auto begun = Exec("BEGIN IMMEDIATE", {}, loc); !begun) return base::Fail(begun.error());
  Status result = base::Ok();
  // An exception becomes a failed Status, so the rollback below still runs.
  try {
    result = body(*this);
  } catch (const std::exception& e) {
    result = base::Fail(std::string(e.what()));
  }
  if (result) {
    // A COMMIT can fail and leave the transaction open, for instance when the store is busy, so
    // control falls through to the rollback.
    if (auto committed = Exec("COMMIT", {}, loc); committed) return base::Ok();
    else result = base::Fail(committed.error());
  }
  // SQLite ends the transaction itself after some errors, such as a full disk; a ROLLBACK would
  // then fail and be logged. Its own result is ignored so that the first error is the one
  // returned.
  if (InTransaction()) (void)Exec("ROLLBACK", {}, loc);
  return result;
}

Pool::Lease::~Lease() {
  // A moved-from Lease still has its pool pointer but no connection, so only the last holder gives
  // it back. The pointer is a plain one: a Lease must not outlive its Pool.
  if (pool_ != nullptr && conn_) pool_->Release(std::move(conn_));
}

std::shared_ptr<Pool> Pool::Open(std::string path) { return std::shared_ptr<Pool>(new Pool(std::move(path))); }

Pool::Pool(std::string path) : path_(std::move(path)) {}

Pool::~Pool() = default;

Result<std::unique_ptr<Conn>> Pool::OpenConn(const char* vfs) {
  std::vector<std::string> on_open;
  {
    // The list is copied so that the lock is not held while a file is opened and its settings run.
    std::lock_guard lock(idle_lock_);
    on_open = on_open_;
  }
  auto conn = Conn::Open(path_, vfs);
  if (!conn) return base::Fail(conn.error());
  for (const auto& sql : on_open) {
    if (auto r = (*conn)->Exec(sql); !r) return base::Fail(r.error());
  }
  return conn;
}

// Does not wait for a free connection: when none is idle it opens another, outside the lock.
Result<Pool::Lease> Pool::Acquire() {
  {
    std::lock_guard lock(idle_lock_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
  }
  auto conn = OpenConn();
  if (!conn) return base::Fail(conn.error());
  return Lease(this, std::move(*conn));
}

Status Pool::StartWriter() {
  std::lock_guard lock(writer_lock_);
  if (writer_) return base::Ok();
  // Its commits reach the log in one write each (see wal_batch_vfs.h).
  auto conn = OpenConn(WalBatchingVfs());
  if (!conn) return base::Fail(base::Wrap(conn.error(), "open store writer"));
  // Every commit is the writer's: with WAL, NORMAL keeps the store sound
  // and spares a sync per commit.
  if (auto r = (*conn)->Exec("PRAGMA synchronous=NORMAL"); !r) return base::Fail(base::Wrap(r.error(), "open store writer"));
  auto checkpoint_conn = OpenConn();
  if (!checkpoint_conn) return base::Fail(base::Wrap(checkpoint_conn.error(), "open store checkpoints"));
  writer_ = std::make_unique<Writer>(std::move(*conn), std::move(*checkpoint_conn));
  // Published last. The release store pairs with the acquire load in writer(), so a thread that
  // sees the pointer also sees a finished Writer, without taking writer_lock_.
  writer_ptr_.store(writer_.get(), std::memory_order_release);
  return base::Ok();
}

Status Pool::Write(const std::function<Status(Conn&)>& body, std::source_location loc) {
  if (Writer* w = writer()) return w->Run(body, loc);
  auto lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  return body(**lease);
}

// The lease's destructor ends here. A connection that is not kept is closed, and closing rolls
// back whatever transaction was open.
void Pool::Release(std::unique_ptr<Conn> conn) {
  // A connection left inside a transaction (a caller's bug) is not reused.
  if (conn->InTransaction()) return;
  std::lock_guard lock(idle_lock_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

Status Pool::Ping() {
  auto lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  if (auto r = (*lease)->Query("PRAGMA schema_version"); !r) return base::Fail(r.error());
  // SQLite quietly falls back to read-only when the file cannot be opened for writing, so the mode
  // has to be asked for.
  if (sqlite3_db_readonly((*lease)->raw(), "main") == 1) {
    return base::Fail("attempt to write a readonly database");
  }
  return base::Ok();
}

Result<ExecResult> Pool::Exec(std::string_view sql, const Args& args, std::source_location loc) {
  auto lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  return (*lease)->Exec(sql, args, loc);
}

Result<Rows> Pool::Query(std::string_view sql, const Args& args, std::source_location loc) {
  auto lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  return (*lease)->Query(sql, args, loc);
}

Status Pool::QueryEach(std::string_view sql, const Args& args, Rows& head, const RowFn& row,
                       std::source_location loc) {
  auto lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  // The lease lasts for the whole read, callbacks included; a callback that calls the pool gets a
  // different connection.
  return (*lease)->QueryEach(sql, args, head, row, loc);
}

// The body must use the Conn it is given. A write through the pool from inside it would run on
// another connection, outside this transaction, and wait for the lock held here until the busy
// time-out.
Status Pool::Transaction(const std::function<Status(Conn&)>& body, std::source_location loc) {
  auto lease = Acquire();
  if (!lease) return base::Fail(lease.error());
  return (*lease)->Transaction(body, loc);
}

// Connections out on lease at this moment are not reached, so settings belong before the pool is
// in use. If one idle connection fails, sql is not remembered for later ones.
Status Pool::ExecOnEveryConnection(const std::string& sql) {
  std::lock_guard lock(idle_lock_);
  for (auto& conn : idle_) {
    if (auto r = conn->Exec(sql); !r) return base::Fail(r.error());
  }
  on_open_.push_back(sql);
  return base::Ok();
}

bool IsStoreUnavailable(const base::Error& err) { return err.Is(StoreUnavailable().message()); }

std::string SourcePosition(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  // Keep the path below the source root readable: internal/db/sync.cpp:123.
  for (std::string_view root : {"/internal/", "/cmd/", "/pkg/", "/ovrestapi/"}) {
    if (auto at = file.rfind(root); at != std::string_view::npos) {
      file = file.substr(at + 1);
      break;
    }
  }
  return fmt::format("{}:{}", file, loc.line());
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // For example, a"b becomes "a""b", which SQLite reads back as the one name a"b.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace orvalis::db
