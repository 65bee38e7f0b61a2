#include "pkg/sqlutil/sqlutil.h"

#include <fmt/core.h>

#include "internal/base/text.h"
#include "pkg/sqlutil/url.h"

namespace orvalis::sqlutil {

std::string NormalizeDriver(std::string_view driver) {
  std::string d = base::ToLower(driver);
  if (d == "pgx" || d == "postgresql" || d == "cockroachdb" || d == "cockroach") return "postgres";
  if (d == "mssql") return "sqlserver";
  if (d == "tidb" || d == "mariadb") return "mysql";
  return d;
}

namespace {

std::string UserPart(const URL& url) {
  if (!url.has_user) return "";
  std::string out = url.user;
  if (url.has_password) out += ":" + url.password;
  return out + "@";
}

std::string WithQuery(std::string text, const URL& url) {
  if (!url.raw_query.empty()) text += "?" + url.raw_query;
  return text;
}

}  // namespace

std::string NormalizeDSN(std::string_view driver, std::string_view dsn) {
  std::string d = NormalizeDriver(driver);
  if (d == "mysql" && (dsn.starts_with("mysql://") || dsn.starts_with("mariadb://"))) {
    auto url = ParseURL(dsn);
    if (!url) return std::string(dsn);
    std::string host = url->host.empty() ? "localhost:3306" : url->host;
    std::string_view db = url->path;
    if (db.starts_with('/')) db.remove_prefix(1);
    return WithQuery(UserPart(*url) + "tcp(" + host + ")/" + std::string(db), *url);
  }
  if (d == "snowflake" && dsn.starts_with("snowflake://")) {
    auto url = ParseURL(dsn);
    if (!url) return std::string(dsn);
    return WithQuery(UserPart(*url) + url->host + url->path, *url);
  }
  return std::string(dsn);
}

std::string Placeholder(std::string_view driver, int index) {
  std::string d = NormalizeDriver(driver);
  if (d == "postgres") return fmt::format("${}", index);
  if (d == "sqlserver") return fmt::format("@p{}", index);
  if (d == "oracle") return fmt::format(":{}", index);
  return "?";
}

base::Result<BoundStatement> BindParams(std::string_view driver, std::string_view sql_text, const Vars& vars) {
  BoundStatement out;
  int n = 1;
  std::string_view rest = sql_text;
  for (;;) {
    auto dollar = rest.find("${");
    auto braces = rest.find("{{");
    if (dollar == std::string_view::npos && braces == std::string_view::npos) {
      out.sql += rest;
      return out;
    }
    bool is_dollar = dollar < braces;
    std::size_t open = is_dollar ? dollar : braces;
    std::string_view closer = is_dollar ? "}" : "}}";
    std::size_t close = rest.find(closer, open + 2);
    if (close == std::string_view::npos) return base::Fail("unclosed var placeholder");
    std::string_view name = base::TrimSpace(rest.substr(open + 2, close - open - 2));
    auto it = vars.find(name);
    if (it == vars.end()) return base::Fail(fmt::format("missing variable: {}", name));
    out.sql += rest.substr(0, open);
    out.sql += Placeholder(driver, n++);
    out.args.push_back(it->second);
    rest = rest.substr(close + closer.size());
  }
}

}  // namespace orvalis::sqlutil
