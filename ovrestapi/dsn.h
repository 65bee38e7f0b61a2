#pragma once
// What the connections API reads from and writes into a database
// connection's address: the masked copy shown to users, the display fields
// of the connection form, and the carrying of a stored password into an
// address the form sent back without it. Addresses in URL form are read and
// written through sqlutil's URL reader; "URL form" means an address that
// reads as a URL whose scheme is followed by "//". Pure functions, any thread.

#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace orvalis::ovrestapi {

// The address with every secret it carries read as "***": a URL's password
// and its secret query values; in other forms the values of secret keys
// (password, pwd, passcode, token, passphrase, secret, in any case; quoted
// values read whole) and the password of user:pass@..., user/pass@...
std::string maskDSN(std::string_view dsn);

// The display fields of an address: for sqlite "filePath" and "host"; for the
// other engines in URL form "host", "port", "database", "username" and
// "hasPassword" (true, and only for a non-empty password), each only when
// found. An object, possibly empty.
base::Json parseDSNBasic(std::string_view driver, std::string_view dsn);

// The address to store or test when `new_dsn` replaces `stored`.
struct dsnMerge {
  std::string dsn;
  // The new address asked for the stored password (it gave none, or "***")
  // but names another target (scheme, host, port), or `same_agent` was
  // false: it went without it.
  bool refused_stored = false;
};
// A password in `new_dsn` that is absent, empty or exactly "***" counts as
// not given: the stored password takes its place when the new address names
// the stored target through the same agent; otherwise the address goes
// without a password ("***" removed).
dsnMerge mergeDSNFor(std::string_view driver, std::string_view new_dsn, std::string_view stored, bool same_agent);
std::string mergeDSN(std::string_view driver, std::string_view new_dsn, std::string_view stored);

}  // namespace orvalis::ovrestapi
