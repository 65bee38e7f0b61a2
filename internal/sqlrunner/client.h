#pragma once
// The one small interface over every native database client (libpq,
// MariaDB Connector/C, SQLite, unixODBC), so the runners never see a client
// type. A Client holds what it needs to connect and connects nothing until
// Connect; a Session is one open database connection; a Cursor walks the
// rows of one query.
//
// A Client may be shared between threads. A Session, and the Cursor it hands
// out, is used by one thread at a time; at most one Cursor per Session is
// open, and it must be destroyed before the Session's next statement. When
// the context of a call ends, the running statement is cancelled on the
// server and the call returns the context's error.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "pkg/sqlutil/value.h"

namespace orvalis::sqlrunner {

using base::Result;
using base::Status;
using sqlutil::Value;

using Args = std::vector<Value>;

class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual Result<std::vector<std::string>> Columns() = 0;
  // Moves to the next row: false at the end, an error when iterating fails.
  virtual Result<bool> Next() = 0;
  // The values of the current row, in column order.
  virtual Result<std::vector<Value>> Values() = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // Rows affected, or -1 when the database cannot say.
  virtual Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql, const Args& args) = 0;
  virtual Result<std::unique_ptr<Cursor>> Query(const base::Context& ctx, std::string_view sql,
                                                const Args& args) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<std::unique_ptr<Session>> Connect(const base::Context& ctx) = 0;
};

// The client of a normalised driver name for a data source name (already
// through NormalizeDSN). Fails for a driver that no client serves, and for
// SQLite files that are missing or are the server's own store.
Result<std::unique_ptr<Client>> OpenClient(std::string_view driver, const std::string& dsn);

// The server's own store file; sqlite data sources that resolve to it are
// refused. Set once at start-up, before any runner is used.
void SetStorePath(std::string path);
std::string StorePath();

}  // namespace orvalis::sqlrunner
