/*
 * Takes a URL apart into decoded and raw parts and puts such parts together again. ParseURL cuts
 * the text from the outside in: scheme, fragment, query, authority, then path, and decodes a part
 * only after it has been cut out, so an escaped delimiter cannot split anything. URLString and
 * EncodeQuery go the other way through Escape, with one predicate per part saying which bytes may
 * stand as they are.
 */
#include "pkg/sqlutil/url.h"

#include <cctype>

namespace orvalis::sqlutil {

namespace {

// Returns -1 for a byte that is no hex digit, which PercentDecode turns into a failed decode.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// True for empty text as well, so a host without a port, or with a bare ":" at its end, passes
// SplitHost with an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host[:port]" and checks the port; IPv6 literals in brackets.
bool SplitHost(std::string_view host, URL& url) {
  url.host = std::string(host);
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // The last colon starts the port. A colon still left in the name means an IPv6 literal without
    // brackets or a stray port: "a:1:2" gives the name "a:1" and is refused.
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (name.find(':') != std::string_view::npos) return false;
    }
  }
  if (!AllDigits(port)) return false;
  auto decoded = PercentDecode(name);
  if (!decoded) return false;
  url.hostname = *decoded;
  url.port = std::string(port);
  return true;
}

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-escapes every byte for which `keep` is false.
template <typename Keep>
std::string Escape(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(c)) {
      out += c;
    } else {
      // The unsigned cast keeps the shift from working on a negative char. Byte 0xE9 gives
      // kHex[14] and kHex[9], that is "%E9".
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Sub-delimiters may stand in user information; ":" separates the
// password and "@", "/", "?", "#" end the authority, so those are escaped.
bool UserInfoByte(char c) {
  return Unreserved(c) || std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// "?", "#" and "%" are missing here on purpose of the syntax: left bare in a path they would start
// a query, a fragment or an escape when the text is parsed again.
bool PathByte(char c) { return UserInfoByte(c) || c == ':' || c == '@' || c == '/'; }

// "+" is escaped to "%2B", because ParseQuery reads a bare "+" as a blank.
bool QueryByte(char c) { return Unreserved(c) || c == '*'; }

}  // namespace

QueryValues ParseQuery(std::string_view raw_query) {
  QueryValues out;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // text again and the loop would not end.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string raw_key(pair.substr(0, eq));
    std::string raw_value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Plus signs are replaced before the percent escapes are decoded; in the other order "%2B"
    // would become "+" and then a blank.
    for (auto* s : {&raw_key, &raw_value}) {
      for (auto& c : *s) {
        if (c == '+') c = ' ';
      }
    }
    auto key = PercentDecode(raw_key);
    auto value = PercentDecode(raw_value);
    if (key && value && !key->empty()) out[*key].push_back(*value);
  }
  return out;
}

// A name with several values is written once per value, in list order: b holding 1 and 2, and a
// holding "x y", give "a=x%20y&b=1&b=2".
std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& value : list) {
      if (!out.empty()) out += '&';
      out += Escape(key, QueryByte);
      out += '=';
      out += Escape(value, QueryByte);
    }
  }
  return out;
}

std::string URLString(const URL& url) {
  std::string out = url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    if (url.has_user) {
      out += Escape(url.user, UserInfoByte);
      if (url.has_password) out += ":" + Escape(url.password, UserInfoByte);
      out += "@";
    }
    out += url.host;
  }
  out += Escape(url.path, PathByte);
  if (!url.raw_query.empty()) out += "?" + url.raw_query;
  if (!url.raw_fragment.empty()) out += "#" + url.raw_fragment;
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text. "%4" has size 2, so 0 + 2 >= 2 fails, while "%41" has
    // size 3 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexDigit(text[i + 1]);
    int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL url;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !ValidScheme(text.substr(0, colon))) return std::nullopt;
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off before the query is looked for, since a "?" behind the "#" belongs to
  // the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.raw_fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information, so an unescaped one in a password survives:
    // "u:p@ss@h" has the password "p@ss" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      url.has_user = true;
      std::string_view user = userinfo;
      // The first colon separates name and password, so further colons stay in the password. The
      // split comes before decoding, which lets a user name carry a colon as "%3A".
      if (auto c = userinfo.find(':'); c != std::string_view::npos) {
        user = userinfo.substr(0, c);
        auto password = PercentDecode(userinfo.substr(c + 1));
        if (!password) return std::nullopt;
        url.has_password = true;
        url.password = *password;
      }
      auto decoded = PercentDecode(user);
      if (!decoded) return std::nullopt;
      url.user = *decoded;
    }
    if (!SplitHost(authority, url)) return std::nullopt;
  }
  auto path = PercentDecode(rest);
  if (!path) return std::nullopt;
  url.path = *path;
  return url;
}

}  // namespace orvalis::sqlutil
