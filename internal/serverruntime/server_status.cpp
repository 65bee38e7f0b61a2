/*
 * Keeps one process-wide status word behind a mutex and exposes it, with suspend and stop
 * controls, as RPC methods. A suspend request stores the flag and then triggers a recomputation,
 * which derives the word under the lock and broadcasts it after unlocking. The hooks are optional:
 * without a setup source the setup counts as incomplete, without a broadcaster no event is sent,
 * and without a stop hook TriggerStop does nothing.
 */
#include "internal/serverruntime/server_status.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "internal/log/log.h"
#include "internal/rpc/service_table.h"
#include "internal/serverruntime/update_methods.h"

namespace orvalis::serverruntime {

namespace {

struct State {
  std::mutex mu;
  ServerStatus status = kStartingUp;
  bool suspendLock = false;
  SetupCompleteFunc setup_complete;
  BroadcastFunc broadcast;
  std::function<void()> on_stop;
};

// The state is never deleted, so it outlives static destruction and a detached thread can still
// use it while the process exits.
State& S() {
  static auto* state = new State();
  return *state;
}

}  // namespace

void SetSetupCompleteSource(SetupCompleteFunc source) {
  std::lock_guard lock(S().mu);
  S().setup_complete = std::move(source);
}

void SetStatusBroadcaster(BroadcastFunc broadcast) {
  std::lock_guard lock(S().mu);
  S().broadcast = std::move(broadcast);
}

void SetOnStop(std::function<void()> on_stop) {
  std::lock_guard lock(S().mu);
  S().on_stop = std::move(on_stop);
}

ServerStatus CurrentServerStatus() {
  std::lock_guard lock(S().mu);
  return S().status;
}

void UpdateServerStatus() {
  ServerStatus word;
  BroadcastFunc broadcast;
  {
    std::lock_guard lock(S().mu);
    // Suspension takes precedence over setup: while the flag is set, the setup source is not even
    // asked.
    if (S().suspendLock) {
      word = kSuspended;
    } else {
      bool complete = false;
      if (S().setup_complete) {
        // The source runs while the mutex is held, so it must not call back into this module's
        // functions, which would lock the same non-recursive mutex again.
        auto r = S().setup_complete();
        complete = r.has_value() && *r;
      }
      word = complete ? kActive : kUninitialized;
    }
    S().status = word;
    // Copying the callback lets it run unlocked, so a broadcaster may itself read the current
    // status. The event goes out on each recomputation, even when the word has not changed.
    broadcast = S().broadcast;
  }
  if (!broadcast) return;
  if (auto sent = broadcast("serverStatus", base::Json(word)); !sent) {
    log::Warn("broadcast server status", {{"error", sent.error()}});
  }
}

void SetSuspendServer(bool state) {
  {
    std::lock_guard lock(S().mu);
    S().suspendLock = state;
  }
  // This has to follow the closed scope above, because the recomputation takes the same mutex.
  UpdateServerStatus();
  log::Info("Server suspended", {{"state", state}});
  log::Info("Server status", {{"status", CurrentServerStatus()}});
}

void TriggerStop() {
  std::function<void()> on_stop;
  {
    std::lock_guard lock(S().mu);
    on_stop = S().on_stop;
  }
  if (on_stop) on_stop();
}

namespace {

void StopServer() {
  log::Info("Stopping server via RPC");
  // Detaching lets the RPC call return at once, and the half second gives its reply time to leave
  // before the stop hook runs. If the process is still alive three seconds after the hook returns,
  // it is ended by force.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    TriggerStop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    log::Warn("Graceful shutdown timed out, forcing exit");
    // _exit skips the usual flushing of stdio buffers, so stdout is flushed by hand first.
    std::fflush(stdout);
    _exit(0);
  }).detach();
}

}  // namespace

void RegisterServerService() {
  rpc::Methods methods;
  methods["GetStatus"] = [](const base::Json&) -> base::Result<base::Json> { return base::Json(CurrentServerStatus()); };
  methods["SetSuspendServer"] = [](const base::Json& arg) -> base::Result<base::Json> {
    if (!arg.is_boolean()) return base::Fail("SetSuspendServer takes true or false");
    SetSuspendServer(arg.get<bool>());
    return base::Json::object();
  };
  methods["StopServer"] = [](const base::Json&) -> base::Result<base::Json> {
    StopServer();
    return base::Json::object();
  };
  AddReleaseMethods(methods);
  if (auto r = rpc::Services().Register("Server", std::move(methods)); !r) {
    log::Error("rpc register server", {{"error", r.error()}});
  }
}

}  // namespace orvalis::serverruntime
