#pragma once
// The control socket: the command-line client talks to the running server
// over a local Unix stream socket. Each request is one line of JSON
// {"method": "Service.Method", "params": ...}; each reply one line
// {"result": ...} or {"error": "..."}. The server side serves the
// process-wide service table (internal/rpc) on an accept thread and one
// thread per connection; the client makes one connection per call.
//
// SocketPath is set on the main thread during start-up (and by the
// rpc_socket_path setting) before any call or StartServer.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::app::rpc {

inline constexpr const char* kSocketFileName = "orvalis-rpc.sock";

// RPC_SOCKET_PATH when set and not empty; else $ProgramData/Orvalis/...
// when ProgramData is set and not empty; else /var/lib/orvalis/....
std::string DefaultSocketPath();

// The socket path in effect.
std::string& SocketPath();

// Longer than the slowest method (an update check waits up to 10 s for a
// manifest).
inline constexpr std::chrono::milliseconds kCallTimeout{30'000};

struct ServerLimits {
  // A connection that sends no complete request for this long is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // Connections served at once; further ones are refused with an error reply.
  std::size_t max_connections = 32;
};

// Opens the socket at SocketPath and starts serving. A leftover socket file
// is removed first; any other kind of file there is left alone and refused.
base::Status StartServer(ServerLimits limits = {});

// Closes the listener (if any) and removes the socket file (only a socket).
void Shutdown();

// A connected client socket; closed with the value.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects to SocketPath; the error reads "daemon not found (could not
// connect to <path>): <cause>".
base::Result<Connection> Client();

// One synchronous call over a fresh connection to SocketPath. A server that
// gives no reply within `timeout` fails the call.
base::Result<base::Json> Call(const std::string& serviceMethod, const base::Json& argument = base::Json::object(),
                              std::chrono::milliseconds timeout = kCallTimeout);

}  // namespace orvalis::app::rpc
