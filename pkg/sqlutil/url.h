#pragma once
// A small RFC 3986 URL reader for data source names written as URLs
// (mysql://, snowflake://, sqlserver://, oracle://). It knows what those
// forms need: scheme, user information, host and port, path, query.
// Pure functions; callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace orvalis::sqlutil {

struct URL {
  std::string scheme;
  bool has_user = false;      // an "@" in the authority
  std::string user;           // percent-decoded
  bool has_password = false;  // a ":" in the user information, even with nothing after it
  std::string password;       // percent-decoded
  std::string host;           // host with ":port" as written ("[::1]:5432" for IPv6)
  std::string hostname;       // host without port and brackets
  std::string port;           // digits, or empty
  std::string path;           // percent-decoded, with its leading "/"
  std::string raw_query;      // after "?", exactly as written, without the fragment
};

// Nullopt when the text does not parse: no scheme, a port that is not a
// number, a bad percent escape, a control character.
std::optional<URL> ParseURL(std::string_view text);

// Percent-decoding of one URL part; nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace orvalis::sqlutil
