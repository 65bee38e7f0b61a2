#pragma once
// The registry of connected remote agents, as far as the execution engine's
// agent runners use it: look an agent's live connection up by its UUID and
// send it one request, awaiting the reply with the same id. The WebSocket
// connection itself is one implementation of Conn; tests use FakeConn
// (fake_conn.h).
//
// Manager and every Conn are safe to use from any thread; many requests may
// be in flight on one connection at once.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::agentmux {

// A reply frame as received: its type and the raw JSON text of its payload.
struct Reply {
  std::string type;
  std::string payload;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // The agent's UUID.
  virtual const std::string& ID() const = 0;
  // Sends {type, id, payload} with a fresh request id and waits for the reply
  // carrying that id, whatever its type. When `ctx` ends after the request
  // was queued, a best-effort {"sql.cancel", id, null} follows and the
  // context's error is returned; when the connection ends first, the call
  // fails at once.
  virtual base::Result<Reply> Request(const base::Context& ctx, std::string_view type,
                                      const base::OrderedJson& payload) = 0;
  // Ends the connection; pending and later requests fail. Idempotent.
  virtual void Close() = 0;
};

class Manager {
 public:
  // The agent's live connection, or null when it has none at this moment.
  std::shared_ptr<Conn> Get(std::string_view id) const;
  // The UUIDs of every registered connection, in no particular order.
  std::vector<std::string> List() const;
  // Makes `conn` the agent's current connection, closing an earlier one.
  void Register(std::shared_ptr<Conn> conn);
  // Closes and forgets the agent's connection, if any.
  void Unregister(std::string_view id);

 private:
  mutable std::shared_mutex agents_lock_;
  std::map<std::string, std::shared_ptr<Conn>, std::less<>> agents_;
};

// The process-wide registry.
Manager& DefaultManager();

}  // namespace orvalis::agentmux
