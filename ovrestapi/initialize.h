#pragma once
// First-run setup: POST /initialize creates the first administrator and
// writes the first-run defaults of the server-settings row (both in one
// transaction, so a failure leaves nothing half done and a retry works);
// POST /initialize/finalize may switch one web listener off, restarts the
// listeners half a second later and ends the caller's session. Also the
// address of the web application that start-up prints.
//
// The handlers take the settings row's lock themselves; any request thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/db/models/models.h"
#include "ovrestapi/auth.h"
#include "ovrestapi/server.h"
#include "restframe/router/request_context.h"

namespace orvalis::ovrestapi {

struct InitializeDeps {
  Auth* auth = nullptr;
  const db::Query* q = &db::Q;
  // Recomputes and broadcasts the server status.
  std::function<void()> updateServerStatus;
  // Restarts the listeners from the settings (runs in a thread of its own).
  std::function<void()> restartListeners;
  std::chrono::milliseconds restartDelay{500};
};

class Initializer {
 public:
  explicit Initializer(InitializeDeps deps);
  void initialize(router::RequestContext& c);
  void finalizeInitialization(router::RequestContext& c);

 private:
  InitializeDeps deps_;
};

// A user record from a request body: keys matched without regard to letter
// case ("password" fills Password); the session version stays 0.
base::Status DecodeUserBody(const base::Json& body, db::models::OvUser& user);

// The local address other hosts would see: the source address the system
// picks for a UDP "connection" to `probe` (nothing is sent); "127.0.0.1"
// without a route.
std::string getPreferredIP(const std::string& probe = "192.0.2.1");

// Where the operator finds the web application.
std::string GetServerUIURL(const db::models::OvSetting& row, std::string_view status, const HTTPCommandDef& cli,
                           const std::function<std::string()>& preferredIP = [] { return getPreferredIP(); });

}  // namespace orvalis::ovrestapi
