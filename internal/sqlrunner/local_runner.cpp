#include <memory>

#include "internal/base/text.h"
#include "internal/sqlrunner/client.h"
#include "internal/sqlrunner/redact.h"
#include "internal/sqlrunner/runner.h"
#include "pkg/sqlutil/sqlutil.h"

namespace orvalis::sqlrunner {

namespace {

using base::Context;

bool Supported(std::string_view driver) {
  return driver == "postgres" || driver == "mysql" || driver == "sqlite" || driver == "sqlserver" ||
         driver == "oracle" || driver == "snowflake";
}

// A client for the connection, with the secrets of its address so no error
// carries them.
struct Opened {
  std::unique_ptr<Client> client;
  std::vector<std::string> secrets;
};

base::Result<Opened> open(std::string_view driver, std::string_view dsn) {
  if (auto st = RequireDSN(dsn); !st) return base::Fail(st.error());
  std::string normalized = sqlutil::NormalizeDriver(driver);
  std::string address = sqlutil::NormalizeDSN(normalized, dsn);
  if (!Supported(normalized)) return base::Fail("unsupported driver: " + std::string(driver));
  auto secrets = SecretsInDSN(dsn);
  for (auto& s : SecretsInDSN(address)) secrets.push_back(std::move(s));
  auto client = OpenClient(normalized, address);
  if (!client) return base::Fail(Redact(client.error(), secrets));
  return Opened{std::move(*client), std::move(secrets)};
}

QueryResult queryOn(Session& session, const Context& ctx, std::string_view sql, const Args& args,
                    std::int64_t row_cap) {
  QueryResult out;
  auto cursor = session.Query(ctx, sql, args);
  if (!cursor) {
    out.error = cursor.error();
    return out;
  }
  auto columns = (*cursor)->Columns();
  if (!columns) {
    out.error = columns.error();
    return out;
  }
  while (out.rows_count < row_cap) {
    auto more = (*cursor)->Next();
    if (!more) {
      out.error = more.error();
      return out;
    }
    if (!*more) break;
    ++out.rows_count;
    auto values = (*cursor)->Values();
    if (!values) {
      out.error = values.error();
      return out;
    }
    Row row;
    for (std::size_t i = 0; i < values->size() && i < columns->size(); ++i) {
      row.insert_or_assign((*columns)[i], std::move((*values)[i]));
    }
    out.rows_sample.push_back(std::move(row));
  }
  return out;
}

class localSessionRunner : public SessionRunner {
 public:
  localSessionRunner(Session& conn, std::string driver, const std::vector<std::string>& secrets)
      : conn_(conn), driver_(std::move(driver)), secrets_(secrets) {}

  base::Result<std::int64_t> Exec(const Context& ctx, std::string_view sql_text, const Args& args) override {
    auto n = conn_.Exec(ctx, sql_text, args);
    if (!n) return base::Fail(Redact(n.error(), secrets_));
    return n;
  }

  QueryResult Query(const Context& ctx, std::string_view sql_text, const Args& args, std::int64_t row_cap) override {
    QueryResult r = queryOn(conn_, ctx, sql_text, args, row_cap);
    if (r.error) r.error = Redact(*r.error, secrets_);
    return r;
  }

 private:
  Session& conn_;
  std::string driver_;
  const std::vector<std::string>& secrets_;
};

}  // namespace

base::Result<std::int64_t> LocalRunner::Exec(const Context& ctx, std::string_view driver, std::string_view dsn,
                                             std::string_view sql_text, const Args& args) const {
  auto opened = open(driver, dsn);
  if (!opened) return base::Fail(opened.error());
  auto session = opened->client->Connect(ctx);
  if (!session) return base::Fail(Redact(session.error(), opened->secrets));
  auto n = (*session)->Exec(ctx, sql_text, args);
  if (!n) return base::Fail(Redact(n.error(), opened->secrets));
  return n;
}

QueryResult LocalRunner::Query(const Context& ctx, std::string_view driver, std::string_view dsn,
                               std::string_view sql_text, const Args& args, std::int64_t row_cap) const {
  QueryResult out;
  auto opened = open(driver, dsn);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  auto session = opened->client->Connect(ctx);
  if (!session) {
    out.error = Redact(session.error(), opened->secrets);
    return out;
  }
  out = queryOn(**session, ctx, sql_text, args, row_cap);
  if (out.error) out.error = Redact(*out.error, opened->secrets);
  return out;
}

base::Status LocalRunner::RunInSession(const Context& ctx, std::string_view driver, std::string_view dsn,
                                       const SessionFunc& fn) const {
  auto opened = open(driver, dsn);
  if (!opened) return base::Fail(opened.error());
  auto session = opened->client->Connect(ctx);
  if (!session) return base::Fail(Redact(session.error(), opened->secrets));
  localSessionRunner runner(**session, sqlutil::NormalizeDriver(driver), opened->secrets);
  return fn(runner);
}

base::Status RequireDSN(std::string_view dsn) {
  if (base::TrimSpace(dsn).empty()) return base::Fail("empty DSN");
  return base::Ok();
}

base::Context::Clock::time_point deadlineOr(const Context& ctx, base::Context::Clock::duration fallback) {
  if (auto d = ctx.Deadline()) return *d;
  return base::Context::Clock::now() + fallback;
}

}  // namespace orvalis::sqlrunner
