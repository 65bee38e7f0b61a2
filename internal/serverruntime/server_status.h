#pragma once
// The server status word (startingup, uninitialized, active, suspended), its
// recomputation, and the control service "Server" with the methods the
// command line calls. The word and the suspension flag are guarded by one
// lock; the serverStatus event is sent after it is released. Any thread may
// call these functions.

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace orvalis::serverruntime {

using ServerStatus = std::string;
inline const ServerStatus kStartingUp = "startingup";
inline const ServerStatus kUninitialized = "uninitialized";
inline const ServerStatus kActive = "active";
inline const ServerStatus kSuspended = "suspended";

// Whether the first-run setup is complete: a server address is stored and an
// enabled administrator exists. A failure counts as not complete.
using SetupCompleteFunc = std::function<base::Result<bool>()>;
// Sends an event to every open event stream.
using BroadcastFunc = std::function<base::Status(const std::string& event, const base::Json& data)>;

void SetSetupCompleteSource(SetupCompleteFunc source);
void SetStatusBroadcaster(BroadcastFunc broadcast);
// The stop hook: set once the server can stop (the stop signal's trigger).
void SetOnStop(std::function<void()> on_stop);
// Runs the stop hook (nothing before it is set): the server's own shutdown
// sequence follows, as after Server.StopServer.
void TriggerStop();

ServerStatus CurrentServerStatus();
// Recomputes the word and broadcasts it as the serverStatus event.
void UpdateServerStatus();
void SetSuspendServer(bool state);

// Registers the control service "Server" on the process's service table;
// a failure is logged as "rpc register server".
void RegisterServerService();

}  // namespace orvalis::serverruntime
