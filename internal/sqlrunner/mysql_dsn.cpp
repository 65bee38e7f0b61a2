/*
 * Turns a data source name of the form user:password@tcp(host:port)/database?name=value into a
 * MySQLConfig. The text is first cut at the "@" before the address, then at the "/" before the
 * database and at the "?" before the parameters; the address and the parameters go to helpers that
 * write into the same configuration. Parts left out keep the configuration's defaults. Percent
 * escapes are decoded in the database name and the parameters, but not in the user information.
 * The first error ends the parse, and no partly filled configuration is returned.
 */
#include "internal/sqlrunner/mysql_dsn.h"

#include <cctype>
#include <charconv>

#include "internal/base/duration.h"
#include "pkg/sqlutil/url.h"

namespace orvalis::sqlrunner {

namespace {

base::Result<std::chrono::milliseconds> ParseTimeout(std::string_view name, std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d) return base::Fail("mysql data source name: invalid " + std::string(name) + ": " + d.error().message());
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

// Names that pass are later written unquoted into a SET statement, so letters, digits and "_" are
// all that is allowed; a name with a dot or a space is refused.
bool ValidVarName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can have.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

base::Status ParseAddress(std::string_view addr, MySQLConfig& cfg) {
  if (addr.empty()) return base::Ok();
  auto open = addr.find('(');
  if (open == std::string_view::npos || addr.back() != ')') {
    return base::Fail("mysql data source name: invalid address (want tcp(host:port) or unix(path))");
  }
  std::string_view net = addr.substr(0, open);
  // Drops the network, "(" and the final ")". For "tcp(db:3306)" the size is 12 and `open` is 3,
  // so 12 - 3 - 2 = 7 characters remain: "db:3306".
  std::string_view inner = addr.substr(open + 1, addr.size() - open - 2);
  if (net == "unix") {
    cfg.unix_socket = std::string(inner);
    // The client library uses a socket file for the local host, hence this fixed name.
    cfg.host = "localhost";
    return base::Ok();
  }
  if (net != "tcp") return base::Fail("mysql data source name: unsupported network " + std::string(net));
  std::string_view host = inner, port;
  // IPv6 addresses need the brackets because they contain colons themselves: "[::1]:3307" gives
  // host "::1" and port "3307".
  if (inner.starts_with('[')) {
    auto close = inner.find(']');
    if (close == std::string_view::npos) return base::Fail("mysql data source name: invalid address");
    host = inner.substr(1, close - 1);
    if (close + 1 < inner.size()) {
      if (inner[close + 1] != ':') return base::Fail("mysql data source name: invalid address");
      port = inner.substr(close + 2);
    }
  } else if (auto colon = inner.rfind(':'); colon != std::string_view::npos) {
    host = inner.substr(0, colon);
    port = inner.substr(colon + 1);
  }
  // An empty host or port leaves the default alone, so "tcp(:3307)" changes the port only.
  if (!host.empty()) cfg.host = std::string(host);
  if (!port.empty()) {
    unsigned int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // Comparing `ptr` with the end refuses trailing characters such as "3306x".
    if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535) {
      return base::Fail("mysql data source name: invalid port");
    }
    cfg.port = p;
  }
  return base::Ok();
}

base::Status ParseParams(std::string_view query, MySQLConfig& cfg) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding comes after the split, so an escaped "&" or "=" stays part of its key or value.
    auto key = sqlutil::PercentDecode(pair.substr(0, eq));
    auto value = sqlutil::PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) return base::Fail("mysql data source name: invalid escape in parameters");
    const std::string& k = *key;
    const std::string& v = *value;
    if (k == "timeout") {
      auto t = ParseTimeout(k, v);
      if (!t) return base::Fail(t.error());
      cfg.connect_timeout = *t;
    } else if (k == "readTimeout") {
      auto t = ParseTimeout(k, v);
      if (!t) return base::Fail(t.error());
      cfg.read_timeout = *t;
    } else if (k == "writeTimeout") {
      auto t = ParseTimeout(k, v);
      if (!t) return base::Fail(t.error());
      cfg.write_timeout = *t;
    } else if (k == "charset") {
      // Of a list such as "utf8mb4,utf8", the first entry is taken.
      cfg.charset = v.substr(0, v.find(','));
    } else if (k == "tls") {
      cfg.tls = v;
    } else if (k == "multiStatements") {
      cfg.multi_statements = v == "true" || v == "1";
    } else if (k == "clientFoundRows") {
      cfg.client_found_rows = v == "true" || v == "1";
    } else if (k == "parseTime" || k == "loc" || k == "allowNativePasswords" || k == "interpolateParams") {
      // Settings of other clients of this form; date and time values are
      // always delivered as time stamps here.
    } else {
      if (!ValidVarName(k)) return base::Fail("mysql data source name: invalid parameter name " + k);
      // A name not known above becomes a session variable, set on each new connection. If it is
      // repeated, the last value wins.
      cfg.session_vars[k] = v;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn) {
  MySQLConfig cfg;
  // The user information ends at the "@" before the address, so passwords
  // may hold "@", ":" and "/".
  std::size_t at = std::string_view::npos;
  // The last match wins: in "app:p@ss@tcp(db:3306)/shop" the first "@" is followed by "ss", so the
  // second one is chosen and the password is "p@ss".
  for (std::size_t p = dsn.find('@'); p != std::string_view::npos; p = dsn.find('@', p + 1)) {
    std::string_view after = dsn.substr(p + 1);
    if (after.starts_with("tcp(") || after.starts_with("unix(") || after.starts_with("/")) at = p;
  }
  std::string_view rest = dsn;
  if (at != std::string_view::npos) {
    std::string_view userinfo = dsn.substr(0, at);
    auto colon = userinfo.find(':');
    cfg.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(userinfo.substr(colon + 1));
    rest = dsn.substr(at + 1);
  }
  std::size_t slash;
  if (rest.starts_with("tcp(") || rest.starts_with("unix(")) {
    // Looking for ")" first steps over slashes inside a socket path, as in
    // "unix(/tmp/mysql.sock)/shop".
    auto close = rest.find(')');
    if (close == std::string_view::npos) return base::Fail("mysql data source name: unclosed address");
    slash = close + 1;
  } else {
    slash = rest.find('/');
  }
  // Also covers a "/" that was not found, since npos is larger than any size.
  if (slash >= rest.size() || rest[slash] != '/') {
    return base::Fail("mysql data source name: missing \"/\" before the database name");
  }
  if (auto st = ParseAddress(rest.substr(0, slash), cfg); !st) return base::Fail(st.error());
  std::string_view tail = rest.substr(slash + 1);
  auto q = tail.find('?');
  auto db = sqlutil::PercentDecode(tail.substr(0, q));
  if (!db) return base::Fail("mysql data source name: invalid escape in the database name");
  cfg.database = *db;
  if (q != std::string_view::npos) {
    if (auto st = ParseParams(tail.substr(q + 1), cfg); !st) return base::Fail(st.error());
  }
  return cfg;
}

}  // namespace orvalis::sqlrunner
