#include "ovrestapi/dsn.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "pkg/sqlutil/sqlutil.h"
#include "pkg/sqlutil/url.h"

namespace orvalis::ovrestapi {

namespace {

constexpr std::string_view kMasked = "***";

bool EqualFold(std::string_view a, std::string_view b) { return base::ToLower(a) == base::ToLower(b); }

// An address in URL form: it reads as a URL and its scheme is followed by "//".
std::optional<sqlutil::URL> urlForm(std::string_view dsn) {
  auto url = sqlutil::ParseURL(dsn);
  if (!url || !url->has_authority) return std::nullopt;
  return url;
}

bool isServerEngine(std::string_view engine) {
  return engine == "postgres" || engine == "mysql" || engine == "oracle" || engine == "sqlserver" ||
         engine == "snowflake";
}

// Whether a parameter or key-value key names a secret.
bool namesSecret(std::string_view key) {
  std::string lower = base::ToLower(key);
  for (std::string_view word : {"password", "pwd", "passcode", "token", "passphrase", "secret"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A password the caller actually gave: not absent, not empty, not the mask.
bool given(std::string_view password) { return !password.empty() && password != kMasked; }

std::string firstValue(const sqlutil::QueryValues& q, std::string_view key) {
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

// The first value of the parameter named `key` ignoring case.
std::string firstValueIgnoringCase(const sqlutil::QueryValues& q, std::string_view key) {
  for (const auto& [k, values] : q) {
    if (EqualFold(k, key) && !values.empty()) return values.front();
  }
  return "";
}

// Scheme, host (ignoring case) and port: where a password would be sent.
bool sameTarget(const sqlutil::URL& a, const sqlutil::URL& b) {
  return EqualFold(a.scheme, b.scheme) && EqualFold(a.hostname, b.hostname) && a.port == b.port;
}

// The spans of `dsn` that hold secrets, for addresses not in URL form.
using Span = std::pair<std::size_t, std::size_t>;

// Where a value starting at `i` ends: quoted values ('...' with backslash
// escapes, "..." and {...} with doubled closers) are read whole, bare ones
// end at a blank, ";" or "&".
std::size_t valueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  char open = s[i];
  if (open == '\'' || open == '"' || open == '{') {
    char close = open == '{' ? '}' : open;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (open == '\'' && s[j] == '\\') {
        ++j;
      } else if (s[j] == close) {
        if (open != '\'' && j + 1 < s.size() && s[j + 1] == close) {
          ++j;
          continue;
        }
        return j + 1;
      }
    }
    return s.size();
  }
  std::size_t end = s.find_first_of(" \t;&", i);
  return end == std::string_view::npos ? s.size() : end;
}

bool keyByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

// Values of secret keys in key=value lists.
void keyValueSecrets(std::string_view s, std::size_t from, std::vector<Span>& out) {
  std::size_t i = from;
  while ((i = s.find('=', i)) != std::string_view::npos) {
    std::size_t k = i;
    while (k > from && (s[k - 1] == ' ' || s[k - 1] == '\t')) --k;
    std::size_t key_end = k;
    while (k > from && keyByte(s[k - 1])) --k;
    std::string_view key = s.substr(k, key_end - k);
    std::size_t v = i + 1;
    while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
    std::size_t end = valueEnd(s, v);
    if (namesSecret(key) && end > v) out.emplace_back(v, end);
    i = std::max(end, i + 1);
  }
}

// user:pass@host..., user:pass@tcp(...), user/pass@host: the password in
// front of the address. The "@" is the last one followed by an address
// marker, else the last one; a prefix with "=" or a blank is no user
// information but a key-value list.
std::size_t userInfoSecret(std::string_view s, std::vector<Span>& out) {
  std::size_t at = std::string_view::npos;
  for (std::size_t p = s.find('@'); p != std::string_view::npos; p = s.find('@', p + 1)) {
    std::string_view after = s.substr(p + 1);
    if (after.starts_with("tcp(") || after.starts_with("unix(") || after.starts_with("/")) at = p;
  }
  if (at == std::string_view::npos) at = s.rfind('@');
  if (at == std::string_view::npos) return 0;
  std::size_t start = 0;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos && scheme < at) start = scheme + 3;
  std::string_view info = s.substr(start, at - start);
  if (info.find_first_of("= \t;") != std::string_view::npos) return 0;
  std::size_t sep = info.find(':');
  if (sep == std::string_view::npos) sep = info.find('/');
  if (sep == std::string_view::npos) return at + 1;
  if (start + sep + 1 < at) out.emplace_back(start + sep + 1, at);
  return at + 1;
}

std::string maskNative(std::string_view dsn) {
  std::vector<Span> spans;
  std::size_t rest = userInfoSecret(dsn, spans);
  keyValueSecrets(dsn, rest, spans);
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t pos = 0;
  for (auto [b, e] : spans) {
    if (b < pos) continue;
    out.append(dsn.substr(pos, b - pos));
    out += kMasked;
    pos = e;
  }
  out.append(dsn.substr(pos));
  return out;
}

}  // namespace

std::string maskDSN(std::string_view dsn) {
  if (dsn.empty()) return "";
  auto url = urlForm(dsn);
  if (!url) return maskNative(dsn);
  if (url->has_password && !url->password.empty()) url->password = kMasked;
  auto query = sqlutil::ParseQuery(url->raw_query);
  bool secret_query = false;
  for (auto& [key, values] : query) {
    if (!namesSecret(key)) continue;
    values = {std::string(kMasked)};
    secret_query = true;
  }
  if (secret_query) {
    url->raw_query = sqlutil::EncodeQuery(query);
  } else if (url->raw_query.find('=') != std::string::npos) {
    // A query that did not read (a bad escape) is masked as text.
    url->raw_query = maskNative(url->raw_query);
  }
  return sqlutil::URLString(*url);
}

base::Json parseDSNBasic(std::string_view driver, std::string_view dsn) {
  base::Json out = base::Json::object();
  std::string engine = sqlutil::NormalizeDriver(base::TrimSpace(driver));
  if (engine == "sqlite") {
    std::string_view path = dsn;
    if (path.starts_with("file:")) path.remove_prefix(5);
    out["filePath"] = std::string(path);
    out["host"] = std::string(path);
    return out;
  }
  if (!isServerEngine(engine)) return out;
  auto url = urlForm(dsn);
  if (!url) return out;
  auto query = sqlutil::ParseQuery(url->raw_query);
  if (!url->hostname.empty()) out["host"] = url->hostname;
  if (!url->port.empty()) out["port"] = url->port;
  std::string_view path = url->path;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string database(path);
  if (database.empty()) database = firstValue(query, "database");
  if (database.empty()) database = firstValue(query, "Database");
  if (!database.empty()) out["database"] = database;
  if (url->has_user) out["username"] = url->user;
  if ((url->has_password && !url->password.empty()) || !firstValue(query, "password").empty() ||
      !firstValue(query, "Password").empty()) {
    out["hasPassword"] = true;
  }
  return out;
}

dsnMerge mergeDSNFor(std::string_view driver, std::string_view new_dsn, std::string_view stored, bool same_agent) {
  dsnMerge result{std::string(new_dsn), false};
  std::string engine = sqlutil::NormalizeDriver(base::TrimSpace(driver));
  if (!isServerEngine(engine)) return result;
  auto url = urlForm(new_dsn);
  if (!url) return result;
  auto old = urlForm(stored);
  const bool may_carry = old && same_agent && sameTarget(*url, *old);
  bool changed = false;

  // User information without a password of its own.
  if (url->has_user && !given(url->password)) {
    if (old && old->has_password && !old->password.empty()) {
      if (may_carry) {
        url->has_password = true;
        url->password = old->password;
        return {sqlutil::URLString(*url), false};
      }
      result.refused_stored = true;
    }
    if (url->password == kMasked) {
      url->has_password = false;
      url->password.clear();
      changed = true;
    }
  }

  // Secret parameters sent back masked, and SQL Server's Password parameter
  // when it was left out.
  auto query = sqlutil::ParseQuery(url->raw_query);
  auto old_query = old ? sqlutil::ParseQuery(old->raw_query) : sqlutil::QueryValues{};
  bool query_changed = false;
  auto take_stored = [&](const std::string& key) {
    std::string kept = firstValueIgnoringCase(old_query, key);
    if (kept.empty()) return false;
    if (!may_carry) {
      result.refused_stored = true;
      return false;
    }
    query[key] = {kept};
    query_changed = true;
    return true;
  };
  for (auto it = query.begin(); it != query.end();) {
    const bool masked = namesSecret(it->first) &&
                        std::all_of(it->second.begin(), it->second.end(), [](auto& v) { return v == kMasked; });
    if (masked && !take_stored(it->first)) {
      it = query.erase(it);
      query_changed = true;
    } else {
      ++it;
    }
  }
  if (engine == "sqlserver" && !given(firstValueIgnoringCase(query, "password"))) take_stored("Password");
  if (query_changed) {
    url->raw_query = sqlutil::EncodeQuery(query);
    changed = true;
  }
  if (changed) result.dsn = sqlutil::URLString(*url);
  return result;
}

std::string mergeDSN(std::string_view driver, std::string_view new_dsn, std::string_view stored) {
  return mergeDSNFor(driver, new_dsn, stored, true).dsn;
}

}  // namespace orvalis::ovrestapi
