// The ODBC client (SQL Server through FreeTDS, Oracle and Snowflake through
// their makers' drivers): unixODBC on a complete connection string. Bind
// markers are ODBC's "?"; the placeholders the statements carry are mapped
// per database kind without touching the statement's own text.

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/sqlrunner/bind_text.h"
#include "internal/sqlrunner/cancel_watch.h"
#include "internal/sqlrunner/clients.h"
#include "internal/sqlrunner/odbc_dsn.h"

namespace orvalis::sqlrunner {

namespace {

using base::Context;

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

struct Diag {
  std::string state;
  std::string message;
};

Diag FirstDiag(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {0};
  SQLCHAR text[1024] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  if (!Ok(SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &len))) return {"", "odbc: unknown error"};
  return {reinterpret_cast<char*>(state), std::string(base::TrimSpace(reinterpret_cast<char*>(text)))};
}

std::string DiagText(SQLSMALLINT type, SQLHANDLE h) {
  Diag d = FirstDiag(type, h);
  return d.state.empty() ? d.message : fmt::format("{} (SQLSTATE {})", d.message, d.state);
}

SQLHENV Env() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) return SQLHENV(SQL_NULL_HENV);
    SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return e;
  }();
  return env;
}

// Statement text and argument order for ODBC's "?" markers.
struct OdbcStatement {
  std::string sql;
  std::vector<const Value*> args;
};

// SQL Server: the statement keeps its @p1.. names inside sp_executesql, so
// nothing in its own text is rewritten.
std::string SqlServerParamType(const Value& v) {
  if (v.get_if<bool>()) return "bit";
  if (v.get_if<std::int64_t>()) return "bigint";
  if (v.get_if<double>()) return "float";
  if (v.get_if<sqlutil::Bytes>()) return "varbinary(max)";
  return "nvarchar(max)";
}

// Oracle: :N markers outside quoted text and comments become "?" bound to
// argument N.
OdbcStatement OracleMarkers(std::string_view sql, const Args& args) {
  OdbcStatement out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      auto end = sql.find(c, i + 1);
      end = end == std::string_view::npos ? sql.size() - 1 : end;
      out.sql += sql.substr(i, end - i + 1);
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      auto end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() - 1 : end;
      out.sql += sql.substr(i, end - i + 1);
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      auto end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() - 1 : end + 1;
      out.sql += sql.substr(i, end - i + 1);
      i = end;
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] >= '1' && sql[i + 1] <= '9') {
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') n = n * 10 + (sql[j++] - '0');
      if (n <= args.size()) {
        out.sql += '?';
        out.args.push_back(&args[n - 1]);
        i = j - 1;
      } else {
        out.sql += c;
      }
    } else {
      out.sql += c;
    }
  }
  return out;
}

OdbcStatement Markers(std::string_view kind, std::string_view sql, const Args& args) {
  OdbcStatement out;
  if (args.empty()) {
    out.sql = std::string(sql);
    return out;
  }
  if (kind == "sqlserver") {
    std::string quoted;
    for (char c : sql) {
      quoted += c;
      if (c == '\'') quoted += '\'';
    }
    std::string decls;
    for (std::size_t i = 0; i < args.size(); ++i) {
      decls += fmt::format("{}@p{} {}", i ? ", " : "", i + 1, SqlServerParamType(args[i]));
    }
    out.sql = fmt::format("EXEC sp_executesql N'{}', N'{}'", quoted, decls);
    for (const auto& a : args) {
      out.sql += ", ?";
      out.args.push_back(&a);
    }
    return out;
  }
  if (kind == "oracle") return OracleMarkers(sql, args);
  out.sql = std::string(sql);
  for (const auto& a : args) out.args.push_back(&a);
  return out;
}

struct ParamBuffers {
  std::vector<std::string> text;
  std::vector<SQLBIGINT> ints;
  std::vector<double> doubles;
  std::vector<unsigned char> bits;
  std::vector<SQLLEN> ind;
};

Status BindParams(SQLHSTMT stmt, const std::vector<const Value*>& args, ParamBuffers& p) {
  std::size_t n = args.size();
  p.text.assign(n, "");
  p.ints.assign(n, 0);
  p.doubles.assign(n, 0);
  p.bits.assign(n, 0);
  p.ind.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = *args[i];
    SQLUSMALLINT pos = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    if (auto* b = v.get_if<bool>()) {
      p.bits[i] = *b ? 1 : 0;
      rc = SQLBindParameter(stmt, pos, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &p.bits[i], 0, nullptr);
    } else if (auto* iv = v.get_if<std::int64_t>()) {
      p.ints[i] = *iv;
      rc = SQLBindParameter(stmt, pos, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &p.ints[i], 0, nullptr);
    } else if (auto* d = v.get_if<double>()) {
      p.doubles[i] = *d;
      rc = SQLBindParameter(stmt, pos, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &p.doubles[i], 0, nullptr);
    } else if (v.IsNull()) {
      p.ind[i] = SQL_NULL_DATA;
      rc = SQLBindParameter(stmt, pos, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0, &p.ind[i]);
    } else if (auto* by = v.get_if<sqlutil::Bytes>()) {
      p.text[i] = by->data;
      p.ind[i] = static_cast<SQLLEN>(p.text[i].size());
      SQLSMALLINT type = p.text[i].size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
      rc = SQLBindParameter(stmt, pos, SQL_PARAM_INPUT, SQL_C_BINARY, type, std::max<SQLULEN>(p.text[i].size(), 1), 0,
                            p.text[i].data(), p.ind[i], &p.ind[i]);
    } else {
      if (auto* s = v.get_if<std::string>()) {
        p.text[i] = *s;
      } else if (auto* t = v.get_if<sqlutil::Timestamp>()) {
        p.text[i] = TimestampText(*t);
      } else {
        p.text[i] = JsonText(v);
      }
      p.ind[i] = static_cast<SQLLEN>(p.text[i].size());
      SQLSMALLINT type = p.text[i].size() > 4000 ? SQL_LONGVARCHAR : SQL_VARCHAR;
      rc = SQLBindParameter(stmt, pos, SQL_PARAM_INPUT, SQL_C_CHAR, type, std::max<SQLULEN>(p.text[i].size(), 1), 0,
                            p.text[i].data(), p.ind[i], &p.ind[i]);
    }
    if (!Ok(rc)) return base::Fail(DiagText(SQL_HANDLE_STMT, stmt));
  }
  return base::Ok();
}

// One statement handle with its parameter buffers, freed together.
struct StmtHandle {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ParamBuffers params;
  ~StmtHandle() {
    if (stmt != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  }
};

class OdbcSession;

class OdbcCursor : public Cursor {
 public:
  OdbcCursor(const Context& ctx, std::unique_ptr<StmtHandle> h, std::unique_ptr<CancelWatch> w)
      : ctx_(ctx), h_(std::move(h)), watch_(std::move(w)) {}
  ~OdbcCursor() override {
    SQLFreeStmt(h_->stmt, SQL_CLOSE);
    watch_.reset();
  }

  Result<std::vector<std::string>> Columns() override {
    SQLSMALLINT n = 0;
    if (!Ok(SQLNumResultCols(h_->stmt, &n))) return base::Fail(Failure());
    std::vector<std::string> names;
    types_.clear();
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLCHAR name[512] = {0};
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!Ok(SQLDescribeCol(h_->stmt, i, name, sizeof name, &len, &type, &size, &digits, &nullable))) {
        return base::Fail(Failure());
      }
      names.emplace_back(reinterpret_cast<char*>(name));
      types_.push_back(type);
    }
    return names;
  }

  Result<bool> Next() override {
    if (types_.empty()) {
      SQLSMALLINT n = 0;
      SQLNumResultCols(h_->stmt, &n);
      if (n == 0) return false;
      if (auto cols = Columns(); !cols) return base::Fail(cols.error());
    }
    SQLRETURN rc = SQLFetch(h_->stmt);
    if (rc == SQL_NO_DATA) return false;
    if (!Ok(rc)) return base::Fail(Failure());
    return true;
  }

  Result<std::vector<Value>> Values() override {
    std::vector<Value> out;
    for (std::size_t i = 0; i < types_.size(); ++i) {
      auto v = Cell(static_cast<SQLUSMALLINT>(i + 1), types_[i]);
      if (!v) return base::Fail(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  base::Error Failure() {
    if (watch_->fired()) {
      if (auto err = ctx_.Err()) return *err;
    }
    return base::Error(DiagText(SQL_HANDLE_STMT, h_->stmt));
  }

  // Text or bytes of a column, read in pieces.
  Result<std::optional<std::string>> Chunks(SQLUSMALLINT col, SQLSMALLINT ctype) {
    std::string out;
    char buf[4096];
    for (;;) {
      SQLLEN ind = 0;
      SQLRETURN rc = SQLGetData(h_->stmt, col, ctype, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!Ok(rc)) return base::Fail(Failure());
      if (ind == SQL_NULL_DATA) return std::optional<std::string>();
      std::size_t room = ctype == SQL_C_CHAR ? sizeof buf - 1 : sizeof buf;
      std::size_t got = (ind == SQL_NO_TOTAL || static_cast<std::size_t>(ind) > room) ? room : static_cast<std::size_t>(ind);
      out.append(buf, got);
      if (rc == SQL_SUCCESS) break;
    }
    return std::optional<std::string>(std::move(out));
  }

  Result<Value> Cell(SQLUSMALLINT col, SQLSMALLINT type) {
    SQLLEN ind = 0;
    switch (type) {
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT: {
        SQLBIGINT v = 0;
        if (!Ok(SQLGetData(h_->stmt, col, SQL_C_SBIGINT, &v, 0, &ind))) return base::Fail(Failure());
        return ind == SQL_NULL_DATA ? Value() : Value(static_cast<std::int64_t>(v));
      }
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE: {
        double v = 0;
        if (!Ok(SQLGetData(h_->stmt, col, SQL_C_DOUBLE, &v, 0, &ind))) return base::Fail(Failure());
        return ind == SQL_NULL_DATA ? Value() : Value(v);
      }
      case SQL_BIT: {
        unsigned char v = 0;
        if (!Ok(SQLGetData(h_->stmt, col, SQL_C_BIT, &v, 0, &ind))) return base::Fail(Failure());
        return ind == SQL_NULL_DATA ? Value() : Value(v != 0);
      }
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIMESTAMP: {
        SQL_TIMESTAMP_STRUCT ts{};
        if (!Ok(SQLGetData(h_->stmt, col, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind))) return base::Fail(Failure());
        if (ind == SQL_NULL_DATA) return Value();
        using namespace std::chrono;
        year_month_day ymd{year{ts.year}, month{ts.month}, day{ts.day}};
        auto t = sys_days{ymd} + hours{ts.hour} + minutes{ts.minute} + seconds{ts.second} + nanoseconds{ts.fraction};
        return Value(sqlutil::Timestamp{base::Time{t}, 0});
      }
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY: {
        auto bytes = Chunks(col, SQL_C_BINARY);
        if (!bytes) return base::Fail(bytes.error());
        return *bytes ? Value(sqlutil::Bytes{std::move(**bytes)}) : Value();
      }
      default: {
        auto text = Chunks(col, SQL_C_CHAR);
        if (!text) return base::Fail(text.error());
        return *text ? Value(std::move(**text)) : Value();
      }
    }
  }

  Context ctx_;
  std::unique_ptr<StmtHandle> h_;
  std::unique_ptr<CancelWatch> watch_;
  std::vector<SQLSMALLINT> types_;
};

class OdbcSession : public Session {
 public:
  OdbcSession(std::string kind, SQLHDBC dbc) : kind_(std::move(kind)), dbc_(dbc) {}
  ~OdbcSession() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  // Runs the statement; the handle is ready for SQLRowCount or fetching.
  Result<std::unique_ptr<StmtHandle>> Run(const Context& ctx, std::string_view sql, const Args& args,
                                          std::unique_ptr<CancelWatch>& watch) {
    auto h = std::make_unique<StmtHandle>();
    if (!Ok(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h->stmt))) return base::Fail(DiagText(SQL_HANDLE_DBC, dbc_));
    if (auto left = ctx.Remaining()) {
      auto secs = std::chrono::ceil<std::chrono::seconds>(*left).count();
      SQLSetStmtAttr(h->stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(std::max<long>(secs, 1)), 0);
    }
    OdbcStatement st = Markers(kind_, sql, args);
    watch = std::make_unique<CancelWatch>(ctx, [stmt = h->stmt] { SQLCancel(stmt); });
    auto fail = [&]() -> base::Error {
      if (watch->fired()) {
        if (auto err = ctx.Err()) return *err;
      }
      return base::Error(DiagText(SQL_HANDLE_STMT, h->stmt));
    };
    SQLRETURN rc;
    if (st.args.empty()) {
      rc = SQLExecDirect(h->stmt, reinterpret_cast<SQLCHAR*>(st.sql.data()), static_cast<SQLINTEGER>(st.sql.size()));
    } else {
      if (!Ok(SQLPrepare(h->stmt, reinterpret_cast<SQLCHAR*>(st.sql.data()), static_cast<SQLINTEGER>(st.sql.size())))) {
        return base::Fail(fail());
      }
      if (auto b = BindParams(h->stmt, st.args, h->params); !b) return base::Fail(b.error());
      rc = SQLExecute(h->stmt);
    }
    if (!Ok(rc) && rc != SQL_NO_DATA) return base::Fail(fail());
    return h;
  }

  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::unique_ptr<CancelWatch> watch;
    auto h = Run(ctx, sql, args, watch);
    if (!h) return base::Fail(h.error());
    SQLLEN count = -1;
    if (!Ok(SQLRowCount((*h)->stmt, &count))) count = -1;
    while (Ok(SQLMoreResults((*h)->stmt))) {
    }
    return static_cast<std::int64_t>(count);
  }

  Result<std::unique_ptr<Cursor>> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::unique_ptr<CancelWatch> watch;
    auto h = Run(ctx, sql, args, watch);
    if (!h) return base::Fail(h.error());
    return std::unique_ptr<Cursor>(new OdbcCursor(ctx, std::move(*h), std::move(watch)));
  }

 private:
  std::string kind_;
  SQLHDBC dbc_;
};

bool MissingDriver(const Diag& d) {
  return d.state == "IM002" || d.state == "IM003" || d.message.find("Can't open lib") != std::string::npos ||
         d.message.find("file not found") != std::string::npos;
}

class OdbcClient : public Client {
 public:
  OdbcClient(std::string kind, std::string conn_str) : kind_(std::move(kind)), conn_str_(std::move(conn_str)) {}

  Result<std::unique_ptr<Session>> Connect(const Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    SQLHENV env = Env();
    if (env == SQL_NULL_HENV) return base::Fail("odbc: the unixODBC environment could not be set up");
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return base::Fail("odbc: out of memory");
    if (auto left = ctx.Remaining()) {
      auto secs = std::chrono::ceil<std::chrono::seconds>(*left).count();
      SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(std::max<long>(secs, 1)), 0);
    }
    SQLCHAR out[1024];
    SQLSMALLINT out_len = 0;
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(conn_str_.data()),
                                    static_cast<SQLSMALLINT>(conn_str_.size()), out, sizeof out, &out_len,
                                    SQL_DRIVER_NOPROMPT);
    if (!Ok(rc)) {
      Diag d = FirstDiag(SQL_HANDLE_DBC, dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      if (MissingDriver(d)) return base::Fail(MissingDriverText());
      if (auto err = ctx.Err()) return base::Fail(*err);
      return base::Fail(d.state.empty() ? d.message : fmt::format("{} (SQLSTATE {})", d.message, d.state));
    }
    return std::unique_ptr<Session>(new OdbcSession(kind_, dbc));
  }

 private:
  std::string MissingDriverText() const {
    std::string driver = OdbcDriverName(conn_str_);
    if (kind_ == "sqlserver") {
      return fmt::format("ODBC driver {} for sqlserver is not installed: install FreeTDS's ODBC driver (tdsodbc) "
                         "and register it with unixODBC (odbcinst.ini) as {}",
                         base::Quote(driver), base::Quote(driver));
    }
    return fmt::format("ODBC driver {} for {} is not installed: install the maker's ODBC driver and register it "
                       "with unixODBC (odbcinst.ini) as {}, or name its library in the data source name with Driver=",
                       base::Quote(driver), kind_, base::Quote(driver));
  }

  std::string kind_;
  std::string conn_str_;
};

}  // namespace

Result<std::unique_ptr<Client>> OpenOdbcClient(std::string kind, std::string conn_str) {
  return std::unique_ptr<Client>(new OdbcClient(std::move(kind), std::move(conn_str)));
}

}  // namespace orvalis::sqlrunner
