// The mysql client (MySQL, MariaDB, TiDB): MariaDB Connector/C on the
// client's own data source name form. Statements without arguments use the
// text protocol (several statements when the data source name allows them);
// statements with arguments are prepared on the server and bound. A running
// statement is stopped with KILL QUERY from a second connection.

#include <mysql.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <fmt/core.h>

#include "internal/sqlrunner/bind_text.h"
#include "internal/sqlrunner/cancel_watch.h"
#include "internal/sqlrunner/clients.h"
#include "internal/sqlrunner/mysql_dsn.h"

namespace orvalis::sqlrunner {

namespace {

using base::Context;

// Character set number that marks a column as binary. TEXT and BLOB columns share their type
// codes, so CellValue compares a field's charsetnr with this to choose between bytes and text.
constexpr unsigned int kBinaryCharset = 63;
constexpr unsigned int kErrInterrupted = 1317;  // ER_QUERY_INTERRUPTED

// Must run while the handle is still open, since number, state and message are all read from it.
// Callers that close the connection build the text first.
std::string ErrorText(MYSQL* m) {
  return fmt::format("Error {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}
std::string StmtErrorText(MYSQL_STMT* s) {
  return fmt::format("Error {} ({}): {}", mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Rounds up to whole seconds, the unit of the client library's time-out options, with a floor of
// 1. So 1500 ms gives (1500 + 999) / 1000 = 2, and 0 ms or a negative rest gives 1 instead of 0.
unsigned int Seconds(std::chrono::milliseconds ms) {
  auto s = (ms.count() + 999) / 1000;
  return static_cast<unsigned int>(s < 1 ? 1 : s);
}

// Connects with `cfg`; the connect time-out is the smaller of the data source
// name's and what is left of ctx.
Result<MYSQL*> ConnectMySQL(const MySQLConfig& cfg, std::optional<std::chrono::milliseconds> limit) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Fail("mysql: out of memory");
  auto timeout = cfg.connect_timeout;
  // With 10 s in the data source name and 3 s left, 3 s is used. With neither set, the option is
  // not touched and the library's default holds.
  if (limit && (!timeout || *limit < *timeout)) timeout = limit;
  if (timeout) {
    unsigned int s = Seconds(*timeout);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
  }
  if (cfg.read_timeout) {
    unsigned int s = Seconds(*cfg.read_timeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s);
  }
  if (cfg.write_timeout) {
    unsigned int s = Seconds(*cfg.write_timeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
  }
  // Options take effect in mysql_real_connect, so they all have to be set before it.
  mysql_options(m, MYSQL_SET_CHARSET_NAME, cfg.charset.empty() ? "utf8mb4" : cfg.charset.c_str());
  // "true" demands TLS and checks the certificate, "skip-verify" demands TLS without the check,
  // and "preferred" demands neither. Other values, the empty one included, leave the library's TLS
  // settings as they are.
  if (cfg.tls == "true" || cfg.tls == "skip-verify" || cfg.tls == "preferred") {
    my_bool enforce = cfg.tls != "preferred";
    my_bool verify = cfg.tls == "true";
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  // These flags are agreed with the server during the handshake, so they hold for the whole
  // connection. CLIENT_FOUND_ROWS makes an UPDATE report the rows it matched instead of those it
  // changed, which alters the count Exec returns.
  unsigned long flags = 0;
  if (cfg.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;
  if (cfg.client_found_rows) flags |= CLIENT_FOUND_ROWS;
  // An empty database or socket path becomes a null pointer, which the library reads as "not
  // given".
  if (mysql_real_connect(m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                         cfg.database.empty() ? nullptr : cfg.database.c_str(), cfg.port,
                         cfg.unix_socket.empty() ? nullptr : cfg.unix_socket.c_str(), flags) == nullptr) {
    // The message is copied out first because mysql_close frees the handle that holds it.
    std::string msg = ErrorText(m);
    mysql_close(m);
    return base::Fail(msg);
  }
  // Values go into the SET statement as written, so a string has to bring its own quotes: the
  // value 'UTC' with quotes for time_zone gives SET time_zone='UTC'. One refused variable fails
  // the whole connection.
  for (const auto& [name, value] : cfg.session_vars) {
    std::string set = "SET " + name + "=" + value;
    if (mysql_real_query(m, set.data(), set.size()) != 0) {
      std::string msg = ErrorText(m);
      mysql_close(m);
      return base::Fail(msg);
    }
  }
  return m;
}

// Turns the text of one cell into a typed value by the column's type. Both cursors use it, so a
// column bound as text in StmtCursor follows the same rules as one from the text protocol. A null
// pointer is SQL NULL, while a length of 0 is an empty value.
Value CellValue(const MYSQL_FIELD& f, const char* p, unsigned long len) {
  if (p == nullptr) return Value();
  std::string_view text(p, len);
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must parse and fit 64 signed bits. An unsigned BIGINT of 42 becomes the
      // integer 42, but 18446744073709551615 is out of range and is kept as text, so no digits are
      // lost.
      if (ec == std::errc() && ptr == text.data() + text.size()) return Value(v);
      return Value(text);
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
      double v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc()) return Value(v);
      return Value(text);
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_NEWDATE:
      // A date that ParseDatabaseTime does not accept is handed on as text, not reported as an
      // error.
      if (auto t = ParseDatabaseTime(text)) return Value(*t);
      return Value(text);
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return Value(sqlutil::Bytes{std::string(text)});
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      // The type code alone does not tell TEXT from BLOB or CHAR from BINARY; the character set
      // does.
      if (f.charsetnr == kBinaryCharset) return Value(sqlutil::Bytes{std::string(text)});
      return Value(text);
    default:
      // DECIMAL columns end up here and stay text, which keeps each digit that a double could
      // drop.
      return Value(text);
  }
}

// Copies the names, since the field array belongs to the result and goes away with it.
std::vector<std::string> FieldNames(MYSQL_FIELD* fields, unsigned int n) {
  std::vector<std::string> out;
  for (unsigned int i = 0; i < n; ++i) out.emplace_back(fields[i].name, fields[i].name_length);
  return out;
}

// Parameter buffers of a prepared statement; they must outlive execution.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> text;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<unsigned long> lengths;
};

// Fills `p` with one bind per argument. The binds hold raw addresses into the other vectors of
// `p`, so after this call those vectors must not grow or be reassigned until the statement has
// run.
void MakeParams(const Args& args, ParamBinds& p) {
  std::size_t n = args.size();
  // All vectors get their final size before an address is taken; growing them inside the loop
  // would move the elements and leave earlier binds pointing at freed memory.
  p.binds.assign(n, MYSQL_BIND{});
  p.text.assign(n, "");
  p.ints.assign(n, 0);
  p.doubles.assign(n, 0);
  p.lengths.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = p.binds[i];
    const Value& v = args[i];
    if (auto* bv = v.get_if<bool>()) {
      // A bool travels as the integer 1 or 0, in the same slot an integer argument would use.
      p.ints[i] = *bv ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.ints[i];
    } else if (auto* iv = v.get_if<std::int64_t>()) {
      p.ints[i] = *iv;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &p.ints[i];
    } else if (auto* d = v.get_if<double>()) {
      p.doubles[i] = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &p.doubles[i];
    } else if (v.IsNull()) {
      // NULL needs neither buffer nor length; the type alone carries it.
      b.buffer_type = MYSQL_TYPE_NULL;
    } else {
      if (auto* s = v.get_if<std::string>()) {
        p.text[i] = *s;
        b.buffer_type = MYSQL_TYPE_STRING;
      } else if (auto* by = v.get_if<sqlutil::Bytes>()) {
        p.text[i] = by->data;
        // The binary type keeps the server from treating the bytes as characters of the
        // connection's character set.
        b.buffer_type = MYSQL_TYPE_BLOB;
      } else if (auto* t = v.get_if<sqlutil::Timestamp>()) {
        // MySQL's DATETIME text has no offset: UTC.
        p.text[i] = TimestampText(*t).substr(0, TimestampText(*t).size() - 6);
        b.buffer_type = MYSQL_TYPE_STRING;
      } else {
        p.text[i] = JsonText(v);
        b.buffer_type = MYSQL_TYPE_STRING;
      }
      // Shared by the branches that store text. Buffer and length are taken after p.text[i] has
      // its final content, because assigning to the string may move its data.
      p.lengths[i] = p.text[i].size();
      b.buffer = p.text[i].data();
      b.buffer_length = p.text[i].size();
      b.length = &p.lengths[i];
    }
  }
}

// Declared ahead because the cursors keep a pointer to their session, while those of their methods
// that call into it are defined after the class is complete.
class MySQLSession;

// Rows of the text protocol, streamed.
class TextCursor : public Cursor {
 public:
  // Takes over the result and the watch; the session is borrowed and must outlive the cursor. A
  // null `res` stands for a statement without rows. As rows are streamed, the connection is busy
  // until the cursor is destroyed.
  TextCursor(MySQLSession* s, const Context& ctx, std::unique_ptr<CancelWatch> w, MYSQL_RES* res)
      : session_(s), ctx_(ctx), watch_(std::move(w)), res_(res) {}
  ~TextCursor() override;
  Result<std::vector<std::string>> Columns() override {
    if (res_ == nullptr) return std::vector<std::string>{};
    return FieldNames(mysql_fetch_fields(res_), mysql_num_fields(res_));
  }
  Result<bool> Next() override;
  // Valid only after Next has returned true, as row_ is null before that. The lengths come from
  // the library because a cell may contain zero bytes, and they belong to the row fetched last.
  Result<std::vector<Value>> Values() override {
    std::vector<Value> out;
    unsigned int n = mysql_num_fields(res_);
    MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    unsigned long* lengths = mysql_fetch_lengths(res_);
    for (unsigned int i = 0; i < n; ++i) out.push_back(CellValue(fields[i], row_[i], lengths[i]));
    return out;
  }

 private:
  MySQLSession* session_;
  Context ctx_;
  std::unique_ptr<CancelWatch> watch_;
  MYSQL_RES* res_;
  MYSQL_ROW row_ = nullptr;
};

// Rows of a prepared statement, each column fetched as text except numbers.
class StmtCursor : public Cursor {
 public:
  // Takes over the executed statement, which the destructor closes. Init must succeed before the
  // first Next, since it provides the buffers that rows are fetched into.
  StmtCursor(MySQLSession* s, const Context& ctx, std::unique_ptr<CancelWatch> w, MYSQL_STMT* stmt,
             std::unique_ptr<ParamBinds> params)
      : session_(s), ctx_(ctx), watch_(std::move(w)), stmt_(stmt), params_(std::move(params)) {}
  ~StmtCursor() override;
  Status Init();
  Result<std::vector<std::string>> Columns() override {
    if (meta_ == nullptr) return std::vector<std::string>{};
    return FieldNames(mysql_fetch_fields(meta_), mysql_num_fields(meta_));
  }
  Result<bool> Next() override;
  Result<std::vector<Value>> Values() override;

 private:
  MySQLSession* session_;
  Context ctx_;
  std::unique_ptr<CancelWatch> watch_;
  MYSQL_STMT* stmt_;
  std::unique_ptr<ParamBinds> params_;
  // Stays null for a statement that returns no columns; Columns and Next then report an empty
  // result.
  MYSQL_RES* meta_ = nullptr;
  // The binds point at elements of ints_, doubles_, lengths_, nulls_ and errors_, so Init sizes
  // those vectors once and they keep that size afterwards.
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> buffers_;
  std::vector<long long> ints_;
  std::vector<double> doubles_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_, errors_;
};

class MySQLSession : public Session {
 public:
  // Takes ownership of the connection. The configuration is kept as well, because KillQuery has to
  // open a second connection to the same server.
  MySQLSession(MYSQL* m, MySQLConfig cfg) : m_(m), cfg_(std::move(cfg)) {}
  ~MySQLSession() override { mysql_close(m_); }

  // Gives the watch two ways to stop a statement: killing it on the server, and shutting the
  // socket down so that a blocked read or write returns. The callbacks use this session, so the
  // watch must not outlive it.
  std::unique_ptr<CancelWatch> Watch(const Context& ctx) {
    return std::make_unique<CancelWatch>(
        ctx, [this] { KillQuery(); }, [fd = mysql_get_socket(m_)] { shutdown(fd, SHUT_RDWR); });
  }

  // KILL QUERY of this connection's thread from a second connection.
  void KillQuery() {
    // Works on a copy because the session variables are dropped: they cost a round trip each and
    // have no bearing on a KILL.
    MySQLConfig cfg = cfg_;
    cfg.session_vars.clear();
    auto killer = ConnectMySQL(cfg, std::chrono::seconds(2));
    // The kill is best effort. Without a second connection there is nobody to report to, and the
    // result of the KILL itself is ignored too.
    if (!killer) return;
    std::string kill = fmt::format("KILL QUERY {}", mysql_thread_id(m_));
    mysql_real_query(*killer, kill.data(), kill.size());
    mysql_close(*killer);
  }

  // Chooses which error the caller sees. After the watch has fired, or on an interrupted query,
  // the context's error replaces the server's. If the context has no error, for instance when an
  // administrator killed the query, the server's message is kept.
  base::Error Failure(const Context& ctx, const CancelWatch& w, std::string message, unsigned int code) {
    if (w.fired() || code == kErrInterrupted) {
      if (auto err = ctx.Err()) return *err;
    }
    return base::Error(std::move(message));
  }
  // A killed SLEEP() ends without an error: the statement still counts as
  // stopped by the context.
  std::optional<base::Error> Killed(const Context& ctx, const CancelWatch& w) {
    if (!w.fired()) return std::nullopt;
    return ctx.Err();
  }
  base::Error Failure(const Context& ctx, const CancelWatch& w) {
    return Failure(ctx, w, ErrorText(m_), mysql_errno(m_));
  }
  base::Error StmtFailure(const Context& ctx, const CancelWatch& w, MYSQL_STMT* s) {
    return Failure(ctx, w, StmtErrorText(s), mysql_stmt_errno(s));
  }

  // Reads and frees every further result of a multi-statement text.
  void DrainResults() {
    // The server sends the results of all statements one after another, and the connection refuses
    // a new command while some are unread. Freeing a result from mysql_use_result reads off its
    // remaining rows. The loop also ends at the first statement that failed.
    while (mysql_more_results(m_) && mysql_next_result(m_) == 0) {
      if (MYSQL_RES* r = mysql_use_result(m_)) mysql_free_result(r);
    }
  }

  // Runs the text and discards its rows. For several statements, the count returned is that of the
  // last one: two UPDATEs that touch 3 and 5 rows give 5. Nothing is sent if the context has
  // already ended.
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto watch = Watch(ctx);
    if (!args.empty()) {
      auto stmt = Prepare(ctx, *watch, sql, args);
      if (!stmt) return base::Fail(stmt.error());
      auto [s, params] = std::move(*stmt);
      // Read before the statement is closed, since the count lives in its handle.
      std::int64_t affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(s));
      mysql_stmt_free_result(s);
      mysql_stmt_close(s);
      if (auto err = Killed(ctx, *watch)) return base::Fail(*err);
      return affected;
    }
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return base::Fail(Failure(ctx, *watch));
    std::int64_t affected = -1;
    for (;;) {
      // No result while the field count is not zero means that reading the rows failed. With a
      // field count of zero, the statement simply had none, as with an INSERT.
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
      else if (mysql_field_count(m_) != 0) return base::Fail(Failure(ctx, *watch));
      affected = static_cast<std::int64_t>(mysql_affected_rows(m_));
      if (!mysql_more_results(m_)) break;
      // A positive code is the failure of a later statement; those before it have already run.
      if (int rc = mysql_next_result(m_); rc > 0) return base::Fail(Failure(ctx, *watch));
    }
    if (auto err = Killed(ctx, *watch)) return base::Fail(*err);
    return affected;
  }

  // Starts the statement and returns a cursor that streams the rows. The watch moves into the
  // cursor, so ending the context also stops a slow fetch and not just the execution. The text
  // form exposes the first result alone; for "INSERT ...; SELECT ..." that is the INSERT's empty
  // one, and the cursor's destructor drains the rest.
  Result<std::unique_ptr<Cursor>> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto watch = Watch(ctx);
    if (!args.empty()) {
      auto stmt = Prepare(ctx, *watch, sql, args);
      if (!stmt) return base::Fail(stmt.error());
      auto [s, params] = std::move(*stmt);
      // Checked while `watch` is still held here, because the cursor takes it over next.
      if (auto err = Killed(ctx, *watch)) {
        mysql_stmt_close(s);
        return base::Fail(*err);
      }
      auto cursor = std::make_unique<StmtCursor>(this, ctx, std::move(watch), s, std::move(params));
      // No explicit close on failure: the cursor already owns the statement, and its destructor
      // closes it.
      if (auto st = cursor->Init(); !st) return base::Fail(st.error());
      return std::unique_ptr<Cursor>(std::move(cursor));
    }
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return base::Fail(Failure(ctx, *watch));
    if (auto err = Killed(ctx, *watch)) {
      // The execution succeeded, so its results are waiting on the connection. They must be read
      // off before the session can run another statement.
      if (MYSQL_RES* r = mysql_use_result(m_)) mysql_free_result(r);
      DrainResults();
      return base::Fail(*err);
    }
    MYSQL_RES* res = mysql_use_result(m_);
    if (res == nullptr && mysql_field_count(m_) != 0) return base::Fail(Failure(ctx, *watch));
    return std::unique_ptr<Cursor>(new TextCursor(this, ctx, std::move(watch), res));
  }

  using Prepared = std::pair<MYSQL_STMT*, std::unique_ptr<ParamBinds>>;
  // Prepares, binds and also executes. On success the caller owns the statement and must close it;
  // on failure it is closed here. The parameters come back with it on the heap, so moving the pair
  // leaves the addresses in the binds valid.
  Result<Prepared> Prepare(const Context& ctx, const CancelWatch& w, std::string_view sql, const Args& args) {
    MYSQL_STMT* s = mysql_stmt_init(m_);
    if (s == nullptr) return base::Fail("mysql: out of memory");
    // The error is built as the argument of `fail`, thus before the close, while the statement can
    // still supply its text.
    auto fail = [&](base::Error e) -> Result<Prepared> {
      mysql_stmt_close(s);
      return base::Fail(std::move(e));
    };
    if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return fail(StmtFailure(ctx, w, s));
    // The library reads as many binds as the statement has placeholders, so a shorter argument
    // list would make it run past the end of the array.
    if (mysql_stmt_param_count(s) != args.size()) {
      return fail(base::Error(fmt::format("sql: expected {} arguments, got {}", mysql_stmt_param_count(s), args.size())));
    }
    auto params = std::make_unique<ParamBinds>();
    MakeParams(args, *params);
    if (mysql_stmt_bind_param(s, params->binds.data()) != 0) return fail(StmtFailure(ctx, w, s));
    if (mysql_stmt_execute(s) != 0) return fail(StmtFailure(ctx, w, s));
    return Prepared{s, std::move(params)};
  }

  MYSQL* raw() { return m_; }

 private:
  MYSQL* m_;
  MySQLConfig cfg_;
};

Result<bool> TextCursor::Next() {
  if (res_ == nullptr) return false;
  row_ = mysql_fetch_row(res_);
  if (row_ != nullptr) return true;
  // mysql_fetch_row returns null both at the end of the rows and on a lost or killed query; the
  // error number tells the two apart.
  if (mysql_errno(session_->raw()) != 0) return base::Fail(session_->Failure(ctx_, *watch_));
  return false;
}

// The order matters: the result is freed first, then any further results are drained, and the
// watch goes last, so that a long drain can still be stopped by the context.
TextCursor::~TextCursor() {
  if (res_ != nullptr) mysql_free_result(res_);  // reads the rows left unread
  session_->DrainResults();
  watch_.reset();
}

// Binds one buffer per column before the first fetch. Signed and small integers and floating-point
// columns are fetched as numbers, the others as text that CellValue converts later.
Status StmtCursor::Init() {
  meta_ = mysql_stmt_result_metadata(stmt_);
  if (meta_ == nullptr) return base::Ok();
  unsigned int n = mysql_num_fields(meta_);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
  binds_.assign(n, MYSQL_BIND{});
  buffers_.assign(n, std::string(64, '\0'));
  ints_.assign(n, 0);
  doubles_.assign(n, 0);
  lengths_.assign(n, 0);
  nulls_.assign(n, 0);
  errors_.assign(n, 0);
  for (unsigned int i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds_[i];
    b.length = &lengths_[i];
    b.is_null = &nulls_[i];
    b.error = &errors_[i];
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        // An unsigned BIGINT can exceed the signed 64-bit range, so it is fetched as text and left
        // to CellValue. The smaller unsigned types fit: the largest INT, 4294967295, is well
        // within range.
        if (!(fields[i].type == MYSQL_TYPE_LONGLONG && (fields[i].flags & UNSIGNED_FLAG))) {
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints_[i];
          // Skips the text binding below the switch, which would overwrite this one.
          continue;
        }
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles_[i];
        continue;
      default:
        break;
    }
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buffers_[i].data();
    b.buffer_length = buffers_[i].size();
  }
  if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return base::Fail(session_->StmtFailure(ctx_, *watch_, stmt_));
  return base::Ok();
}

Result<bool> StmtCursor::Next() {
  if (meta_ == nullptr) return false;
  int rc = mysql_stmt_fetch(stmt_);
  // A truncated row is still a row: at least one value did not fit its buffer, but the fetch has
  // moved on to it.
  if (rc == 0 || rc == MYSQL_DATA_TRUNCATED) {
    // Text longer than its buffer: fetch that column again at full length.
    for (std::size_t i = 0; i < binds_.size(); ++i) {
      if (binds_[i].buffer_type != MYSQL_TYPE_STRING || nulls_[i] || lengths_[i] <= buffers_[i].size()) continue;
      buffers_[i].resize(lengths_[i]);
      MYSQL_BIND b = binds_[i];
      b.buffer = buffers_[i].data();
      b.buffer_length = buffers_[i].size();
      if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned int>(i), 0) != 0) {
        return base::Fail(session_->StmtFailure(ctx_, *watch_, stmt_));
      }
    }
    return true;
  }
  if (rc == MYSQL_NO_DATA) return false;
  return base::Fail(session_->StmtFailure(ctx_, *watch_, stmt_));
}

Result<std::vector<Value>> StmtCursor::Values() {
  std::vector<Value> out;
  MYSQL_FIELD* fields = mysql_fetch_fields(meta_);
  for (std::size_t i = 0; i < binds_.size(); ++i) {
    // NULL is tested first because the value buffers are not a sign of it; they may still hold
    // what an earlier row left there.
    if (nulls_[i]) {
      out.emplace_back();
    } else if (binds_[i].buffer_type == MYSQL_TYPE_LONGLONG) {
      out.emplace_back(static_cast<std::int64_t>(ints_[i]));
    } else if (binds_[i].buffer_type == MYSQL_TYPE_DOUBLE) {
      out.emplace_back(doubles_[i]);
    } else {
      // The reported length is that of the full value, so it is capped at what the buffer holds.
      unsigned long len = std::min<unsigned long>(lengths_[i], buffers_[i].size());
      out.push_back(CellValue(fields[i], buffers_[i].data(), len));
    }
  }
  return out;
}

// Freeing the statement's result reads off rows left unread, which makes the connection usable
// again. The watch goes last so that this step can still be interrupted.
StmtCursor::~StmtCursor() {
  if (meta_ != nullptr) mysql_free_result(meta_);
  mysql_stmt_free_result(stmt_);
  mysql_stmt_close(stmt_);
  watch_.reset();
}

// Keeps just the parsed configuration. Each Connect opens a connection of its own, owned by the
// session it returns; nothing is pooled.
class MySQLClient : public Client {
 public:
  explicit MySQLClient(MySQLConfig cfg) : cfg_(std::move(cfg)) {}

  Result<std::unique_ptr<Session>> Connect(const Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::optional<std::chrono::milliseconds> limit;
    // The rest is cut to milliseconds here and rounded up to seconds in ConnectMySQL: with 2400 ms
    // left, the attempt may take 3 s.
    if (auto left = ctx.Remaining()) limit = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    auto m = ConnectMySQL(cfg_, limit);
    if (!m) {
      // If the context ended during the attempt, its error explains the failure better than the
      // library's time-out message.
      if (auto err = ctx.Err()) return base::Fail(*err);
      return base::Fail(m.error());
    }
    return std::unique_ptr<Session>(new MySQLSession(*m, cfg_));
  }

 private:
  MySQLConfig cfg_;
};

}  // namespace

// Parses the data source name without contacting the server, so a wrong host or password shows up
// at the first Connect.
Result<std::unique_ptr<Client>> OpenMySQLClient(const std::string& dsn) {
  // A static local is initialised once even when several threads arrive together, which matters
  // because mysql_library_init is not thread-safe itself. A failure is remembered for the life of
  // the process.
  static const bool library_ready = [] { return mysql_library_init(0, nullptr, nullptr) == 0; }();
  if (!library_ready) return base::Fail("mysql: client library could not be initialised");
  auto cfg = ParseMySQLDSN(dsn);
  if (!cfg) return base::Fail(cfg.error());
  return std::unique_ptr<Client>(new MySQLClient(std::move(*cfg)));
}

}  // namespace orvalis::sqlrunner
