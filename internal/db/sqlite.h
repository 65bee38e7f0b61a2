#pragma once
// The thin layer over SQLite's C API that every store access goes through:
// SqlValue (a bound or read value), Conn (one connection, used by one thread
// at a time) and Pool (the shared store handle: connections are leased per
// call, so concurrent callers each get their own, and returned when the
// lease ends). Pool is safe to share between threads.
//
// Statements are prepared one at a time (a text with a second statement is
// refused), arguments are always bound, never spliced into the SQL. Each
// connection keeps its recent data statements prepared for reuse. A failed
// statement is logged with its SQL text (placeholders, never the bound
// values), its duration, the rows it produced and the caller's position.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

struct sqlite3;

namespace orvalis::db {

using base::Result;
using base::Status;

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// A value as SQLite holds it: NULL, integer, real, text or blob. Booleans
// bind as 0/1 and times as their stored text (UTC).
class SqlValue {
 public:
  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  SqlValue(std::nullopt_t) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  SqlValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  SqlValue(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
  SqlValue(double v) : v_(v) {}
  SqlValue(std::string v) : v_(std::move(v)) {}
  SqlValue(std::string_view v) : v_(std::in_place_type<std::string>, v) {}
  SqlValue(const char* v) : v_(std::string(v)) {}
  SqlValue(Blob v) : v_(std::move(v)) {}
  SqlValue(base::Time t);
  template <typename T>
  SqlValue(const std::optional<T>& v) {
    if (v) *this = SqlValue(*v);
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& variant() const { return v_; }
  // The value to move from; the SqlValue is left moved-from (drop it).
  Variant&& Release() && { return std::move(v_); }
  // Integer value (a real is truncated, a text parsed); nullopt for NULL or
  // a text that is no integer.
  std::optional<std::int64_t> AsInt() const;
  // Text value (numbers in decimal); nullopt for NULL.
  std::optional<std::string> AsText() const;

  bool operator==(const SqlValue&) const = default;

 private:
  Variant v_;
};

using Args = std::vector<SqlValue>;

// The result of a query: the column names and declared types, then the rows.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::string> decl_types;  // empty for expressions
  std::vector<std::vector<SqlValue>> rows;

  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
  // Index of a column by name, or -1.
  int ColumnIndex(std::string_view name) const;
};

// Takes one result row's values; see Conn::QueryEach.
using RowFn = std::function<Status(std::vector<SqlValue>& values)>;

// What a statement that changes rows reports.
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

class Conn {
 public:
  // Opens read-write, creating the file if missing, with a busy time-out of
  // 5000 ms and the SQL function stored_time_us(text): a stored time (any
  // form the lenient time reader takes) as Unix microseconds, NULL when the
  // text is no time; compare stored times through it, never as text.
  // No other setting is made. `vfs` names the file layer (SQLite's
  // default when null).
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, const char* vfs = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<ExecResult> Exec(std::string_view sql, const Args& args = {},
                          std::source_location loc = std::source_location::current());
  Result<Rows> Query(std::string_view sql, const Args& args = {},
                     std::source_location loc = std::source_location::current());
  // Query without keeping the rows: `head` gets the column names and
  // declared types, then `row` each row's values as it is read (it may
  // move from them). A failure `row` returns ends the read and is returned
  // as it is, unlogged.
  Status QueryEach(std::string_view sql, const Args& args, Rows& head, const RowFn& row,
                   std::source_location loc = std::source_location::current());

  // A transaction-control statement (BEGIN, SAVEPOINT, COMMIT, ...) whose
  // failure the caller reports itself: it is not logged here.
  Status Control(std::string_view sql);

  // Runs `body` between BEGIN IMMEDIATE and COMMIT; rolls back when the body
  // fails (its error is returned) or the commit fails.
  Status Transaction(const std::function<Status(Conn&)>& body,
                     std::source_location loc = std::source_location::current());
  bool InTransaction() const;

  sqlite3* raw() { return db_; }

 private:
  struct StmtCache;
  explicit Conn(sqlite3* db);
  sqlite3* db_;
  std::unique_ptr<StmtCache> cache_;  // statements kept prepared
};

class Writer;

class Pool {
 public:
  // Holds one leased connection; gives it back to the pool when destroyed.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease();
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  // Connections are opened on first use; opening validates nothing.
  static std::shared_ptr<Pool> Open(std::string path);
  // Stops the writer (after serving what is queued).
  ~Pool();

  const std::string& path() const { return path_; }

  Result<Lease> Acquire();
  // One exchange that reads the database header: a file that is not a
  // database, or one that cannot be written, fails here.
  Status Ping();

  Result<ExecResult> Exec(std::string_view sql, const Args& args = {},
                          std::source_location loc = std::source_location::current());
  Result<Rows> Query(std::string_view sql, const Args& args = {},
                     std::source_location loc = std::source_location::current());
  Status QueryEach(std::string_view sql, const Args& args, Rows& head, const RowFn& row,
                   std::source_location loc = std::source_location::current());
  Status Transaction(const std::function<Status(Conn&)>& body,
                     std::source_location loc = std::source_location::current());

  // Runs `sql` on every idle connection now and on every connection opened
  // later (per-connection settings such as the synchronous level).
  Status ExecOnEveryConnection(const std::string& sql);

  // Starts the store's one writer on a connection of its own, with the
  // busy time-out, the per-connection settings made so far and
  // synchronous=NORMAL. Run the start-up statements (reconciliation, the
  // journal mode) first: the writer keeps its transaction open while
  // callers queue. Only the first call acts.
  Status StartWriter();
  // The writer once started, else null.
  Writer* writer() const { return writer_ptr_.load(std::memory_order_acquire); }

  // Runs `body`, which writes, on the writer (see Writer::Run) once it has
  // started; before that on a leased connection, each statement committing
  // by itself. Exec and Query above never go through the writer: they are
  // for start-up statements and reads.
  Status Write(const std::function<Status(Conn&)>& body,
               std::source_location loc = std::source_location::current());

 private:
  explicit Pool(std::string path);
  void Release(std::unique_ptr<Conn> conn);
  Result<std::unique_ptr<Conn>> OpenConn(const char* vfs = nullptr);

  std::string path_;
  std::mutex idle_lock_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::vector<std::string> on_open_;
  std::mutex writer_lock_;  // guards the start of writer_
  std::unique_ptr<Writer> writer_;
  std::atomic<Writer*> writer_ptr_{nullptr};
};

// True when a statement failed for a reason of the store's own rather than
// of the statement (disk full, read-only or locked file, I/O error, out of
// memory): the same write may succeed later.
bool IsStoreUnavailable(const base::Error& err);

// "internal/db/gen.cpp:123": the caller's position as failure logs show it.
std::string SourcePosition(const std::source_location& loc);

// `"name"` with embedded double quotes doubled: the one way identifiers from
// outside (the store's own catalogue included) enter SQL text.
std::string QuoteIdent(std::string_view name);

}  // namespace orvalis::db
