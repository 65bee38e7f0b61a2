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

#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::app::rpc {

inline constexpr const char* kSocketFileName = "orvalis-rpc.sock";

// RPC_SOCKET_PATH when set and not empty; else $ProgramData/Orvalis/...
// when ProgramData is set and not empty; else /var/lib/orvalis/....
std::string DefaultSocketPath();

// The socket path in effect.
std::string& SocketPath();

// Opens the socket at SocketPath and starts serving. A leftover socket file
// is removed first; any other kind of file there is left alone and refused.
base::Status StartServer();

// Closes the listener (if any) and removes the socket file (only a socket).
void Shutdown();

// One synchronous call over a fresh connection to SocketPath.
base::Result<base::Json> Call(const std::string& serviceMethod, const base::Json& argument = base::Json::object());

}  // namespace orvalis::app::rpc
