/*
 * Collects the passwords found in a data source name and blanks them out of error texts.
 * SecretsInDSN looks in the URL or user:password@ part and then in key=value pairs, gathering
 * candidates through Add; RedactText and Redact apply the resulting list. The list must hold no
 * empty string and should stay sorted longest first, because RedactText works through it in the
 * order given.
 */
#include "internal/sqlrunner/redact.h"

#include <algorithm>

#include "internal/base/text.h"
#include "pkg/sqlutil/url.h"

namespace orvalis::sqlrunner {

namespace {

// Dropping empty strings matters: RedactText would find one at every position and never finish.
void Add(std::vector<std::string>& out, std::string_view s) {
  if (s.empty()) return;
  if (std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
}

// Values of password=/pwd= in "k=v k=v" (libpq) and "k=v;k=v" (ODBC, ADO)
// strings, quoted ('...', {...}) or bare.
void AddKeyValueSecrets(std::string_view dsn, std::vector<std::string>& out) {
  // Positions found in `lower` are used to index `dsn`, so lowering must not change the length.
  std::string lower = base::ToLower(dsn);
  for (std::string_view key : {"password", "pwd"}) {
    std::size_t pos = 0;
    while ((pos = lower.find(key, pos)) != std::string::npos) {
      std::size_t i = pos + key.size();
      // Moves on before any `continue`, so a key without a value cannot be found again and again.
      pos = i;
      while (i < dsn.size() && (dsn[i] == ' ' || dsn[i] == '\t')) ++i;
      if (i >= dsn.size() || dsn[i] != '=') continue;
      ++i;
      while (i < dsn.size() && (dsn[i] == ' ' || dsn[i] == '\t')) ++i;
      if (i >= dsn.size()) continue;
      std::size_t end;
      if (dsn[i] == '{') {
        // ODBC braces: "}}" inside stands for one "}".
        std::string value;
        std::size_t j = i + 1;
        for (; j < dsn.size(); ++j) {
          if (dsn[j] == '}' && j + 1 < dsn.size() && dsn[j + 1] == '}') {
            value += '}';
            ++j;
          } else if (dsn[j] == '}') {
            break;
          } else {
            value += dsn[j];
          }
        }
        // Both spellings are kept, since a message may quote either: {a}}b} adds "a}b" and "a}}b".
        Add(out, value);
        Add(out, dsn.substr(i + 1, j - i - 1));
      } else if (dsn[i] == '\'' || dsn[i] == '"') {
        end = dsn.find(dsn[i], i + 1);
        if (end == std::string_view::npos) end = dsn.size();
        Add(out, dsn.substr(i + 1, end - i - 1));
      } else {
        // "&" ends the value too, for passwords among URL query parameters. With pwd=a%40b;x=1
        // both "a%40b" and "a@b" are added.
        end = dsn.find_first_of(" \t;&", i);
        if (end == std::string_view::npos) end = dsn.size();
        Add(out, dsn.substr(i, end - i));
        if (auto decoded = sqlutil::PercentDecode(dsn.substr(i, end - i))) Add(out, *decoded);
      }
    }
  }
}

}  // namespace

std::vector<std::string> SecretsInDSN(std::string_view dsn) {
  std::vector<std::string> out;
  if (auto scheme_end = dsn.find("://"); scheme_end != std::string_view::npos) {
    std::string_view authority = dsn.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    // The last "@" and the first ":" are the borders, so u:p@q@host yields "p@q".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (auto c = userinfo.find(':'); c != std::string_view::npos) {
        Add(out, userinfo.substr(c + 1));
        if (auto decoded = sqlutil::PercentDecode(userinfo.substr(c + 1))) Add(out, *decoded);
      }
    }
  }
  // user:password@tcp(...)/db and user:password@account/db: the password
  // runs from the first ":" to the "@" before the address (the last "@"
  // followed by an address marker, else the last "@").
  if (dsn.find("://") == std::string_view::npos) {
    // In u:p@x@tcp(h)/db only the second "@" precedes a marker, so the secret is "p@x".
    std::size_t at = std::string_view::npos;
    for (std::size_t p = dsn.find('@'); p != std::string_view::npos; p = dsn.find('@', p + 1)) {
      std::string_view after = dsn.substr(p + 1);
      if (after.starts_with("tcp(") || after.starts_with("unix(") || after.starts_with("/")) at = p;
    }
    if (at == std::string_view::npos) at = dsn.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = dsn.substr(0, at);
      if (auto c = userinfo.find(':'); c != std::string_view::npos) Add(out, userinfo.substr(c + 1));
    }
  }
  AddKeyValueSecrets(dsn, out);
  // Longest first, so a secret that contains another is replaced whole.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

std::string RedactText(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    std::size_t pos = 0;
    while ((pos = text.find(s, pos)) != std::string::npos) {
      text.replace(pos, s.size(), "***");
      // Skips the inserted stars, so a secret made of "*" does not match its own replacement
      // forever.
      pos += 3;
    }
  }
  return text;
}

base::Error Redact(const base::Error& err, const std::vector<std::string>& secrets) {
  std::string text = RedactText(err.message(), secrets);
  // An untouched error is returned as it came; a redacted one is rebuilt from its text alone.
  if (text == err.message()) return err;
  return base::Error(std::move(text));
}

}  // namespace orvalis::sqlrunner
