#pragma once
// The MySQL client's own data source name form,
//   [user[:password]@][tcp(host[:port]) | unix(/socket/path)]/database[?param=value&...]
// read into connection settings for MariaDB Connector/C. Pure functions.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvalis::sqlrunner {

struct MySQLConfig {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  unsigned int port = 3306;
  std::string unix_socket;
  std::string database;
  std::optional<std::chrono::milliseconds> connect_timeout, read_timeout, write_timeout;
  std::string charset;
  std::string tls;  // "", "true", "false", "skip-verify", "preferred"
  bool multi_statements = false;
  bool client_found_rows = false;
  // Anything else: session variables set after connecting (name -> value as written).
  std::map<std::string, std::string> session_vars;
};

base::Result<MySQLConfig> ParseMySQLDSN(std::string_view dsn);

}  // namespace orvalis::sqlrunner
