#pragma once
// The registry of connected remote agents: at most one live connection per
// agent UUID, each carrying the request/reply protocol over its WebSocket.
// Callers look a connection up by UUID and send it one request at a time,
// awaiting the reply with the same id. The WebSocket connection is WsConn
// (ws_conn.h); tests of callers use FakeConn (fake_conn.h).
//
// Manager and every Conn are safe to use from any thread; many requests may
// be in flight on one connection at once. The connect and disconnect hooks
// run on the registry's small task pool, never on an I/O thread.

#include <chrono>
#include <functional>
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

class Transport;
class WsConn;
class TaskPool;

// A reply frame as received: its type and the raw JSON text of its payload.
struct Reply {
  std::string type;
  std::string payload;
};

// What every ended connection answers, pending and later requests alike.
inline constexpr std::string_view kConnectionClosed = "agent connection closed";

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
  // The same operation under the name the deletion notice uses.
  base::Result<Reply> SendAndWait(const base::Context& ctx, std::string_view type, const base::OrderedJson& payload) {
    return Request(ctx, type, payload);
  }
  // Ends the connection; pending and later requests fail. Idempotent.
  virtual void Close() = 0;
};

// Runs once per agent connect or disconnect with (UUID, name).
using AgentHook = std::function<void(const std::string& uuid, const std::string& name)>;

struct NotifyResult {
  bool acknowledged = false;
  bool online = false;
  base::Status error;
};

// The time limits of every connection of a registry; tests shorten them.
struct ConnTimings {
  std::chrono::milliseconds ping_interval{30'000};  // the read deadline is three of them
  std::chrono::milliseconds write_limit{15'000};    // per data frame
  std::chrono::milliseconds ping_limit{5'000};      // per ping
};

class Manager {
 public:
  explicit Manager(ConnTimings timings = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The agent's live connection, or null when it has none at this moment.
  std::shared_ptr<Conn> Get(std::string_view id) const;
  // The UUIDs of every registered connection, in no particular order.
  std::vector<std::string> List() const;

  // Makes `socket` the agent's current connection, replacing an earlier
  // one (which then fires no disconnect hook), and starts its reader,
  // writer and pinger. `on_pong` runs on the I/O thread after each pong.
  std::shared_ptr<WsConn> Register(const std::string& uuid, const std::string& name,
                                   std::shared_ptr<Transport> socket, const std::string& remote,
                                   std::function<void()> on_pong = {});
  // The same for a ready-made connection (test doubles); no hooks fire.
  void Register(std::shared_ptr<Conn> conn);
  // Closes and forgets the agent's connection, if any; no hook fires.
  void Unregister(std::string_view id);

  // Tells a connected agent it was deleted and waits up to `limit` for its
  // "agent.deleted.ack". Without a connection nothing is sent.
  NotifyResult NotifyAgentDeleted(std::string_view id, std::string_view reason, std::chrono::milliseconds limit);

  void SetOnConnect(AgentHook hook);
  void SetOnDisconnect(AgentHook hook);
  // Runs `task` on the registry's task pool (hooks, last-seen writes).
  void Post(std::function<void()> task);

  const ConnTimings& timings() const { return timings_; }

 private:
  struct Shared;
  static void onConnClosed(const std::shared_ptr<Shared>& shared, const std::string& uuid, const WsConn* conn);

  const ConnTimings timings_;
  std::shared_ptr<Shared> shared_;
};

// The process-wide registry.
Manager& DefaultManager();

// A random version 4 UUID in canonical lower-case form, from a
// cryptographic source.
std::string NewUUID();

}  // namespace orvalis::agentmux
