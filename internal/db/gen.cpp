#include "internal/db/gen.h"

#include <atomic>
#include <chrono>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/db/writer.h"
#include "internal/log/log.h"

namespace orvalis::db {

namespace {

// SQLite's default bound-value limit; larger batches are split.
constexpr std::size_t kMaxBoundValues = 32766;


void AppendWhere(std::string& sql, Args& args, const std::vector<Cond>& where) {
  for (std::size_t i = 0; i < where.size(); ++i) {
    sql += i == 0 ? " WHERE (" : " AND (";
    sql += where[i].sql;
    sql += ")";
    args.insert(args.end(), where[i].args.begin(), where[i].args.end());
  }
}

void AppendJoins(std::string& sql, Args& args, const std::vector<Cond>& joins) {
  for (const auto& j : joins) {
    sql += " ";
    sql += j.sql;
    args.insert(args.end(), j.args.begin(), j.args.end());
  }
}

void AppendLimit(std::string& sql, Args& args, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  if (!limit && !offset) return;
  // SQLite needs a LIMIT before an OFFSET; -1 means no limit.
  sql += " LIMIT ?";
  args.emplace_back(limit.value_or(-1));
  if (offset) {
    sql += " OFFSET ?";
    args.emplace_back(*offset);
  }
}

std::string Qualified(std::string_view qualifier, std::string_view column) {
  return QuoteIdent(qualifier) + "." + QuoteIdent(column);
}

Status Savepointed(Conn& conn, const std::function<Status(Conn&)>& body, std::source_location loc) {
  static std::atomic<std::uint64_t> counter{0};
  std::string name = QuoteIdent(fmt::format("orvalis_sp_{}", counter.fetch_add(1)));
  if (auto r = conn.Exec("SAVEPOINT " + name, {}, loc); !r) return base::Fail(r.error());
  Status result = base::Ok();
  try {
    result = body(conn);
  } catch (...) {
    (void)conn.Exec("ROLLBACK TO " + name, {}, loc);
    (void)conn.Exec("RELEASE " + name, {}, loc);
    throw;
  }
  if (result) {
    if (auto r = conn.Exec("RELEASE " + name, {}, loc); !r) result = base::Fail(r.error());
    else return result;
  }
  (void)conn.Exec("ROLLBACK TO " + name, {}, loc);
  (void)conn.Exec("RELEASE " + name, {}, loc);
  return result;
}

}  // namespace

const base::Error& ErrRecordNotFound() {
  static const base::Error err("record not found");
  return err;
}

bool IsRecordNotFound(const base::Error& err) { return err.Is(ErrRecordNotFound().message()); }

// ---- Handle -------------------------------------------------------------------

namespace {
// A transaction's handle whose transaction SQLite already rolled back (disk
// full, I/O error): a later statement would run, and commit, on its own.
Status StillInTransaction(const Conn& conn) {
  if (conn.InTransaction()) return base::Ok();
  return base::Fail("store transaction was rolled back");
}
}  // namespace

Result<Rows> Handle::Query(std::string_view sql, const Args& args, std::source_location loc) const {
  if (conn_ != nullptr) {
    if (auto open = StillInTransaction(*conn_); !open) return base::Fail(open.error());
    return conn_->Query(sql, args, loc);
  }
  if (pool_) return pool_->Query(sql, args, loc);
  return base::Fail("store is not open");
}

Status Handle::QueryEach(std::string_view sql, const Args& args, Rows& head, const RowFn& row,
                         std::source_location loc) const {
  if (conn_ != nullptr) {
    if (auto open = StillInTransaction(*conn_); !open) return base::Fail(open.error());
    return conn_->QueryEach(sql, args, head, row, loc);
  }
  if (pool_) return pool_->QueryEach(sql, args, head, row, loc);
  return base::Fail("store is not open");
}

Result<ExecResult> Handle::Exec(std::string_view sql, const Args& args, std::source_location loc) const {
  ExecResult out;
  auto done = Write(
      [&](Conn& conn) -> Status {
        auto r = conn.Exec(sql, args, loc);
        if (!r) return base::Fail(r.error());
        out = *r;
        return base::Ok();
      },
      loc);
  if (!done) return base::Fail(done.error());
  return out;
}

Status Handle::Write(const std::function<Status(Conn&)>& body, std::source_location loc) const {
  if (conn_ != nullptr) {
    if (auto open = StillInTransaction(*conn_); !open) return open;
    return body(*conn_);
  }
  if (!pool_) return base::Fail("store is not open");
  return pool_->Write(body, loc);
}

// ---- conditions and handles -----------------------------------------------------

Cond Or(std::vector<Cond> alternatives) {
  if (alternatives.empty()) return Cond{"0 = 1", {}};
  Cond out;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    out.sql += i == 0 ? "(" : " OR (";
    out.sql += alternatives[i].sql;
    out.sql += ")";
    for (auto& a : alternatives[i].args) out.args.push_back(std::move(a));
  }
  return out;
}

Field::Field(std::string_view qualifier, std::string_view column)
    : column_(column), sql_(Qualified(qualifier, column)) {}

Field Field::All(std::string_view qualifier) {
  Field f;
  f.column_ = "*";
  f.sql_ = QuoteIdent(qualifier) + ".*";
  return f;
}

Field Field::Expr(std::string sql) {
  Field f;
  f.column_ = sql;
  f.sql_ = std::move(sql);
  return f;
}

Cond Field::Compare(std::string_view op, SqlValue v) const {
  Cond c;
  c.sql = sql_;
  c.sql += op;
  c.sql += "?";
  c.args.push_back(std::move(v));
  return c;
}

Cond Field::Eq(SqlValue v) const { return Compare(" = ", std::move(v)); }
Cond Field::Neq(SqlValue v) const { return Compare(" <> ", std::move(v)); }
Cond Field::Lt(SqlValue v) const { return Compare(" < ", std::move(v)); }
Cond Field::Lte(SqlValue v) const { return Compare(" <= ", std::move(v)); }
Cond Field::Gt(SqlValue v) const { return Compare(" > ", std::move(v)); }
Cond Field::Gte(SqlValue v) const { return Compare(" >= ", std::move(v)); }

Cond Field::In(Args values) const {
  if (values.empty()) return Cond{"0 = 1", {}};
  Cond c;
  c.sql = sql_ + " IN (";
  for (std::size_t i = 0; i < values.size(); ++i) c.sql += i == 0 ? "?" : ",?";
  c.sql += ")";
  c.args = std::move(values);
  return c;
}

Cond Field::NotIn(Args values) const {
  if (values.empty()) return Cond{"1 = 1", {}};
  Cond c = In(std::move(values));
  c.sql.replace(sql_.size(), 5, " NOT IN (");
  return c;
}

Cond Field::IsNull() const { return Cond{sql_ + " IS NULL", {}}; }
Cond Field::IsNotNull() const { return Cond{sql_ + " IS NOT NULL", {}}; }
Cond Field::EqCol(const Field& other) const { return Cond{sql_ + " = " + other.sql_, {}}; }
Assign Field::Value(SqlValue v) const { return Assign{column_, "?", {std::move(v)}}; }
Assign Field::Null() const { return Assign{column_, "NULL", {}}; }

SqlValue ToSqlValue(models::Value&& v) {
  return std::visit(
      [](auto&& x) -> SqlValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return SqlValue();
        else if constexpr (std::is_same_v<T, models::Bytes>) return SqlValue(Blob{std::move(x.data)});
        else return SqlValue(std::move(x));
      },
      std::move(v));
}

models::Value FromSqlValue(const SqlValue& v) {
  return std::visit(
      [](const auto& x) -> models::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Blob>) return models::Bytes{x.bytes};
        else return x;
      },
      v.variant());
}

models::Value FromSqlValue(SqlValue&& v) {
  return std::visit(
      [](auto&& x) -> models::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Blob>) return models::Bytes{std::move(x.bytes)};
        else return std::move(x);
      },
      std::move(v).Release());
}

const SqlValue& ResultRow::Get(std::string_view column) const {
  static const SqlValue null;
  int i = rows_.ColumnIndex(column);
  if (i < 0) return null;
  return rows_.rows[index_][static_cast<std::size_t>(i)];
}

// ---- statements -----------------------------------------------------------------

namespace internal {

void AppendSelectList(std::string& sql, const TableShape& shape, std::string_view qualifier, const Clauses& c) {
  if (!c.select.empty()) {
    for (std::size_t i = 0; i < c.select.size(); ++i) {
      if (i > 0) sql += ",";
      sql += c.select[i];
    }
  } else if (qualifier == shape.table) {
    sql += shape.select_list;
  } else {
    for (std::size_t i = 0; i < shape.columns.size(); ++i) {
      if (i > 0) sql += ",";
      sql += Qualified(qualifier, shape.columns[i]);
    }
  }
}

namespace {

void BuildSelect(const TableShape& shape, std::string_view from, std::string_view qualifier, const Clauses& c,
                 Pick pick, std::string& sql, Args& args) {
  bool plain = c.select.empty() && qualifier == shape.table && from.size() == shape.table.size() + 2;
  if (plain) {
    sql.reserve(shape.select_from.size() + 160);
    sql = shape.select_from;
  } else {
    sql = "SELECT ";
    AppendSelectList(sql, shape, qualifier, c);
    sql += " FROM ";
    sql += from;
  }
  AppendJoins(sql, args, c.joins);
  AppendWhere(sql, args, c.where);
  for (std::size_t i = 0; i < c.order.size(); ++i) {
    sql += i == 0 ? " ORDER BY " : ",";
    sql += c.order[i];
  }
  if (pick == Pick::kFirst) {
    sql += c.order.empty() ? " ORDER BY " : ",";
    if (qualifier == shape.table) {
      sql += shape.key_order;
    } else if (shape.key.empty()) {
      sql += QuoteIdent(qualifier) + ".rowid ASC";
    } else {
      for (std::size_t i = 0; i < shape.key.size(); ++i) {
        if (i > 0) sql += ",";
        sql += Qualified(qualifier, shape.columns[static_cast<std::size_t>(shape.key[i])]) + " ASC";
      }
    }
  }
  if (pick == Pick::kAll) AppendLimit(sql, args, c.limit, c.offset);
  else AppendLimit(sql, args, 1, c.offset);
}

}  // namespace

Result<Rows> RunSelect(const Handle& db, const TableShape& shape, std::string_view from, std::string_view qualifier,
                       const Clauses& c, Pick pick, std::source_location loc) {
  std::string sql;
  Args args;
  BuildSelect(shape, from, qualifier, c, pick, sql, args);
  return db.Query(sql, args, loc);
}

Status RunSelectEach(const Handle& db, const TableShape& shape, std::string_view from, std::string_view qualifier,
                     const Clauses& c, Rows& head, const RowFn& row, std::source_location loc) {
  std::string sql;
  Args args;
  BuildSelect(shape, from, qualifier, c, Pick::kAll, sql, args);
  return db.QueryEach(sql, args, head, row, loc);
}

Result<std::int64_t> RunCount(const Handle& db, std::string_view from, const Clauses& c, std::source_location loc) {
  std::string sql = "SELECT COUNT(*) FROM ";
  sql += from;
  Args args;
  AppendJoins(sql, args, c.joins);
  AppendWhere(sql, args, c.where);
  auto rows = db.Query(sql, args, loc);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return 0;
  return rows->rows[0][0].AsInt().value_or(0);
}

Result<InsertResult> RunInsert(const Handle& db, const TableShape& shape, const std::vector<int>& cols,
                               std::vector<Args>&& rows, const Clauses& c, bool returning_key, bool upsert,
                               std::source_location loc) {
  for (const auto& name : c.conflict_do_nothing.value_or(std::vector<std::string>{})) {
    if (auto s = CheckColumn(shape, name); !s) return base::Fail(s.error());
  }
  std::string head = "INSERT INTO " + QuoteIdent(shape.table);
  std::string tuple;
  if (cols.empty()) {
    head += " DEFAULT VALUES";
  } else {
    head += " (";
    tuple = "(";
    for (std::size_t i = 0; i < cols.size(); ++i) {
      head += (i > 0 ? "," : "") + QuoteIdent(shape.columns[static_cast<std::size_t>(cols[i])]);
      tuple += i > 0 ? ",?" : "?";
    }
    head += ") VALUES ";
    tuple += ")";
  }
  std::string tail;
  if (upsert) {
    tail += " ON CONFLICT (";
    for (std::size_t i = 0; i < shape.key.size(); ++i) {
      tail += (i > 0 ? "," : "") + QuoteIdent(shape.columns[static_cast<std::size_t>(shape.key[i])]);
    }
    tail += ") DO UPDATE SET ";
    bool first = true;
    for (int i : cols) {
      const std::string& name = shape.columns[static_cast<std::size_t>(i)];
      bool is_key = std::find(shape.key.begin(), shape.key.end(), i) != shape.key.end();
      if (is_key) continue;
      tail += (first ? "" : ",") + QuoteIdent(name) + " = excluded." + QuoteIdent(name);
      first = false;
    }
  } else if (c.conflict_do_nothing) {
    tail += " ON CONFLICT";
    if (!c.conflict_do_nothing->empty()) {
      tail += " (";
      for (std::size_t i = 0; i < c.conflict_do_nothing->size(); ++i) {
        tail += (i > 0 ? "," : "") + QuoteIdent((*c.conflict_do_nothing)[i]);
      }
      tail += ")";
    }
    tail += " DO NOTHING";
  }

  // SQLite returns RETURNING rows in no promised order, and a row skipped by
  // DO NOTHING returns none: when each row's key is wanted, every row gets a
  // statement of its own, whose last insert id is that row's key.
  std::size_t per_statement =
      returning_key || cols.empty() ? 1 : std::max<std::size_t>(1, kMaxBoundValues / cols.size());
  auto run_chunk = [&](Conn& conn, std::size_t begin, std::size_t end, InsertResult& out) -> Status {
    std::string sql = head;
    Args args;
    args.reserve((end - begin) * cols.size());
    for (std::size_t r = begin; r < end; ++r) {
      if (!cols.empty()) sql += (r > begin ? "," : "") + tuple;
      for (auto& v : rows[r]) args.push_back(std::move(v));
    }
    sql += tail;
    auto result = conn.Exec(sql, args, loc);
    if (!result) return base::Fail(result.error());
    out.rows_affected += result->rows_affected;
    if (end - begin == 1 && shape.auto_key >= 0) {
      out.keys.push_back(result->rows_affected == 1 ? result->last_insert_id : 0);
    }
    return base::Ok();
  };

  InsertResult out;
  auto status = db.Write(
      [&](Conn& conn) -> Status {
        if (rows.size() <= per_statement) return run_chunk(conn, 0, rows.size(), out);
        // Several statements: all or none of the rows are stored.
        return Savepointed(
            conn,
            [&](Conn& c2) -> Status {
              for (std::size_t begin = 0; begin < rows.size(); begin += per_statement) {
                if (auto s = run_chunk(c2, begin, std::min(rows.size(), begin + per_statement), out); !s) return s;
              }
              return base::Ok();
            },
            loc);
      },
      loc);
  if (!status) return base::Fail(status.error());
  return out;
}

Result<std::int64_t> RunUpdate(const Handle& db, const TableShape& shape, std::string_view target,
                               std::vector<Assign>&& sets, const Clauses& c, std::source_location loc) {
  if (!c.joins.empty()) return base::Fail("sql: an update cannot join tables");
  if (sets.empty()) return base::Fail("sql: an update needs at least one column");
  std::string sql = "UPDATE ";
  sql += target;
  sql += " SET ";
  Args args;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (auto s = CheckColumn(shape, sets[i].column); !s) return base::Fail(s.error());
    if (i > 0) sql += ",";
    sql += QuoteIdent(sets[i].column) + " = " + sets[i].expr;
    for (auto& a : sets[i].args) args.push_back(std::move(a));
  }
  AppendWhere(sql, args, c.where);
  auto result = db.Exec(sql, args, loc);
  if (!result) return base::Fail(result.error());
  return result->rows_affected;
}

Result<std::int64_t> RunDelete(const Handle& db, std::string_view target, const Clauses& c,
                               std::source_location loc) {
  if (!c.joins.empty()) return base::Fail("sql: a delete cannot join tables");
  std::string sql = "DELETE FROM ";
  sql += target;
  Args args;
  AppendWhere(sql, args, c.where);
  auto result = db.Exec(sql, args, loc);
  if (!result) return base::Fail(result.error());
  return result->rows_affected;
}

std::vector<int> MapColumns(const TableShape& shape, const Rows& rows) {
  std::vector<int> map(rows.columns.size(), -1);
  bool identity = rows.columns.size() == shape.columns.size();
  for (std::size_t i = 0; identity && i < rows.columns.size(); ++i) identity = rows.columns[i] == shape.columns[i];
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    if (identity) {
      map[i] = static_cast<int>(i);
      continue;
    }
    for (std::size_t j = 0; j < shape.columns.size(); ++j) {
      if (shape.columns[j] == rows.columns[i]) {
        map[i] = static_cast<int>(j);
        break;
      }
    }
  }
  return map;
}

base::Error DecodeError(const base::Error& cause, std::string_view table, std::string_view column,
                        std::source_location loc) {
  log::Error(cause.message(), {{"error", cause.message()},
                               {"query", fmt::format("read {}.{}", table, column)},
                               {"file", SourcePosition(loc)}});
  return cause;
}

Status CheckColumn(const TableShape& shape, std::string_view column) {
  for (const auto& c : shape.columns) {
    if (c == column) return base::Ok();
  }
  return base::Fail(fmt::format("sql: table {} has no column {}", shape.table, base::Quote(column)));
}

Result<Rows> LoadAttachments(const Handle& db, std::string_view foreign_key, const Args& ids,
                             std::source_location loc) {
  const TableShape& shape = ShapeOf<models::FeedbackAttachment>();
  Rows all;
  constexpr std::size_t kChunk = 30000;
  for (std::size_t begin = 0; begin < ids.size() || begin == 0; begin += kChunk) {
    Args chunk(ids.begin() + static_cast<std::ptrdiff_t>(begin),
               ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), begin + kChunk)));
    Clauses c;
    c.where.push_back(Field(shape.table, foreign_key).In(std::move(chunk)));
    c.order.push_back(Qualified(shape.table, "id") + " ASC");
    auto rows = RunSelect(db, shape, QuoteIdent(shape.table), shape.table, c, Pick::kAll, loc);
    if (!rows) return base::Fail(rows.error());
    if (all.columns.empty()) {
      all.columns = std::move(rows->columns);
      all.decl_types = std::move(rows->decl_types);
    }
    for (auto& r : rows->rows) all.rows.push_back(std::move(r));
    if (ids.size() <= begin + kChunk) break;
  }
  return all;
}

}  // namespace internal

// ---- query set ------------------------------------------------------------------

// Every query object of the set, in alphabetical order of the row types.
#define ORVALIS_FOR_EACH_QUERY_OBJECT(X)                                                                   \
  X(Action) X(ActionStep) X(Agent) X(AgentRegistrationRequest) X(AuthKey) X(BugReport) X(DbConnection)      \
  X(FeatureRequest) X(FeedbackAttachment) X(Job) X(JobRun) X(JobRunEvent) X(JobRunShellIo) X(JobRunStep)    \
  X(JobRunWebtaskIo) X(JobVariable) X(Notification) X(NotificationRecipient) X(OvSetting) X(OvUser)         \
  X(ShellActionStep) X(ShellConnection) X(UserActivity) X(Webhook) X(WebtaskActionStep) X(WebtaskConnection)

Query Q;

#define ORVALIS_DEFINE_GLOBAL(Row) decltype(Query::Row)* Row = nullptr;
ORVALIS_FOR_EACH_QUERY_OBJECT(ORVALIS_DEFINE_GLOBAL)
#undef ORVALIS_DEFINE_GLOBAL

Query Use(std::shared_ptr<Pool> pool, Options options) {
  Handle db(std::move(pool), options.clock);
  Query q;
  q.db_ = db;
#define ORVALIS_BUILD(Row) q.Row = new##Row(db);
  ORVALIS_FOR_EACH_QUERY_OBJECT(ORVALIS_BUILD)
#undef ORVALIS_BUILD
  return q;
}

void SetDefault(std::shared_ptr<Pool> pool, Options options) {
  Q = Use(std::move(pool), options);
#define ORVALIS_POINT(Row) Row = &Q.Row;
  ORVALIS_FOR_EACH_QUERY_OBJECT(ORVALIS_POINT)
#undef ORVALIS_POINT
}

Query Query::clone(Handle db) const {
  Query q;
  q.db_ = db;
#define ORVALIS_CLONE(Row) q.Row = Row.clone(db);
  ORVALIS_FOR_EACH_QUERY_OBJECT(ORVALIS_CLONE)
#undef ORVALIS_CLONE
  return q;
}

Status Query::Transaction(const std::function<Status(Query&)>& fc, std::source_location loc) const {
  return TransactionHandle(
      [&](const Handle& tx_db) -> Status {
        Query tx = clone(tx_db);
        return fc(tx);
      },
      loc);
}

void Query::PostTransactionHandle(std::function<Status(const Handle&)> fc, std::function<void(const Status&)> done,
                                  std::source_location loc) const {
  Writer* writer = db_ && db_.conn() == nullptr ? db_.pool()->writer() : nullptr;
  if (writer == nullptr) {
    done(TransactionHandle(fc, loc));
    return;
  }
  // The queued work must not own the pool: its last owner would then be
  // the writer's own thread, which cannot stop itself.
  std::shared_ptr<Pool> unowned(std::shared_ptr<Pool>(), db_.pool().get());
  writer->Post(
      [fc = std::move(fc), pool = std::move(unowned), clock = db_.clock_ptr()](Conn& conn) -> Status {
        return fc(Handle(&conn, pool, clock));
      },
      std::move(done), loc);
}

Status Query::TransactionHandle(const std::function<Status(const Handle&)>& fc, std::source_location loc) const {
  if (!db_) return base::Fail("store is not open");
  if (db_.conn() != nullptr && db_.conn()->InTransaction()) {
    return Savepointed(*db_.conn(), [&](Conn&) -> Status { return fc(db_); }, loc);
  }
  const auto& pool = db_.pool();
  if (pool->writer() != nullptr) {
    // The callback runs whole on the writer, inside its own savepoint of a
    // group; the writer rolls it back on an error or an exception.
    return pool->Write([&](Conn& conn) -> Status { return fc(Handle(&conn, pool, db_.clock_ptr())); }, loc);
  }
  auto lease = pool->Acquire();
  if (!lease) return base::Fail(lease.error());
  Conn& conn = **lease;
  // IMMEDIATE takes the write lock up front, so the busy time-out applies
  // instead of a read-then-write transaction failing at once under WAL.
  if (auto begun = conn.Exec("BEGIN IMMEDIATE", {}, loc); !begun) return base::Fail(begun.error());
  Status result = base::Ok();
  try {
    result = fc(Handle(&conn, pool, db_.clock_ptr()));
  } catch (...) {
    if (conn.InTransaction()) (void)conn.Exec("ROLLBACK", {}, loc);
    throw;
  }
  if (result) {
    auto committed = conn.Exec("COMMIT", {}, loc);
    if (committed) return base::Ok();
    result = base::Fail(committed.error());
  }
  if (conn.InTransaction()) (void)conn.Exec("ROLLBACK", {}, loc);
  return result;
}

}  // namespace orvalis::db
