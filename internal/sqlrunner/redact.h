#pragma once
// Keeps data source name passwords out of error texts: client libraries may
// echo parts of the address they were given (a connection string they could
// not parse, a URL), and those texts reach run records and the browser.
// Pure functions; callable from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvalis::sqlrunner {

// The secrets a data source name holds in any of the forms the runners
// accept: a URL's password (as written and decoded), "password=" / "pwd="
// values of key-value and connection strings, and the password of the MySQL
// form user:password@...
std::vector<std::string> SecretsInDSN(std::string_view dsn);

// `text` with every occurrence of each secret replaced by "***".
std::string RedactText(std::string text, const std::vector<std::string>& secrets);
base::Error Redact(const base::Error& err, const std::vector<std::string>& secrets);

}  // namespace orvalis::sqlrunner
