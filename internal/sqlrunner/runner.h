#pragma once
// The SQL runners: carry statements to a user's database, either from the
// server itself (LocalRunner) or through a connected remote agent
// (AgentRunner). SQLRunner serves one-shot calls, each opening and closing
// its own database access; RunInSession runs a callback with a
// SessionRunner on one open session (one connection, no transaction, so
// session state carries from one statement to the next).
//
// The time limit of every call comes with its context. Runners hold no
// state between calls: any number of threads may use one runner at once. A
// SessionRunner belongs to the thread running the callback and must not be
// kept beyond it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "pkg/sqlutil/value.h"

namespace orvalis::sqlrunner {

using Args = std::vector<sqlutil::Value>;
using sqlutil::Row;

// What a query read: at most row_cap rows, and their number. On a failure
// while reading, `error` is set and the count and rows are those read so far.
struct QueryResult {
  std::int64_t rows_count = 0;
  std::vector<Row> rows_sample;
  std::optional<base::Error> error;
};

class SessionRunner {
 public:
  virtual ~SessionRunner() = default;
  // Rows affected, -1 when the database cannot say.
  virtual base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql_text, const Args& args) = 0;
  virtual QueryResult Query(const base::Context& ctx, std::string_view sql_text, const Args& args,
                            std::int64_t row_cap) = 0;
};

using SessionFunc = std::function<base::Status(SessionRunner&)>;

class SQLRunner {
 public:
  virtual ~SQLRunner() = default;
  virtual base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view driver, std::string_view dsn,
                                          std::string_view sql_text, const Args& args) const = 0;
  virtual QueryResult Query(const base::Context& ctx, std::string_view driver, std::string_view dsn,
                            std::string_view sql_text, const Args& args, std::int64_t row_cap) const = 0;
  // Opens one session, runs `fn` on it, closes it and returns fn's result
  // (or the failure to open, without calling fn).
  virtual base::Status RunInSession(const base::Context& ctx, std::string_view driver, std::string_view dsn,
                                    const SessionFunc& fn) const = 0;
};

// Runs on the server; the data source name is normalised first.
class LocalRunner : public SQLRunner {
 public:
  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view driver, std::string_view dsn,
                                  std::string_view sql_text, const Args& args) const override;
  QueryResult Query(const base::Context& ctx, std::string_view driver, std::string_view dsn, std::string_view sql_text,
                    const Args& args, std::int64_t row_cap) const override;
  base::Status RunInSession(const base::Context& ctx, std::string_view driver, std::string_view dsn,
                            const SessionFunc& fn) const override;
};

// Runs on the agent with this UUID, reached through the process-wide agent
// registry; the data source name travels as given.
class AgentRunner : public SQLRunner {
 public:
  explicit AgentRunner(std::string agent_id) : AgentID(std::move(agent_id)) {}

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view driver, std::string_view dsn,
                                  std::string_view sql_text, const Args& args) const override;
  QueryResult Query(const base::Context& ctx, std::string_view driver, std::string_view dsn, std::string_view sql_text,
                    const Args& args, std::int64_t row_cap) const override;
  base::Status RunInSession(const base::Context& ctx, std::string_view driver, std::string_view dsn,
                            const SessionFunc& fn) const override;

  std::string AgentID;
};

// Fails with "empty DSN" when the address is empty after trimming: it names
// no database, yet SQLite would open a throw-away one and the client
// libraries would connect to their defaults. Both runner forms check it
// first, so runs, dry runs, connection tests and probes say the same.
base::Status RequireDSN(std::string_view dsn);

// The deadline of ctx, or now plus `fallback` when it has none.
base::Context::Clock::time_point deadlineOr(const base::Context& ctx, base::Context::Clock::duration fallback);

// How long an agent may take beyond the time it was given before the server
// stops waiting, when the caller's context has no deadline of its own.
inline constexpr std::chrono::seconds kAgentReplyGrace{2};
// The wait for the reply to sql.session.end.
inline constexpr std::chrono::seconds kSessionEndLimit{5};

}  // namespace orvalis::sqlrunner
