// The agent forms: every call is one request of the agent protocol, sent
// through the process-wide agent registry, and judged by its reply type.

#include <fmt/core.h>

#include "internal/agentmux/manager.h"
#include "internal/sqlrunner/runner.h"
#include "pkg/sqlutil/sqlutil.h"

namespace orvalis::sqlrunner {

namespace {

using base::Context;
using base::OrderedJson;
using namespace std::chrono_literals;

// The time an agent is told it has when the caller's context carries no deadline; request waits
// this long plus the grace.
constexpr auto kFallback = 5s;

base::Error NotConnected() { return base::Error("agent not connected"); }

// Computed when the payload is built, so time already spent by the caller is taken off. Rounds
// toward zero: 1.9 ms left goes out as 1.
std::int64_t timeoutMs(const Context& ctx) {
  auto left = deadlineOr(ctx, kFallback) - Context::Clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
}

// No arguments go out as null, not as an empty list. Otherwise the order is kept, since
// placeholders such as $1 count by position.
OrderedJson ArgsJson(const Args& args) {
  if (args.empty()) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const auto& a : args) list.push_back(OrderedJson(a.ToJson()));
  return list;
}

// Sends one request. A context without a deadline still gets a limit: the
// time the agent was given plus a grace, so an agent that stays connected
// but never answers cannot hold the caller.
base::Result<agentmux::Reply> request(agentmux::Conn& conn, const Context& ctx, std::string_view type,
                                      const OrderedJson& payload) {
  if (ctx.Deadline()) return conn.Request(ctx, type, payload);
  // The grace lets an agent that used up its whole time still deliver its own error before the
  // local wait ends.
  auto [limited, cancel] = base::WithTimeout(ctx, kFallback + kAgentReplyGrace);
  auto reply = conn.Request(limited, type, payload);
  cancel();
  return reply;
}

// Gives an error whatever the payload holds: text that does not parse, a payload that is no
// object, and a message that is missing, empty or not text all end as "agent sql error".
base::Error sqlErrorOf(const agentmux::Reply& reply) {
  std::string message;
  if (auto p = base::ParseJson(reply.payload); p && p->is_object()) {
    auto it = p->find("message");
    if (it != p->end() && it->is_string()) message = it->get<std::string>();
  }
  return base::Error(message.empty() ? "agent sql error" : message);
}

base::Error unexpected(const agentmux::Reply& reply) { return base::Error("unexpected response: " + reply.type); }

// The reply type goes into the error text. A payload of null parses but is no object, so it fails
// here too.
base::Result<base::Json> decodeObject(const agentmux::Reply& reply) {
  auto p = base::ParseJson(reply.payload);
  if (!p) return base::Fail(base::Wrap(p.error(), "decode " + reply.type));
  if (!p->is_object()) return base::Fail("decode " + reply.type + ": payload is not an object");
  return *p;
}

// A missing or null field counts as 0, while "3" or 1.5 is an error. Negative numbers pass, so an
// agent's -1 reaches the caller unchanged.
base::Result<std::int64_t> integerField(const base::Json& obj, std::string_view key, std::string_view type) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    return base::Fail(fmt::format("decode {}: {} is not an integer", type, key));
  }
  return it->get<std::int64_t>();
}

// Looks at the transport error first, then the reply type, then the content. Count and rows are
// stored only at the end, so a failure in the middle leaves a count of 0 and no rows instead of
// half a result. The count is the agent's own figure and is not compared with the sample: 7 with
// two sample rows is a valid reply.
QueryResult judgeQuery(const base::Result<agentmux::Reply>& reply) {
  QueryResult out;
  if (!reply) {
    out.error = reply.error();
    return out;
  }
  if (reply->type == "sql.error") {
    out.error = sqlErrorOf(*reply);
    return out;
  }
  if (reply->type != "sql.query.ok") {
    out.error = unexpected(*reply);
    return out;
  }
  auto obj = decodeObject(*reply);
  if (!obj) {
    out.error = obj.error();
    return out;
  }
  auto count = integerField(*obj, "rowsCount", reply->type);
  if (!count) {
    out.error = count.error();
    return out;
  }
  std::vector<Row> rows;
  // A missing or null sample is no error: the count stands and the row list is empty.
  if (auto it = obj->find("rowsSample"); it != obj->end() && !it->is_null()) {
    if (!it->is_array()) {
      out.error = base::Error("decode sql.query.ok: rowsSample is not a list");
      return out;
    }
    for (const auto& r : *it) {
      if (!r.is_object()) {
        out.error = base::Error("decode sql.query.ok: a sample row is not an object");
        return out;
      }
      Row row;
      for (const auto& [k, v] : r.items()) row.insert_or_assign(k, sqlutil::Value::FromJson(v));
      rows.push_back(std::move(row));
    }
  }
  out.rows_count = *count;
  out.rows_sample = std::move(rows);
  return out;
}

// Same order of checks as judgeQuery. The type must be tested before the field is read, because
// integerField takes a missing field as 0, and a reply of another type would pass as "no rows
// affected".
base::Result<std::int64_t> judgeExec(const base::Result<agentmux::Reply>& reply) {
  if (!reply) return base::Fail(reply.error());
  if (reply->type == "sql.error") return base::Fail(sqlErrorOf(*reply));
  if (reply->type != "sql.exec.ok") return base::Fail(unexpected(*reply));
  auto obj = decodeObject(*reply);
  if (!obj) return base::Fail(obj.error());
  return integerField(*obj, "rowsAffected", reply->type);
}

// What RunInSession hands to its callback. It holds the two ids and no connection, and looks the
// agent up anew for each statement, so an agent that drops in mid-session shows up as "agent not
// connected" at the next one. The session id stands in for driver and address, which only the
// begin carries.
class agentSessionRunner : public SessionRunner {
 public:
  agentSessionRunner(std::string agent_id, std::string session_id)
      : agentID(std::move(agent_id)), sessionID(std::move(session_id)) {}

  base::Result<std::int64_t> Exec(const Context& ctx, std::string_view sql_text, const Args& args) override {
    auto conn = agentmux::DefaultManager().Get(agentID);
    if (!conn) return base::Fail(NotConnected());
    OrderedJson payload;
    payload["sessionId"] = sessionID;
    payload["sql"] = sql_text;
    payload["args"] = ArgsJson(args);
    // Taken anew for each statement: under one deadline, later statements of a session are told a
    // shorter time.
    payload["timeoutMs"] = timeoutMs(ctx);
    return judgeExec(request(*conn, ctx, "sql.session.exec", payload));
  }

  QueryResult Query(const Context& ctx, std::string_view sql_text, const Args& args, std::int64_t row_cap) override {
    auto conn = agentmux::DefaultManager().Get(agentID);
    if (!conn) return QueryResult{0, {}, NotConnected()};
    OrderedJson payload;
    payload["sessionId"] = sessionID;
    payload["sql"] = sql_text;
    payload["args"] = ArgsJson(args);
    payload["rowCap"] = row_cap;
    payload["timeoutMs"] = timeoutMs(ctx);
    return judgeQuery(request(*conn, ctx, "sql.session.query", payload));
  }

  std::string agentID;
  std::string sessionID;
};

}  // namespace

// The address is checked before the agent is looked up, so an empty one gives the same error
// whether or not the agent is connected.
base::Result<std::int64_t> AgentRunner::Exec(const Context& ctx, std::string_view driver, std::string_view dsn,
                                             std::string_view sql_text, const Args& args) const {
  if (auto st = RequireDSN(dsn); !st) return base::Fail(st.error());
  auto conn = agentmux::DefaultManager().Get(AgentID);
  if (!conn) return base::Fail(NotConnected());
  OrderedJson payload;
  payload["driver"] = sqlutil::NormalizeDriver(driver);
  payload["dsn"] = dsn;
  payload["sql"] = sql_text;
  payload["args"] = ArgsJson(args);
  payload["timeoutMs"] = timeoutMs(ctx);
  return judgeExec(request(*conn, ctx, "sql.exec", payload));
}

// The row cap is only passed on to the agent; rows that come back are not counted or cut here.
QueryResult AgentRunner::Query(const Context& ctx, std::string_view driver, std::string_view dsn,
                               std::string_view sql_text, const Args& args, std::int64_t row_cap) const {
  if (auto st = RequireDSN(dsn); !st) return QueryResult{0, {}, st.error()};
  auto conn = agentmux::DefaultManager().Get(AgentID);
  if (!conn) return QueryResult{0, {}, NotConnected()};
  OrderedJson payload;
  payload["driver"] = sqlutil::NormalizeDriver(driver);
  payload["dsn"] = dsn;
  payload["sql"] = sql_text;
  payload["args"] = ArgsJson(args);
  payload["rowCap"] = row_cap;
  payload["timeoutMs"] = timeoutMs(ctx);
  return judgeQuery(request(*conn, ctx, "sql.query", payload));
}

// Returns before fn runs if the address, the connection or the begin fails. Once fn has run, its
// status is held back until the end message is dealt with, and is then the result whatever became
// of that message.
base::Status AgentRunner::RunInSession(const Context& ctx, std::string_view driver, std::string_view dsn,
                                       const SessionFunc& fn) const {
  if (auto st = RequireDSN(dsn); !st) return st;
  auto conn = agentmux::DefaultManager().Get(AgentID);
  if (!conn) return base::Fail(NotConnected());
  OrderedJson begin;
  begin["driver"] = sqlutil::NormalizeDriver(driver);
  begin["dsn"] = dsn;
  begin["timeoutMs"] = timeoutMs(ctx);
  auto reply = request(*conn, ctx, "sql.session.begin", begin);
  if (!reply) return base::Fail(reply.error());
  // Only the reply type is reported, so a refused begin reads "failed to begin session: sql.error"
  // without the agent's own message.
  if (reply->type != "sql.session.begin.ok") return base::Fail("failed to begin session: " + reply->type);
  auto obj = decodeObject(*reply);
  if (!obj) return base::Fail(obj.error());
  std::string session_id;
  if (auto it = obj->find("sessionId"); it != obj->end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("decode sql.session.begin.ok: sessionId is not text");
    session_id = it->get<std::string>();
  }

  agentSessionRunner session(AgentID, session_id);
  // The session object lives on this stack frame, so fn must not keep the reference after it
  // returns.
  base::Status result = fn(session);

  // Ended exactly once, also after a failed callback or a cancelled run, on
  // the connection the session began on; its reply is not judged.
  OrderedJson end;
  end["sessionId"] = session_id;
  // Built on the background context because the caller's may already be cancelled or past its
  // deadline, and the session must be ended even then. The limit of its own keeps a silent agent
  // from holding the caller.
  auto [limited, cancel] = base::WithTimeout(Context::Background(), kSessionEndLimit);
  (void)conn->Request(limited, "sql.session.end", end);
  cancel();
  return result;
}

}  // namespace orvalis::sqlrunner
