#pragma once
// A small RFC 3986 URL reader and writer for data source names written as
// URLs (mysql://, snowflake://, sqlserver://, oracle://). It knows what those
// forms need: scheme, user information, host and port, path, query. The
// runners and the connections API read and write addresses only through
// it, so both agree on what an address says. Pure functions; callable from
// any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::sqlutil {

struct URL {
  std::string scheme;
  bool has_authority = false; // "//" after the scheme
  bool has_user = false;      // an "@" in the authority
  std::string user;           // percent-decoded
  bool has_password = false;  // a ":" in the user information, even with nothing after it
  std::string password;       // percent-decoded
  std::string host;           // host with ":port" as written ("[::1]:5432" for IPv6)
  std::string hostname;       // host without port and brackets
  std::string port;           // digits, or empty
  std::string path;           // percent-decoded, with its leading "/"
  std::string raw_query;      // after "?", exactly as written, without the fragment
  std::string raw_fragment;   // after "#", exactly as written
};

// Nullopt when the text does not parse: no scheme, a port that is not a
// number, a bad percent escape, a control character.
std::optional<URL> ParseURL(std::string_view text);

// Percent-decoding of one URL part; nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view text);

// Query parameters: each name with its values in the order written.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// "a=1&b=x+y" read as form values ("+" is a blank); pairs with a bad escape
// or an empty name are skipped.
QueryValues ParseQuery(std::string_view raw_query);

// The values again as query text: names in byte order, every byte but
// letters, digits, "-", ".", "_", "~" and "*" percent-escaped (a blank is
// "%20"), so a masked "***" stays readable.
std::string EncodeQuery(const QueryValues& values);

// The URL as text: user name and password percent-escaped as user
// information needs, the host as written, the path escaped, the query and
// fragment as they stand in raw_query and raw_fragment.
std::string URLString(const URL& url);

}  // namespace orvalis::sqlutil
