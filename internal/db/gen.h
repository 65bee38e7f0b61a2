#pragma once
// The typed query set: one query object per store table (typed column
// handles, a field map, Table/As/clone), the generic query builder Do<Row>
// behind them with its terminal operations, the process-wide set Q with one
// global per table, and Transaction.
//
// Building never changes the value it starts from: every step (Where, Order,
// Limit, ...) returns a new builder, so any thread may start chains from the
// same global at the same time. Q and the globals are written once, by
// SetDefault during DbInit on the main thread, and only read afterwards;
// until then Q is empty and every global is null. A transaction's query set
// belongs to the thread that runs the callback and lives as long as the call.
//
// Values are always bound parameters; column and table names come from the
// row descriptors (or are checked against them) and are quoted.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/db/models/models.h"
#include "internal/db/sqlite.h"

namespace orvalis::db {

// "record not found": what First and Take return when no row matches, and
// what Save returns when the row it should update is gone. Recognise it with
// IsRecordNotFound (it survives wrapping).
const base::Error& ErrRecordNotFound();
bool IsRecordNotFound(const base::Error& err);

// Settings of a query set. No production caller passes any; tests set the
// clock that fills created_at / updated_at.
struct Options {
  const base::Clock* clock = nullptr;
};

// What statements run on: the store pool (each statement leases a
// connection) or the one connection of an open transaction.
class Handle {
 public:
  Handle() = default;
  Handle(std::shared_ptr<Pool> pool, const base::Clock* clock) : pool_(std::move(pool)), clock_(clock) {}
  Handle(Conn* conn, std::shared_ptr<Pool> pool, const base::Clock* clock)
      : pool_(std::move(pool)), conn_(conn), clock_(clock) {}

  explicit operator bool() const { return pool_ != nullptr || conn_ != nullptr; }
  const std::shared_ptr<Pool>& pool() const { return pool_; }
  Conn* conn() const { return conn_; }
  const base::Clock& clock() const { return clock_ != nullptr ? *clock_ : base::SystemClock(); }
  const base::Clock* clock_ptr() const { return clock_; }

  // Reads: on the transaction's connection, else on a pooled one.
  Result<Rows> Query(std::string_view sql, const Args& args, std::source_location loc) const;
  Status QueryEach(std::string_view sql, const Args& args, Rows& head, const RowFn& row,
                   std::source_location loc) const;
  // One statement that writes, through Write.
  Result<ExecResult> Exec(std::string_view sql, const Args& args, std::source_location loc) const;
  // Runs `body`, which writes: on the transaction's connection, else on
  // the store's writer (Pool::Write).
  Status Write(const std::function<Status(Conn&)>& body, std::source_location loc) const;

 private:
  std::shared_ptr<Pool> pool_;
  Conn* conn_ = nullptr;
  const base::Clock* clock_ = nullptr;
};

// A condition: SQL text with ? placeholders and its bound values.
struct Cond {
  std::string sql;
  Args args;
};
// One group of alternatives inside the AND of Where.
Cond Or(std::vector<Cond> alternatives);

struct OrderBy {
  std::string sql;
};

// `column = expression` of UpdateSimple.
struct Assign {
  std::string column;
  std::string expr;
  Args args;
};

// Column name to value, for updates that write every listed column.
using ColumnMap = std::vector<std::pair<std::string, SqlValue>>;

// A column (or expression) handle: the generic handle of JSON columns and
// the base of the typed handles.
class Field {
 public:
  Field() = default;
  // "qualifier"."column"
  Field(std::string_view qualifier, std::string_view column);
  // `qualifier`.* (the ALL handle)
  static Field All(std::string_view qualifier);
  // An expression of our own code (never outside input), e.g. "COUNT(*)".
  static Field Expr(std::string sql);

  const std::string& ColumnName() const { return column_; }
  const std::string& Sql() const { return sql_; }

  Cond Eq(SqlValue v) const;
  Cond Neq(SqlValue v) const;
  Cond Lt(SqlValue v) const;
  Cond Lte(SqlValue v) const;
  Cond Gt(SqlValue v) const;
  Cond Gte(SqlValue v) const;
  Cond In(Args values) const;
  Cond NotIn(Args values) const;
  Cond IsNull() const;
  Cond IsNotNull() const;
  Cond EqCol(const Field& other) const;
  OrderBy Asc() const { return {sql_ + " ASC"}; }
  OrderBy Desc() const { return {sql_ + " DESC"}; }
  Assign Value(SqlValue v) const;
  Assign Null() const;

 protected:
  Cond Compare(std::string_view op, SqlValue v) const;
  std::string column_;
  std::string sql_;
};

// Field values as bound parameters, in the store's layouts.
SqlValue ToSqlValue(models::Value&& v);
models::Value FromSqlValue(const SqlValue& v);
models::Value FromSqlValue(SqlValue&& v);
template <typename T>
SqlValue Bind(const T& v) {
  return ToSqlValue(models::Encode(v));
}

// A typed column handle (integer, text, flag or time).
template <typename T>
class Col : public Field {
 public:
  using Field::Field;
  Cond Eq(const T& v) const { return Field::Eq(Bind(v)); }
  Cond Neq(const T& v) const { return Field::Neq(Bind(v)); }
  Cond Lt(const T& v) const { return Field::Lt(Bind(v)); }
  Cond Lte(const T& v) const { return Field::Lte(Bind(v)); }
  Cond Gt(const T& v) const { return Field::Gt(Bind(v)); }
  Cond Gte(const T& v) const { return Field::Gte(Bind(v)); }
  Cond In(const std::vector<T>& vs) const { return Field::In(BindAll(vs)); }
  Cond NotIn(const std::vector<T>& vs) const { return Field::NotIn(BindAll(vs)); }
  Assign Value(const T& v) const { return Field::Value(Bind(v)); }

  // Flags.
  Cond Is(bool v) const
    requires std::same_as<T, bool>
  {
    return Eq(v);
  }
  // Texts: LIKE (ASCII letters without regard to case) and LOWER(column).
  Cond Like(std::string pattern) const
    requires std::same_as<T, std::string>
  {
    return Compare(" LIKE ", std::move(pattern));
  }
  Col Lower() const
    requires std::same_as<T, std::string>
  {
    Col c = *this;
    c.sql_ = "LOWER(" + sql_ + ")";
    return c;
  }
  // Integers: column = column + n.
  Assign Add(std::int64_t n) const
    requires std::integral<T>
  {
    return Assign{column_, sql_ + " + ?", {SqlValue(n)}};
  }

 private:
  static Args BindAll(const std::vector<T>& vs) {
    Args out;
    out.reserve(vs.size());
    for (const auto& v : vs) out.push_back(Bind(v));
    return out;
  }
};

template <typename K>
struct HandleKind {
  using type = Col<typename models::FieldTraits<K>::Plain>;
};
template <>
struct HandleKind<models::Json> {
  using type = Field;
};
template <>
struct HandleKind<models::OptJson> {
  using type = Field;
};

// The has-many relation of a report to its attachments, used by Preload.
template <typename Row>
struct Relation {
  Handle db;
  std::string foreign_key;
};

// What the SQL builder needs to know of a table, derived from its row type.
struct TableShape {
  std::string table;
  std::vector<std::string> columns;
  std::vector<int> key;  // primary-key columns
  int auto_key = -1;     // the single integer key the store assigns
  int created_at = -1;
  int updated_at = -1;
  bool fixed_key_zero = false;  // the server-settings row: always key 0
  std::string select_list;      // every column, qualified by the table
  std::string select_from;      // SELECT <select_list> FROM "table"
  std::string key_order;        // the key columns (or rowid), ascending
};

template <models::RowType Row>
const TableShape& ShapeOf();

// One result row handed to ScanRows.
class ResultRow {
 public:
  ResultRow(const Rows& rows, std::size_t index) : rows_(rows), index_(index) {}
  // The value of the named result column (NULL when there is none).
  const SqlValue& Get(std::string_view column) const;
  // Reads the result columns that name columns of R into `out`.
  template <models::RowType R>
  Status Into(R& out) const;

 private:
  const Rows& rows_;
  std::size_t index_;
};

// The builder state shared by every table; see Do<Row>.
struct Clauses {
  std::vector<Cond> where;
  std::vector<std::string> order;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::vector<std::string> select;
  std::vector<Cond> joins;
  std::optional<std::vector<std::string>> conflict_do_nothing;
  bool preload = false;
};

namespace internal {
enum class Pick { kAll, kFirst, kTake };
Result<Rows> RunSelect(const Handle& db, const TableShape& shape, std::string_view from, std::string_view qualifier,
                       const Clauses& c, Pick pick, std::source_location loc);
// The same select of every matching row, each handed to `row` as it is read.
Status RunSelectEach(const Handle& db, const TableShape& shape, std::string_view from, std::string_view qualifier,
                     const Clauses& c, Rows& head, const RowFn& row, std::source_location loc);
Result<std::int64_t> RunCount(const Handle& db, std::string_view from, const Clauses& c, std::source_location loc);
// Inserts rows of values for the listed columns; returns rows affected and,
// when `returning_key` is set (or for a single row of a table with a store-
// assigned key), one key per row in the rows' order, 0 for a skipped row.
struct InsertResult {
  std::int64_t rows_affected = 0;
  std::vector<std::int64_t> keys;
};
Result<InsertResult> RunInsert(const Handle& db, const TableShape& shape, const std::vector<int>& cols,
                               std::vector<Args>&& rows, const Clauses& c, bool returning_key, bool upsert,
                               std::source_location loc);
Result<std::int64_t> RunUpdate(const Handle& db, const TableShape& shape, std::string_view target,
                               std::vector<Assign>&& sets, const Clauses& c, std::source_location loc);
Result<std::int64_t> RunDelete(const Handle& db, std::string_view target, const Clauses& c,
                               std::source_location loc);
// Maps result columns to the row type's columns (-1: not a column).
std::vector<int> MapColumns(const TableShape& shape, const Rows& rows);
base::Error DecodeError(const base::Error& cause, std::string_view table, std::string_view column,
                        std::source_location loc);
Status CheckColumn(const TableShape& shape, std::string_view column);
Result<Rows> LoadAttachments(const Handle& db, std::string_view foreign_key, const Args& ids,
                             std::source_location loc);
}  // namespace internal

// The generic query object of one table: a builder bound to a handle, the
// row type and the table (or an alias of it).
template <models::RowType Row>
class Do {
 public:
  Do() = default;
  Do(Handle db, std::string table) : db_(std::move(db)), table_(std::move(table)) {}

  Do Where(Cond c) const {
    Do d = *this;
    d.c_.where.push_back(std::move(c));
    return d;
  }
  template <typename... More>
  Do Where(Cond c, Cond next, More&&... more) const {
    return Where(std::move(c)).Where(std::move(next), std::forward<More>(more)...);
  }
  Do Order(OrderBy o) const {
    Do d = *this;
    d.c_.order.push_back(std::move(o.sql));
    return d;
  }
  Do Order(const Field& f) const { return Order(f.Asc()); }
  Do Limit(std::int64_t n) const {
    Do d = *this;
    d.c_.limit = n;
    return d;
  }
  Do Offset(std::int64_t n) const {
    Do d = *this;
    d.c_.offset = n;
    return d;
  }
  // Reads only these columns (or expressions); the other fields keep their
  // zero values.
  Do Select(std::vector<Field> fields) const {
    Do d = *this;
    d.c_.select.clear();
    for (const auto& f : fields) d.c_.select.push_back(f.Sql());
    return d;
  }
  // INNER JOIN of another table (or alias) on a condition.
  template <models::RowType Other>
  Do Join(const Do<Other>& other, Cond on) const {
    Do d = *this;
    on.sql = "INNER JOIN " + other.from() + " ON " + on.sql;
    d.c_.joins.push_back(std::move(on));
    return d;
  }
  // Fills FeedbackAttachments of every row read (one further query).
  Do Preload(const Relation<Row>& r) const
    requires models::HasAttachments<Row>
  {
    Do d = *this;
    d.c_.preload = true;
    d.relation_db_ = r.db;
    d.relation_key_ = r.foreign_key;
    return d;
  }
  // Create skips a row that would break the uniqueness of these columns
  // (all unique constraints when none are named). Batch creates with this
  // clause do not write keys back.
  Do OnConflictDoNothing(std::vector<Field> columns = {}) const {
    Do d = *this;
    std::vector<std::string> names;
    for (const auto& f : columns) names.push_back(f.ColumnName());
    d.c_.conflict_do_nothing = std::move(names);
    return d;
  }

  // The first matching row in the statement's order, then by key.
  Result<Row> First(std::source_location loc = std::source_location::current()) const {
    return One(internal::Pick::kFirst, loc);
  }
  // One matching row in no particular order.
  Result<Row> Take(std::source_location loc = std::source_location::current()) const {
    return One(internal::Pick::kTake, loc);
  }
  // Every matching row; none is an empty list, not an error.
  Result<std::vector<Row>> Find(std::source_location loc = std::source_location::current()) const {
    auto rows = internal::RunSelect(db_, ShapeOf<Row>(), from(), qualifier(), c_, internal::Pick::kAll, loc);
    if (!rows) return base::Fail(rows.error());
    return Decode(*rows, loc);
  }
  // Every matching row, handed to `fn` one at a time as it is read rather
  // than kept (a long list written out as it comes); `fn` may move from
  // the row. A failure `fn` returns ends the read and is returned.
  Status Each(const std::function<Status(Row&)>& fn,
              std::source_location loc = std::source_location::current()) const;
  Result<std::int64_t> Count(std::source_location loc = std::source_location::current()) const {
    return internal::RunCount(db_, from(), c_, loc);
  }
  // Hands every result row to `fn` (joins, expressions, records of the caller's).
  Status ScanRows(const std::function<Status(const ResultRow&)>& fn,
                  std::source_location loc = std::source_location::current()) const {
    auto rows = internal::RunSelect(db_, ShapeOf<Row>(), from(), qualifier(), c_, internal::Pick::kAll, loc);
    if (!rows) return base::Fail(rows.error());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      if (auto s = fn(ResultRow(*rows, i)); !s) return s;
    }
    return base::Ok();
  }
  // Result columns by name into the caller's rows (a row type of any table).
  template <models::RowType R>
  Status Scan(std::vector<R>& out, std::source_location loc = std::source_location::current()) const {
    out.clear();
    return ScanRows(
        [&](const ResultRow& r) -> Status {
          R row{};
          if (auto s = r.Into(row); !s) return s;
          out.push_back(std::move(row));
          return base::Ok();
        },
        loc);
  }

  // Inserts the row. An unset created_at / updated_at is set to now first;
  // a zero or absent integer key is left to the store and the assigned key
  // is written back. Returns the rows inserted (0 when a conflict clause
  // skipped it).
  Result<std::int64_t> Create(Row& row, std::source_location loc = std::source_location::current()) const {
    std::vector<Row*> rows{&row};
    return CreateRows(rows, false, loc);
  }
  // Inserts the rows in as few statements as the bound-value limit allows
  // (all or none are stored).
  Result<std::int64_t> Create(std::vector<Row>& rows,
                              std::source_location loc = std::source_location::current()) const {
    std::vector<Row*> ptrs;
    ptrs.reserve(rows.size());
    for (auto& r : rows) ptrs.push_back(&r);
    return CreateRows(ptrs, false, loc);
  }
  // A row whose key is set is updated by key: every column but the key and
  // created_at takes the row's value, updated_at is set to now; a row that
  // is gone gives ErrRecordNotFound (it is not created again). A row without
  // a key is created. The server-settings row is written with key 0, inserted
  // or replaced whole.
  Result<std::int64_t> Save(Row& row, std::source_location loc = std::source_location::current()) const;
  // Writes the row's fields that are set (not zero, empty, false or absent;
  // key columns never) on the matching rows, and updated_at = now unless the
  // row sets it.
  Result<std::int64_t> Updates(const Row& row, std::source_location loc = std::source_location::current()) const;
  // Writes every listed column on the matching rows, and updated_at = now
  // unless listed.
  Result<std::int64_t> Updates(const ColumnMap& values,
                               std::source_location loc = std::source_location::current()) const {
    std::vector<Assign> sets;
    for (const auto& [name, value] : values) sets.push_back(Assign{name, "?", {value}});
    return UpdateWithStamp(std::move(sets), loc);
  }
  // One column on the matching rows, and updated_at = now.
  Result<std::int64_t> Update(const Field& column, SqlValue value,
                              std::source_location loc = std::source_location::current()) const {
    return UpdateWithStamp({column.Value(std::move(value))}, loc);
  }
  // Exactly these assignments; updated_at is left alone.
  Result<std::int64_t> UpdateSimple(std::vector<Assign> sets,
                                    std::source_location loc = std::source_location::current()) const {
    return internal::RunUpdate(db_, ShapeOf<Row>(), target(), std::move(sets), c_, loc);
  }
  // Deletes the matching rows; returns how many.
  Result<std::int64_t> Delete(std::source_location loc = std::source_location::current()) const {
    return internal::RunDelete(db_, target(), c_, loc);
  }

  // FROM text: "table" or "table" AS "alias".
  std::string from() const { return alias_.empty() ? QuoteIdent(table_) : QuoteIdent(table_) + " AS " + QuoteIdent(alias_); }
  const std::string& table() const { return table_; }
  const std::string& qualifier() const { return alias_.empty() ? table_ : alias_; }

 protected:
  void SetTable(std::string t) { table_ = std::move(t); }
  void SetAlias(std::string a) { alias_ = std::move(a); }
  void Rebind(Handle db) {
    db_ = db;
    if (relation_db_) relation_db_ = std::move(db);
  }
  const Handle& db() const { return db_; }

 private:
  template <models::RowType>
  friend class Do;
  std::string target() const { return from(); }
  Result<Row> One(internal::Pick pick, std::source_location loc) const {
    auto rows = internal::RunSelect(db_, ShapeOf<Row>(), from(), qualifier(), c_, pick, loc);
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) return base::Fail(ErrRecordNotFound());
    auto decoded = Decode(*rows, loc);
    if (!decoded) return base::Fail(decoded.error());
    return std::move(decoded->front());
  }
  Result<std::vector<Row>> Decode(Rows& rows, std::source_location loc) const;
  // One result row into `out` through the column map of MapColumns.
  static Status DecodeRow(const std::vector<int>& map, std::vector<SqlValue>& values, Row& out,
                          std::source_location loc);
  Result<std::int64_t> CreateRows(std::vector<Row*>& rows, bool upsert, std::source_location loc) const;
  Result<std::int64_t> UpdateWithStamp(std::vector<Assign> sets, std::source_location loc) const;

  Handle db_;
  std::string table_;
  std::string alias_;
  Clauses c_;
  Handle relation_db_;
  std::string relation_key_;
};

// The relation members of a query object (only reports have one).
template <typename Row>
struct RelationsOf {
  RelationsOf() = default;
  explicit RelationsOf(const Handle&) {}
  void RebindRelations(const Handle&) {}
};
template <typename Row>
  requires models::HasAttachments<Row>
struct RelationsOf<Row> {
  RelationsOf() = default;
  explicit RelationsOf(const Handle& db) : FeedbackAttachments{db, ForeignKey()} {}
  void RebindRelations(const Handle& db) { FeedbackAttachments.db = db; }
  static std::string ForeignKey() {
    return std::is_same_v<Row, models::BugReport> ? "bug_report_id" : "feature_request_id";
  }
  Relation<Row> FeedbackAttachments;
};

#define ORVALIS_QUERY_HANDLE(kind, field, column, sql_type, flags) HandleKind<models::kind>::type field;
#define ORVALIS_QUERY_BIND(kind, field, column, sql_type, flags) \
  field = HandleKind<models::kind>::type(qualifier, #column);
#define ORVALIS_QUERY_MAP(kind, field, column, sql_type, flags) fieldMap.emplace(#column, field);

// One query object type per table: the generic builder (type##Do), ALL, one
// typed handle per column named like the row field, and fieldMap.
#define ORVALIS_QUERY_OBJECT(type, Row, COLUMNS)                                        \
  using type##Do = Do<models::Row>;                                                     \
  class type : public Do<models::Row>, public RelationsOf<models::Row> {                \
   public:                                                                              \
    type() = default;                                                                   \
    explicit type(Handle db)                                                            \
        : Do<models::Row>(db, std::string(models::Row::TableName())), RelationsOf<models::Row>(db) { \
      updateTableName(table());                                                         \
    }                                                                                   \
    Field ALL;                                                                          \
    COLUMNS(ORVALIS_QUERY_HANDLE)                                                       \
    std::map<std::string, Field, std::less<>> fieldMap;                                 \
    /* A copy on another table of the same shape. */                                    \
    type Table(std::string name) const {                                                \
      type t = *this;                                                                   \
      t.SetTable(name);                                                                 \
      t.updateTableName(name);                                                          \
      return t;                                                                         \
    }                                                                                   \
    /* A copy under an alias (for joins). */                                            \
    type As(std::string alias) const {                                                  \
      type t = *this;                                                                   \
      t.SetAlias(alias);                                                                \
      t.updateTableName(alias);                                                         \
      return t;                                                                         \
    }                                                                                   \
    /* The handle of a column, usable for ordering; nullopt for no column. */           \
    std::optional<Field> GetFieldByName(std::string_view name) const {                  \
      auto it = fieldMap.find(name);                                                    \
      if (it == fieldMap.end()) return std::nullopt;                                    \
      return it->second;                                                                \
    }                                                                                   \
    type clone(Handle db) const {                                                       \
      type t = *this;                                                                   \
      t.Rebind(db);                                                                     \
      t.RebindRelations(db);                                                            \
      return t;                                                                         \
    }                                                                                   \
    void updateTableName(const std::string& qualifier) {                                \
      ALL = Field::All(qualifier);                                                      \
      COLUMNS(ORVALIS_QUERY_BIND)                                                       \
      fillFieldMap();                                                                   \
    }                                                                                   \
    void fillFieldMap() {                                                               \
      fieldMap.clear();                                                                 \
      COLUMNS(ORVALIS_QUERY_MAP)                                                        \
    }                                                                                   \
  };                                                                                    \
  inline type new##Row(Handle db) { return type(std::move(db)); }

ORVALIS_QUERY_OBJECT(action, Action, ORVALIS_COLUMNS_ACTIONS)
ORVALIS_QUERY_OBJECT(actionStep, ActionStep, ORVALIS_COLUMNS_ACTION_STEPS)
ORVALIS_QUERY_OBJECT(agent, Agent, ORVALIS_COLUMNS_AGENTS)
ORVALIS_QUERY_OBJECT(agentRegistrationRequest, AgentRegistrationRequest, ORVALIS_COLUMNS_AGENT_REGISTRATION_REQUESTS)
ORVALIS_QUERY_OBJECT(authKey, AuthKey, ORVALIS_COLUMNS_AUTH_KEYS)
ORVALIS_QUERY_OBJECT(bugReport, BugReport, ORVALIS_COLUMNS_BUG_REPORTS)
ORVALIS_QUERY_OBJECT(dbConnection, DbConnection, ORVALIS_COLUMNS_DB_CONNECTIONS)
ORVALIS_QUERY_OBJECT(featureRequest, FeatureRequest, ORVALIS_COLUMNS_FEATURE_REQUESTS)
ORVALIS_QUERY_OBJECT(feedbackAttachment, FeedbackAttachment, ORVALIS_COLUMNS_FEEDBACK_ATTACHMENTS)
ORVALIS_QUERY_OBJECT(job, Job, ORVALIS_COLUMNS_JOBS)
ORVALIS_QUERY_OBJECT(jobRun, JobRun, ORVALIS_COLUMNS_JOB_RUNS)
ORVALIS_QUERY_OBJECT(jobRunEvent, JobRunEvent, ORVALIS_COLUMNS_JOB_RUN_EVENTS)
ORVALIS_QUERY_OBJECT(jobRunShellIo, JobRunShellIo, ORVALIS_COLUMNS_JOB_RUN_SHELL_IO)
ORVALIS_QUERY_OBJECT(jobRunStep, JobRunStep, ORVALIS_COLUMNS_JOB_RUN_STEPS)
ORVALIS_QUERY_OBJECT(jobRunWebtaskIo, JobRunWebtaskIo, ORVALIS_COLUMNS_JOB_RUN_WEBTASK_IO)
ORVALIS_QUERY_OBJECT(jobVariable, JobVariable, ORVALIS_COLUMNS_JOB_VARIABLES)
ORVALIS_QUERY_OBJECT(notification, Notification, ORVALIS_COLUMNS_NOTIFICATIONS)
ORVALIS_QUERY_OBJECT(notificationRecipient, NotificationRecipient, ORVALIS_COLUMNS_NOTIFICATION_RECIPIENTS)
ORVALIS_QUERY_OBJECT(ovSetting, OvSetting, ORVALIS_COLUMNS_OV_SETTINGS)
ORVALIS_QUERY_OBJECT(ovUser, OvUser, ORVALIS_COLUMNS_OV_USERS)
ORVALIS_QUERY_OBJECT(shellActionStep, ShellActionStep, ORVALIS_COLUMNS_SHELL_ACTION_STEPS)
ORVALIS_QUERY_OBJECT(shellConnection, ShellConnection, ORVALIS_COLUMNS_SHELL_CONNECTIONS)
ORVALIS_QUERY_OBJECT(userActivity, UserActivity, ORVALIS_COLUMNS_USER_ACTIVITY)
ORVALIS_QUERY_OBJECT(webhook, Webhook, ORVALIS_COLUMNS_WEBHOOKS)
ORVALIS_QUERY_OBJECT(webtaskActionStep, WebtaskActionStep, ORVALIS_COLUMNS_WEBTASK_ACTION_STEPS)
ORVALIS_QUERY_OBJECT(webtaskConnection, WebtaskConnection, ORVALIS_COLUMNS_WEBTASK_CONNECTIONS)

#undef ORVALIS_QUERY_OBJECT
#undef ORVALIS_QUERY_MAP
#undef ORVALIS_QUERY_BIND
#undef ORVALIS_QUERY_HANDLE

// The query set: one query object per table, in alphabetical order of the
// row types, all on one handle.
class Query {
 public:
  Query() = default;

  action Action;
  actionStep ActionStep;
  agent Agent;
  agentRegistrationRequest AgentRegistrationRequest;
  authKey AuthKey;
  bugReport BugReport;
  dbConnection DbConnection;
  featureRequest FeatureRequest;
  feedbackAttachment FeedbackAttachment;
  job Job;
  jobRun JobRun;
  jobRunEvent JobRunEvent;
  jobRunShellIo JobRunShellIo;
  jobRunStep JobRunStep;
  jobRunWebtaskIo JobRunWebtaskIo;
  jobVariable JobVariable;
  notification Notification;
  notificationRecipient NotificationRecipient;
  ovSetting OvSetting;
  ovUser OvUser;
  shellActionStep ShellActionStep;
  shellConnection ShellConnection;
  userActivity UserActivity;
  webhook Webhook;
  webtaskActionStep WebtaskActionStep;
  webtaskConnection WebtaskConnection;

  // False until the set is built on a handle (command processes never do).
  bool ready() const { return static_cast<bool>(db_); }

  // Runs `fc` with a copy of this set bound to one new transaction:
  // commits when it returns no error (the result is the commit's), rolls
  // back and returns its error otherwise; an exception rolls back and goes
  // on to the caller. Once the store's writer runs, `fc` runs whole on the
  // writer's thread, in a savepoint of the writer's group: its reads and
  // writes go through its argument, and a write through Q or the globals
  // fails at once (it would wait for the writer running `fc`), so `fc`
  // must not wait on anything outside the store. Inside an open
  // transaction it nests as a savepoint.
  Status Transaction(const std::function<Status(Query&)>& fc,
                     std::source_location loc = std::source_location::current()) const;
  // The same transaction, with `fc` given the transaction's handle instead
  // of a copy of the whole set: for frequent small transactions that build
  // their statements as Do<Row>(handle, table) with this set's columns.
  Status TransactionHandle(const std::function<Status(const Handle&)>& fc,
                           std::source_location loc = std::source_location::current()) const;
  // TransactionHandle without waiting for the commit, for writes whose
  // caller needs no answer now: `fc` is queued on the writer behind this
  // thread's earlier writes and `done` gets the outcome on the writer's
  // thread (see Writer::Post). Without a writer, or inside an open
  // transaction, it runs at once and `done` is called here.
  void PostTransactionHandle(std::function<Status(const Handle&)> fc, std::function<void(const Status&)> done,
                             std::source_location loc = std::source_location::current()) const;

  // The set with every query object on the given handle.
  Query clone(Handle db) const;
  // The handle every query object of the set is on.
  const Handle& handle() const { return db_; }

 private:
  friend Query Use(std::shared_ptr<Pool> pool, Options options);
  Handle db_;
};

// Builds every query object on the pool.
Query Use(std::shared_ptr<Pool> pool, Options options = {});
// Replaces Q with Use(pool, options) and points every global at its query
// object inside Q. Called once, by DbInit, before other threads start.
void SetDefault(std::shared_ptr<Pool> pool, Options options = {});

// The process-wide query set and its per-table globals (null until SetDefault).
extern Query Q;
extern action* Action;
extern actionStep* ActionStep;
extern agent* Agent;
extern agentRegistrationRequest* AgentRegistrationRequest;
extern authKey* AuthKey;
extern bugReport* BugReport;
extern dbConnection* DbConnection;
extern featureRequest* FeatureRequest;
extern feedbackAttachment* FeedbackAttachment;
extern job* Job;
extern jobRun* JobRun;
extern jobRunEvent* JobRunEvent;
extern jobRunShellIo* JobRunShellIo;
extern jobRunStep* JobRunStep;
extern jobRunWebtaskIo* JobRunWebtaskIo;
extern jobVariable* JobVariable;
extern notification* Notification;
extern notificationRecipient* NotificationRecipient;
extern ovSetting* OvSetting;
extern ovUser* OvUser;
extern shellActionStep* ShellActionStep;
extern shellConnection* ShellConnection;
extern userActivity* UserActivity;
extern webhook* Webhook;
extern webtaskActionStep* WebtaskActionStep;
extern webtaskConnection* WebtaskConnection;

// ---- templates --------------------------------------------------------------

template <models::RowType Row>
const TableShape& ShapeOf() {
  static const TableShape shape = [] {
    TableShape s;
    s.table = std::string(models::RowMeta<Row>::kTable);
    const auto& cols = models::RowMeta<Row>::columns;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      int idx = static_cast<int>(i);
      s.columns.emplace_back(cols[i].name);
      if (cols[i].primary_key()) s.key.push_back(idx);
      if (cols[i].name == "created_at") s.created_at = idx;
      if (cols[i].name == "updated_at") s.updated_at = idx;
      if (!s.select_list.empty()) s.select_list += ",";
      s.select_list += QuoteIdent(s.table) + "." + QuoteIdent(cols[i].name);
    }
    if (s.key.size() == 1 && cols[static_cast<std::size_t>(s.key[0])].kind == models::Kind::kInt) {
      s.auto_key = s.key[0];
    }
    s.select_from = "SELECT " + s.select_list + " FROM " + QuoteIdent(s.table);
    if (s.key.empty()) s.key_order = QuoteIdent(s.table) + ".rowid ASC";
    for (int k : s.key) {
      if (!s.key_order.empty()) s.key_order += ",";
      s.key_order += QuoteIdent(s.table) + "." + QuoteIdent(cols[static_cast<std::size_t>(k)].name) + " ASC";
    }
    s.fixed_key_zero = s.table == "ov_settings";
    if (s.fixed_key_zero) s.auto_key = -1;
    return s;
  }();
  return shape;
}

template <models::RowType R>
Status ResultRow::Into(R& out) const {
  const auto& cols = models::RowMeta<R>::columns;
  const auto& values = rows_.rows[index_];
  for (std::size_t i = 0; i < rows_.columns.size(); ++i) {
    int idx = models::ColumnIndex<R>(rows_.columns[i]);
    if (idx < 0) continue;
    const auto& col = cols[static_cast<std::size_t>(idx)];
    if (auto s = col.set(out, FromSqlValue(values[i])); !s) {
      return base::Fail(base::Wrap(s.error(), std::string(col.name)));
    }
  }
  return base::Ok();
}

template <models::RowType Row>
Status Do<Row>::DecodeRow(const std::vector<int>& map, std::vector<SqlValue>& values, Row& out,
                          std::source_location loc) {
  const auto& cols = models::RowMeta<Row>::columns;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i] < 0) continue;
    const auto& col = cols[static_cast<std::size_t>(map[i])];
    if (auto s = col.set(out, FromSqlValue(std::move(values[i]))); !s) {
      return base::Fail(internal::DecodeError(s.error(), ShapeOf<Row>().table, col.name, loc));
    }
  }
  return base::Ok();
}

template <models::RowType Row>
Status Do<Row>::Each(const std::function<Status(Row&)>& fn, std::source_location loc) const {
  const TableShape& shape = ShapeOf<Row>();
  Rows head;
  std::optional<std::vector<int>> map;  // resolved once, at the first row
  return internal::RunSelectEach(
      db_, shape, from(), qualifier(), c_, head,
      [&](std::vector<SqlValue>& values) -> Status {
        if (!map) map = internal::MapColumns(shape, head);
        Row row{};
        if (auto s = DecodeRow(*map, values, row, loc); !s) return s;
        return fn(row);
      },
      loc);
}

template <models::RowType Row>
Result<std::vector<Row>> Do<Row>::Decode(Rows& rows, std::source_location loc) const {
  std::vector<int> map = internal::MapColumns(ShapeOf<Row>(), rows);
  std::vector<Row> out(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (auto s = DecodeRow(map, rows.rows[r], out[r], loc); !s) return base::Fail(s.error());
  }
  if constexpr (models::HasAttachments<Row>) {
    if (c_.preload && !out.empty()) {
      Args ids;
      for (const auto& row : out) {
        if (row.ID) ids.emplace_back(*row.ID);
      }
      auto loaded = internal::LoadAttachments(relation_db_ ? relation_db_ : db_, relation_key_, ids, loc);
      if (!loaded) return base::Fail(loaded.error());
      Do<models::FeedbackAttachment> attachments(db_, "feedback_attachments");
      auto list = attachments.Decode(*loaded, loc);
      if (!list) return base::Fail(list.error());
      std::map<std::int64_t, std::vector<models::FeedbackAttachment>> by_owner;
      for (auto& a : *list) {
        auto owner = std::is_same_v<Row, models::BugReport> ? a.BugReportID : a.FeatureRequestID;
        if (owner) by_owner[*owner].push_back(std::move(a));
      }
      for (auto& row : out) {
        row.FeedbackAttachments.emplace();
        if (!row.ID) continue;
        if (auto it = by_owner.find(*row.ID); it != by_owner.end()) *row.FeedbackAttachments = std::move(it->second);
      }
    }
  }
  return out;
}

template <models::RowType Row>
Result<std::int64_t> Do<Row>::CreateRows(std::vector<Row*>& rows, bool upsert, std::source_location loc) const {
  if (rows.empty()) return 0;
  const auto& cols = models::RowMeta<Row>::columns;
  const TableShape& shape = ShapeOf<Row>();
  base::Time now = db_.clock().Now();
  bool any_key = false;
  for (Row* row : rows) {
    if (shape.created_at >= 0 && cols[static_cast<std::size_t>(shape.created_at)].is_zero(*row)) {
      (void)cols[static_cast<std::size_t>(shape.created_at)].set(*row, models::Encode(now));
    }
    if (shape.updated_at >= 0 && cols[static_cast<std::size_t>(shape.updated_at)].is_zero(*row)) {
      (void)cols[static_cast<std::size_t>(shape.updated_at)].set(*row, models::Encode(now));
    }
    if (shape.fixed_key_zero) (void)cols[static_cast<std::size_t>(shape.key[0])].set(*row, std::int64_t{0});
    if (shape.auto_key >= 0 && !cols[static_cast<std::size_t>(shape.auto_key)].is_zero(*row)) any_key = true;
  }
  std::vector<int> included;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (static_cast<int>(i) == shape.auto_key && !any_key) continue;
    included.push_back(static_cast<int>(i));
  }
  std::vector<Args> values;
  values.reserve(rows.size());
  for (Row* row : rows) {
    Args args;
    args.reserve(included.size());
    for (int i : included) {
      const auto& col = cols[static_cast<std::size_t>(i)];
      // A zero key among set keys is left to the store (bound as NULL).
      if (i == shape.auto_key && col.is_zero(*row)) args.emplace_back();
      else args.push_back(ToSqlValue(col.get(*row)));
    }
    values.push_back(std::move(args));
  }
  bool returning = shape.auto_key >= 0 && rows.size() > 1;
  auto result = internal::RunInsert(db_, shape, included, std::move(values), c_, returning, upsert, loc);
  if (!result) return base::Fail(result.error());
  if (shape.auto_key >= 0) {
    const auto& key = cols[static_cast<std::size_t>(shape.auto_key)];
    if (result->keys.size() == rows.size()) {
      // 0: the row was skipped by a conflict clause and has no key.
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (result->keys[i] != 0) (void)key.set(*rows[i], result->keys[i]);
      }
    }
  }
  return result->rows_affected;
}

template <models::RowType Row>
Result<std::int64_t> Do<Row>::Save(Row& row, std::source_location loc) const {
  const auto& cols = models::RowMeta<Row>::columns;
  const TableShape& shape = ShapeOf<Row>();
  if (shape.fixed_key_zero) {
    std::vector<Row*> rows{&row};
    return CreateRows(rows, true, loc);
  }
  bool key_set = !shape.key.empty();
  for (int k : shape.key) key_set = key_set && !cols[static_cast<std::size_t>(k)].is_zero(row);
  if (!key_set) return Create(row, loc);

  base::Time now = db_.clock().Now();
  if (shape.updated_at >= 0) (void)cols[static_cast<std::size_t>(shape.updated_at)].set(row, models::Encode(now));
  std::vector<Assign> sets;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    int idx = static_cast<int>(i);
    if (cols[i].primary_key() || idx == shape.created_at) continue;
    sets.push_back(Assign{std::string(cols[i].name), "?", {ToSqlValue(cols[i].get(row))}});
  }
  Clauses by_key;
  for (int k : shape.key) {
    Field f(qualifier(), cols[static_cast<std::size_t>(k)].name);
    by_key.where.push_back(f.Eq(ToSqlValue(cols[static_cast<std::size_t>(k)].get(row))));
  }
  auto n = internal::RunUpdate(db_, shape, target(), std::move(sets), by_key, loc);
  if (!n) return n;
  if (*n == 0) return base::Fail(ErrRecordNotFound());
  return n;
}

template <models::RowType Row>
Result<std::int64_t> Do<Row>::Updates(const Row& row, std::source_location loc) const {
  const auto& cols = models::RowMeta<Row>::columns;
  std::vector<Assign> sets;
  for (const auto& col : cols) {
    if (col.primary_key() || col.is_zero(row)) continue;
    sets.push_back(Assign{std::string(col.name), "?", {ToSqlValue(col.get(row))}});
  }
  return UpdateWithStamp(std::move(sets), loc);
}

template <models::RowType Row>
Result<std::int64_t> Do<Row>::UpdateWithStamp(std::vector<Assign> sets, std::source_location loc) const {
  const TableShape& shape = ShapeOf<Row>();
  if (shape.updated_at >= 0) {
    const std::string& name = shape.columns[static_cast<std::size_t>(shape.updated_at)];
    bool named = false;
    for (const auto& s : sets) named = named || s.column == name;
    if (!named) sets.push_back(Assign{name, "?", {SqlValue(db_.clock().Now())}});
  }
  if (sets.empty()) return 0;
  return internal::RunUpdate(db_, shape, target(), std::move(sets), c_, loc);
}

}  // namespace orvalis::db
