// The postgres client (PostgreSQL and CockroachDB): libpq with the data
// source name as given (URL or key=value), parameters as text the server
// types itself, results in single-row mode so a row cap stops the reading.

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/core.h>

#include "internal/base/text.h"
#include "internal/sqlrunner/bind_text.h"
#include "internal/sqlrunner/cancel_watch.h"
#include "internal/sqlrunner/clients.h"

namespace orvalis::sqlrunner {

namespace {

using base::Context;

// Type OIDs of the built-in types read or sent as more than text.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184;

// libpq messages end in a newline and may span several lines; trimming first keeps the last one
// from becoming a trailing space, so "a\nb\n" gives "a b".
std::string OneLine(std::string_view text) {
  std::string out(base::TrimSpace(text));
  for (auto& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

// Builds the text from the server's fields, such as "ERROR: division by zero (SQLSTATE 22012)".
// Without a primary message, as for a null `res` or an error libpq raised itself, it falls back to
// the result's own text or, for null, the connection's.
std::string ResultError(const PGresult* res, PGconn* conn) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return OneLine(res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(conn));
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  return fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", primary, code ? code : "");
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// Parallel arrays in the layout PQsendQueryParams takes. `values` points into `text`, so the
// struct has to live until the send call returns and `text` must not be changed after it is
// filled.
struct Params {
  std::vector<std::string> text;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

Params MakeParams(const Args& args) {
  Params p;
  // All arrays get their full size before the loop: growing `text` later would move its strings
  // and leave the pointers in `values` dangling.
  p.text.resize(args.size());
  p.values.resize(args.size());
  p.lengths.resize(args.size());
  p.formats.resize(args.size());
  p.types.resize(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Value& v = args[i];
    Oid type = 0;  // unknown: the server infers it, so text variables compare with numbers
    int format = 0;
    bool null = false;
    if (auto* b = v.get_if<bool>()) {
      p.text[i] = *b ? "true" : "false";
      type = kBool;
    } else if (auto* iv = v.get_if<std::int64_t>()) {
      p.text[i] = std::to_string(*iv);
      type = kInt8;
    } else if (auto* d = v.get_if<double>()) {
      p.text[i] = fmt::format("{}", *d);
      type = kFloat8;
    } else if (auto* s = v.get_if<std::string>()) {
      p.text[i] = *s;
    } else if (auto* by = v.get_if<sqlutil::Bytes>()) {
      // Raw bytes go in binary format (1), where the server relies on the length and zero bytes
      // survive. The other parameters are null-terminated text, for which libpq ignores the
      // length.
      p.text[i] = by->data;
      type = kBytea;
      format = 1;
    } else if (auto* t = v.get_if<sqlutil::Timestamp>()) {
      p.text[i] = TimestampText(*t);
    } else if (v.get_if<base::Json>()) {
      p.text[i] = JsonText(v);
    } else {
      null = true;
    }
    // A null pointer is how libpq marks SQL NULL; an empty string keeps a valid pointer and stays
    // an empty string.
    p.values[i] = null ? nullptr : p.text[i].data();
    p.lengths[i] = static_cast<int>(p.text[i].size());
    p.formats[i] = format;
    p.types[i] = type;
  }
  return p;
}

// Turns one text-format cell into a typed value by its column OID. Text that does not parse as its
// type is handed on as a string instead of failing the row, and types not listed, such as numeric,
// stay strings and keep their digits.
Value CellValue(const PGresult* res, int row, int col) {
  // Has to come before PQgetvalue, which returns an empty string for NULL as well.
  if (PQgetisnull(res, row, col)) return Value();
  const char* p = PQgetvalue(res, row, col);
  std::string_view text(p, PQgetlength(res, row, col));
  switch (PQftype(res, col)) {
    case kBool:
      return Value(text == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The number counts only if the whole text was consumed. Int64 also holds the largest oid,
      // 4294967295.
      if (ec == std::errc() && ptr == text.data() + text.size()) return Value(v);
      return Value(text);
    }
    case kFloat4:
    case kFloat8: {
      // PostgreSQL spells the special values this way, so they are matched by hand before the
      // numeric parse.
      if (text == "NaN") return Value(std::nan(""));
      if (text == "Infinity") return Value(HUGE_VAL);
      if (text == "-Infinity") return Value(-HUGE_VAL);
      double v = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec == std::errc()) return Value(v);
      return Value(text);
    }
    case kBytea: {
      std::size_t n = 0;
      // Undoes the text form of bytea: \x6869 becomes the two bytes "hi". The buffer belongs to
      // libpq, so it is copied out and then released with PQfreemem.
      unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(p), &n);
      if (raw == nullptr) return Value(text);
      sqlutil::Bytes b{std::string(reinterpret_cast<char*>(raw), n)};
      PQfreemem(raw);
      return Value(std::move(b));
    }
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      if (auto t = ParseDatabaseTime(text)) return Value(*t);
      return Value(text);
    default:
      return Value(text);
  }
}

class PgSession;

// Reads a statement that is still running on the session's connection, one PGresult per row. The
// session must outlive the cursor, and the connection takes no further statement until the
// destructor has read the rest.
class PgCursor : public Cursor {
 public:
  PgCursor(PgSession* s, const Context& ctx, std::unique_ptr<CancelWatch> watch, ResultPtr first)
      : session_(s), ctx_(ctx), watch_(std::move(watch)), current_(std::move(first)) {}
  ~PgCursor() override;

  // Works before the first Next, because the result Query passed in carries the column
  // descriptions even when there are no rows.
  Result<std::vector<std::string>> Columns() override {
    std::vector<std::string> cols;
    int n = PQnfields(current_.get());
    for (int i = 0; i < n; ++i) cols.emplace_back(PQfname(current_.get(), i));
    return cols;
  }
  Result<bool> Next() override;
  // Valid only after Next has returned true: in single-row mode the current result then holds
  // exactly one row, hence row 0.
  Result<std::vector<Value>> Values() override {
    std::vector<Value> out;
    int n = PQnfields(current_.get());
    out.reserve(n);
    for (int i = 0; i < n; ++i) out.push_back(CellValue(current_.get(), 0, i));
    return out;
  }

 private:
  PgSession* session_;
  Context ctx_;
  std::unique_ptr<CancelWatch> watch_;
  ResultPtr current_;
  bool started_ = false;  // current_ has been handed out as a row, or is the end marker
  bool done_ = false;
};

// Owns the connection and the cancel handle. The handle is made up front because PQcancel works
// from it alone, over a connection of its own, and can so run while another thread is blocked
// reading from `conn_`.
class PgSession : public Session {
 public:
  explicit PgSession(PGconn* conn) : conn_(conn), cancel_(PQgetCancel(conn)) {}
  ~PgSession() override {
    if (cancel_ != nullptr) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  // Gives the watch two means: a cancel request to the server, and a shutdown of the socket, which
  // wakes a read blocked in libpq. The socket is shut down but not closed, since the descriptor
  // still belongs to `conn_` until PQfinish.
  std::unique_ptr<CancelWatch> Watch(const Context& ctx) {
    return std::make_unique<CancelWatch>(
        ctx, [this] { CancelOnServer(); }, [fd = PQsocket(conn_)] { shutdown(fd, SHUT_RDWR); });
  }

  void CancelOnServer() {
    char err[256];
    if (cancel_ != nullptr) PQcancel(cancel_, err, sizeof err);
  }

  // Once the watch has fired, libpq's message only describes the interruption, so the context's
  // own error is reported in its place.
  base::Error Failure(const Context& ctx, const CancelWatch& watch, std::string message) {
    if (watch.fired()) {
      if (auto err = ctx.Err()) return *err;
    }
    return base::Error(std::move(message));
  }

  // Without arguments the simple protocol is used: it costs one exchange
  // less per statement and also runs a text of several statements.
  bool Send(std::string_view sql, const Args& args) {
    // libpq needs a null-terminated string, which a string_view does not promise.
    std::string text(sql);
    if (args.empty()) return PQsendQuery(conn_, text.c_str()) != 0;
    Params p = MakeParams(args);
    // The final 0 asks for all columns in text format, the form CellValue parses.
    return PQsendQueryParams(conn_, text.c_str(), static_cast<int>(args.size()), p.types.data(), p.values.data(),
                             p.lengths.data(), p.formats.data(), 0) != 0;
  }

  // Returns the count of the last successful result: an INSERT of 3 rows followed by CREATE TABLE
  // gives -1, because the second reports no count. Of several errors the first is kept.
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto watch = Watch(ctx);
    if (!Send(sql, args)) return base::Fail(Failure(ctx, *watch, OneLine(PQerrorMessage(conn_))));
    std::int64_t affected = -1;
    std::optional<std::string> error;
    // Read until null even after an error: libpq accepts no new command on the connection before
    // that.
    while (ResultPtr res{PQgetResult(conn_)}) {
      auto status = PQresultStatus(res.get());
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        std::string_view tuples = PQcmdTuples(res.get());
        affected = -1;
        if (!tuples.empty()) std::from_chars(tuples.data(), tuples.data() + tuples.size(), affected);
      } else if (!error) {
        error = ResultError(res.get(), conn_);
      }
    }
    if (!error && PQstatus(conn_) == CONNECTION_BAD) error = OneLine(PQerrorMessage(conn_));
    if (error) return base::Fail(Failure(ctx, *watch, *error));
    return affected;
  }

  Result<std::unique_ptr<Cursor>> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto watch = Watch(ctx);
    if (!Send(sql, args)) return base::Fail(Failure(ctx, *watch, OneLine(PQerrorMessage(conn_))));
    // Only takes effect between the send and the first PQgetResult.
    PQsetSingleRowMode(conn_);
    // Fetching the first result here lets a statement that fails at once fail in Query, not in the
    // first Next.
    ResultPtr first{PQgetResult(conn_)};
    auto status = first ? PQresultStatus(first.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string message = ResultError(first.get(), conn_);
      // The message has been copied out, so the result can go before the rest is drained and the
      // connection is ready for the next statement.
      first.reset();
      Drain(1);
      return base::Fail(Failure(ctx, *watch, message));
    }
    return std::unique_ptr<Cursor>(new PgCursor(this, ctx, std::move(watch), std::move(first)));
  }

  // Reads what is left of a result; a long rest is cut short on the server.
  void Drain(int rows_before_cancel) {
    int n = 0;
    while (ResultPtr res{PQgetResult(conn_)}) {
      // Equality makes the cancel go out at most once. The loop still runs to null afterwards,
      // discarding the error result the cancel may produce.
      if (++n == rows_before_cancel) CancelOnServer();
    }
  }

  PGconn* conn() { return conn_; }
  base::Error Failure(const Context& ctx, const CancelWatch& w, const PGresult* res) {
    return Failure(ctx, w, ResultError(res, conn_));
  }

 private:
  PGconn* conn_;
  PGcancel* cancel_;
};

// The first call hands out the result Query already fetched; later calls fetch the next one. A row
// arrives as PGRES_SINGLE_TUPLE, and the end of the rows as an empty PGRES_TUPLES_OK. Further
// statements' results are not returned but left to the destructor.
Result<bool> PgCursor::Next() {
  if (done_) return false;
  if (started_ || current_ == nullptr) current_.reset(PQgetResult(session_->conn()));
  started_ = true;
  if (current_ == nullptr) {
    done_ = true;
    return false;
  }
  auto status = PQresultStatus(current_.get());
  if (status == PGRES_SINGLE_TUPLE) return true;
  done_ = true;
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return false;
  auto err = session_->Failure(ctx_, *watch_, current_.get());
  return base::Fail(err);
}

// The session's connection must be idle again afterwards. A short rest is simply read; at the
// 1000th further result the server is told to stop. The watch goes last, so that the context can
// still interrupt the draining.
PgCursor::~PgCursor() {
  current_.reset();
  session_->Drain(1000);
  watch_.reset();
}

// Waits for the socket while a non-blocking connect proceeds, bounded by ctx.
Status WaitSocket(const Context& ctx, int fd, short events) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    pollfd p{fd, events, 0};
    // The wait is cut into 50 ms slices so that a cancelled or expired context is noticed soon. A
    // timeout or EINTR just starts another round.
    int rc = poll(&p, 1, 50);
    if (rc > 0) return base::Ok();
    if (rc < 0 && errno != EINTR) return base::Fail(base::SysError("poll", "", errno));
  }
}

class PgClient : public Client {
 public:
  explicit PgClient(std::string dsn) : dsn_(std::move(dsn)) {}

  Result<std::unique_ptr<Session>> Connect(const Context& ctx) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Ours first: the data source name's own settings override them.
    const char* keys[] = {"client_encoding", "options", "dbname", nullptr};
    // ISO date style gives the date and time columns a fixed layout for ParseDatabaseTime.
    const char* values[] = {"UTF8", "-c DateStyle=ISO", dsn_.c_str(), nullptr};
    // The 1 makes libpq expand `dbname`, so a whole URL or key=value string may stand there.
    PGconn* conn = PQconnectStartParams(keys, values, 1);
    if (conn == nullptr) return base::Fail("postgres: out of memory");
    // Even a failed connection object has to be released with PQfinish; once PgSession is built,
    // its destructor does that.
    auto fail = [&](base::Error e) -> Result<std::unique_ptr<Session>> {
      PQfinish(conn);
      return base::Fail(std::move(e));
    };
    if (PQstatus(conn) == CONNECTION_BAD) return fail(base::Error(OneLine(PQerrorMessage(conn))));
    for (;;) {
      auto state = PQconnectPoll(conn);
      if (state == PGRES_POLLING_OK) break;
      if (state == PGRES_POLLING_FAILED) return fail(base::Error(OneLine(PQerrorMessage(conn))));
      // The socket is asked for anew each round, because libpq may switch to another one while
      // connecting, for example for the next host address.
      auto st = WaitSocket(ctx, PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT);
      if (!st) return fail(st.error());
    }
    return std::unique_ptr<Session>(new PgSession(conn));
  }

 private:
  std::string dsn_;
};

}  // namespace

Result<std::unique_ptr<Client>> OpenPostgresClient(const std::string& dsn) {
  return std::unique_ptr<Client>(new PgClient(dsn));
}

}  // namespace orvalis::sqlrunner
