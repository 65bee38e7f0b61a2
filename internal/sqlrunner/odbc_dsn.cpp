#include "internal/sqlrunner/odbc_dsn.h"

#include <cctype>
#include <map>
#include <vector>

#include "internal/base/text.h"
#include "pkg/sqlutil/url.h"

namespace orvalis::sqlrunner {

namespace {

struct KeyValue {
  std::string key;  // lower case, trimmed
  std::string value;
};

// "k=v;k={v;w};..." into pairs; braces quote a value ("}}" is one "}").
std::vector<KeyValue> SplitPairs(std::string_view s) {
  std::vector<KeyValue> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    KeyValue kv{base::ToLower(base::TrimSpace(s.substr(i, eq - i))), ""};
    i = eq + 1;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && s[i] == '{') {
      for (++i; i < s.size(); ++i) {
        if (s[i] == '}' && i + 1 < s.size() && s[i + 1] == '}') {
          kv.value += '}';
          ++i;
        } else if (s[i] == '}') {
          ++i;
          break;
        } else {
          kv.value += s[i];
        }
      }
      auto semi = s.find(';', i);
      i = semi == std::string_view::npos ? s.size() : semi + 1;
    } else {
      auto semi = s.find(';', i);
      kv.value = std::string(base::TrimSpace(s.substr(i, semi == std::string_view::npos ? s.npos : semi - i)));
      i = semi == std::string_view::npos ? s.size() : semi + 1;
    }
    if (!kv.key.empty()) out.push_back(std::move(kv));
  }
  return out;
}

// The last value of each query parameter.
std::map<std::string, std::string> QueryParams(std::string_view query) {
  std::map<std::string, std::string> out;
  for (const auto& [key, values] : sqlutil::ParseQuery(query)) out[key] = values.back();
  return out;
}

std::string Lookup(const std::map<std::string, std::string>& m, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    for (const auto& [key, value] : m) {
      if (base::ToLower(key) == k) return value;
    }
  }
  return "";
}

std::string Encryption(std::string_view encrypt) {
  std::string e = base::ToLower(encrypt);
  if (e == "disable") return "off";
  if (e == "true" || e == "yes" || e == "strict" || e == "mandatory") return "require";
  return "request";
}

std::string SqlServerString(std::string_view driver, std::string_view server, std::string_view port,
                            std::string_view user, std::string_view password, std::string_view database,
                            std::string_view encrypt, std::string_view app) {
  std::string s = OdbcAttr("Driver", driver) + ";" + OdbcAttr("Server", server) + ";";
  if (!port.empty()) s += OdbcAttr("Port", port) + ";";
  if (!database.empty()) s += OdbcAttr("Database", database) + ";";
  if (!user.empty()) s += OdbcAttr("UID", user) + ";";
  if (!password.empty()) s += OdbcAttr("PWD", password) + ";";
  if (!app.empty()) s += OdbcAttr("APP", app) + ";";
  s += "TDS_Version=7.4;ClientCharset=UTF-8;Encryption=" + Encryption(encrypt) + ";";
  return s;
}

}  // namespace

bool IsOdbcConnectionString(std::string_view dsn) {
  for (const auto& kv : SplitPairs(dsn)) {
    if (kv.key == "driver" || kv.key == "dsn") return true;
  }
  return false;
}

std::string OdbcDriverName(std::string_view conn_str) {
  for (const auto& kv : SplitPairs(conn_str)) {
    if (kv.key == "driver") return kv.value;
  }
  return "";
}

std::string OdbcAttr(std::string_view key, std::string_view value) {
  bool plain = !value.empty() && value.front() != ' ' && value.back() != ' ';
  for (char c : value) {
    if (c == ';' || c == '{' || c == '}' || c == '=' || c == '[' || c == ']' || c == ',') plain = false;
  }
  if (plain) return std::string(key) + "=" + std::string(value);
  std::string quoted = std::string(key) + "={";
  for (char c : value) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  return quoted + "}";
}

base::Result<std::string> SqlServerConnectionString(std::string_view dsn, std::string_view driver) {
  if (IsOdbcConnectionString(dsn)) return std::string(dsn);
  if (dsn.starts_with("sqlserver://")) {
    auto url = sqlutil::ParseURL(dsn);
    if (!url) return base::Fail("sqlserver data source name: invalid URL");
    auto params = QueryParams(url->raw_query);
    std::string server = url->hostname;
    std::string_view instance = url->path;
    if (instance.starts_with('/')) instance.remove_prefix(1);
    if (!instance.empty()) server += "\\" + std::string(instance);
    std::string user = Lookup(params, {"user id"});
    if (user.empty()) user = url->user;
    std::string password = Lookup(params, {"password"});
    if (password.empty()) password = url->password;
    std::string port = url->port;
    if (port.empty()) port = Lookup(params, {"port"});
    if (port.empty() && instance.empty()) port = "1433";
    return SqlServerString(driver, server, port, user, password, Lookup(params, {"database", "initial catalog"}),
                           Lookup(params, {"encrypt"}), Lookup(params, {"app name"}));
  }
  if (dsn.find('=') != std::string_view::npos) {
    std::map<std::string, std::string> kv;
    for (auto& p : SplitPairs(dsn)) kv[p.key] = p.value;
    std::string server = Lookup(kv, {"server", "data source", "address", "addr", "network address"});
    if (server.empty()) return base::Fail("sqlserver data source name: missing server");
    std::string port = Lookup(kv, {"port"});
    if (auto comma = server.find(','); comma != std::string::npos) {
      port = std::string(base::TrimSpace(server.substr(comma + 1)));
      server = server.substr(0, comma);
    }
    if (port.empty() && server.find('\\') == std::string::npos) port = "1433";
    return SqlServerString(driver, server, port, Lookup(kv, {"user id", "uid", "user"}),
                           Lookup(kv, {"password", "pwd"}), Lookup(kv, {"database", "initial catalog"}),
                           Lookup(kv, {"encrypt"}), Lookup(kv, {"app name"}));
  }
  return base::Fail(
      "sqlserver data source name: want sqlserver://user:password@host:port?database=name, "
      "server=...;user id=...;password=...;database=..., or an ODBC connection string");
}

base::Result<std::string> OracleConnectionString(std::string_view dsn, std::string_view driver) {
  if (IsOdbcConnectionString(dsn)) return std::string(dsn);
  if (dsn.starts_with("oracle://")) {
    auto url = sqlutil::ParseURL(dsn);
    if (!url || url->hostname.empty()) return base::Fail("oracle data source name: invalid URL");
    std::string service = url->path;
    std::string dbq = "//" + url->host + service;
    std::string s = OdbcAttr("Driver", driver) + ";" + OdbcAttr("DBQ", dbq) + ";";
    if (!url->user.empty()) s += OdbcAttr("UID", url->user) + ";";
    if (url->has_password) s += OdbcAttr("PWD", url->password) + ";";
    return s;
  }
  return base::Fail(
      "oracle data source name: want oracle://user:password@host:port/service or an ODBC connection string");
}

base::Result<std::string> SnowflakeConnectionString(std::string_view dsn, std::string_view driver) {
  if (IsOdbcConnectionString(dsn)) return std::string(dsn);
  // user[:password]@account-host[:port]/database/schema?params
  std::string_view rest = dsn;
  std::string user, password;
  std::string_view main = dsn.substr(0, dsn.find('?'));
  if (auto at = main.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = dsn.substr(0, at);
    auto colon = userinfo.find(':');
    user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) password = std::string(userinfo.substr(colon + 1));
    rest = dsn.substr(at + 1);
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  std::string port;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = std::string(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  if (host.empty()) return base::Fail("snowflake data source name: missing account");
  std::string server(host);
  if (!server.ends_with(".snowflakecomputing.com")) server += ".snowflakecomputing.com";
  std::string account(host.substr(0, host.find('.')));
  std::string database(path.substr(0, path.find('/')));
  std::string schema = path.find('/') == std::string_view::npos ? "" : std::string(path.substr(path.find('/') + 1));

  std::string s = OdbcAttr("Driver", driver) + ";" + OdbcAttr("Server", server) + ";" + OdbcAttr("Account", account) + ";";
  if (!port.empty()) s += OdbcAttr("Port", port) + ";";
  if (!user.empty()) s += OdbcAttr("UID", user) + ";";
  if (!password.empty()) s += OdbcAttr("PWD", password) + ";";
  if (!database.empty()) s += OdbcAttr("Database", database) + ";";
  if (!schema.empty()) s += OdbcAttr("Schema", schema) + ";";
  for (const auto& [k, v] : QueryParams(query)) {
    bool valid = true;
    for (char c : k) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!valid) return base::Fail("snowflake data source name: invalid parameter name " + k);
    s += OdbcAttr(k, v) + ";";
  }
  return s;
}

}  // namespace orvalis::sqlrunner
