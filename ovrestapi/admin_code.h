#pragma once
// Admin login codes: one code at a time ("abcd 1234 wxyz"), good for one
// sign-in within 10 minutes, that opens a 10-minute setup-administrator
// session (user id 0). Printed at start while the server is uninitialised,
// and on demand through the control method "AdminCode.GetAdminCode" (the
// command `orvalis adminCode`).
//
// The code and its expiry live beside the session keys under the
// registry's lock; expiry is checked when a code is used, so no timer is
// needed. Any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "ovrestapi/auth.h"
#include "ovrestapi/authkeys/authkeys.h"
#include "restframe/router/request_context.h"

namespace orvalis::ovrestapi {

inline constexpr std::chrono::minutes kAdminCodeValidity{10};

struct AdminCodeDeps {
  Auth* auth = nullptr;
  authkeys::Registry* registry = &authkeys::Default();
  const base::Clock* clock = &base::SystemClock();
  // Activity without a request (user id, action, details).
  std::function<void(std::int64_t, const std::string&, const std::string&)> activity;
  // A notification (category, severity, subject, data).
  std::function<void(const std::string&, const std::string&, const std::string&, const base::Json&)> notify;
};

class AdminCodes {
 public:
  explicit AdminCodes(AdminCodeDeps deps);

  // A new code replaces any earlier one at once.
  std::string GenerateAdminCode();
  // GET /auth/settings/:code
  void authAdminCode(router::RequestContext& c);

 private:
  AdminCodeDeps deps_;
};

// Three groups of four characters of a-z and 0-9 from the secure random
// source, without modulo bias.
base::Result<std::string> NewAdminCode();

inline constexpr const char* kAdminCodeService = "AdminCode";
// Registers "AdminCode.GetAdminCode" at process start; until a generator is
// set (by the server's start-up) the method answers an error.
base::Status RegisterAdminCodeService();
void SetAdminCodeGenerator(std::function<std::string()> generate);

}  // namespace orvalis::ovrestapi
