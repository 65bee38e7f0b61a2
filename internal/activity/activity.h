#pragma once
// The activity log: the one recorder every writer of `user_activity` calls
// (request handlers, job workers, the updater, agent tasks) and the two
// plain per-user reads. Every function may be called from any thread; each
// record is one independent insert through the store's writer.
//
// The forms without a query set use the process-wide db::Q; the others take
// a set of the caller's (tests, a scratch store).

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/db/gen.h"

namespace orvalis::activity {

using UserActivity = db::models::UserActivity;

// Writes one row stamped now in UTC; empty details, address and user agent
// are stored as NULL. An empty action, or a store not yet open, writes
// nothing and is no error. A failed insert is logged once (warn) and
// returned; callers never change what they do because of it.
base::Status RecordUserActivity(std::int64_t userID, const std::string& action, const std::string& details,
                                const std::string& ip, const std::string& userAgent);
base::Status RecordUserActivity(const db::Query& q, std::int64_t userID, const std::string& action,
                                const std::string& details, const std::string& ip, const std::string& userAgent);

// One user's rows, newest first; limit 1 to 500, anything else 100.
base::Result<std::vector<UserActivity>> GetUserActivity(std::int64_t userID, std::int64_t limit);
base::Result<std::vector<UserActivity>> GetUserActivity(const db::Query& q, std::int64_t userID,
                                                        std::int64_t limit);

// Everybody's rows, newest first; limit 1 to 1000, anything else 200.
base::Result<std::vector<UserActivity>> GetAllUserActivity(std::int64_t limit);
base::Result<std::vector<UserActivity>> GetAllUserActivity(const db::Query& q, std::int64_t limit);

}  // namespace orvalis::activity
