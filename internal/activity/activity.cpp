/*
 * Writes activity events to the store's user activity table and reads them back. The forms without
 * a query set forward to the ones that take one, passing db::Q, so the checks and limits exist
 * once. Errors travel back in the returned Status or Result, and the recorder also logs them.
 */
#include "internal/activity/activity.h"

#include <optional>
#include <utility>

#include "internal/log/log.h"

namespace orvalis::activity {

namespace {

std::optional<std::string> Optional(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

base::Status RecordUserActivity(std::int64_t userID, const std::string& action, const std::string& details,
                                const std::string& ip, const std::string& userAgent) {
  return RecordUserActivity(db::Q, userID, action, details, ip, userAgent);
}

base::Status RecordUserActivity(const db::Query& q, std::int64_t userID, const std::string& action,
                                const std::string& details, const std::string& ip, const std::string& userAgent) {
  // ready() is tested before q.UserActivity is touched, so a default-built Query leaves here with
  // Ok.
  if (action.empty() || !q.ready()) return base::Ok();
  UserActivity row;
  row.UserID = userID;
  row.Action = action;
  row.Details = Optional(details);
  row.IP = Optional(ip);
  row.UserAgent = Optional(userAgent);
  // created_at is left unset: the query set stamps it with its clock, in UTC.
  if (auto created = q.UserActivity.Create(row); !created) {
    log::Warn("record user activity",
              {{"component", "activity"}, {"user_id", userID}, {"action", action}, {"error", created.error()}});
    return base::Fail(created.error());
  }
  return base::Ok();
}

base::Result<std::vector<UserActivity>> GetUserActivity(std::int64_t userID, std::int64_t limit) {
  return GetUserActivity(db::Q, userID, limit);
}

base::Result<std::vector<UserActivity>> GetUserActivity(const db::Query& q, std::int64_t userID,
                                                        std::int64_t limit) {
  // An out-of-range limit is replaced, not clamped: 501 gives 100 rows, not 500.
  if (limit < 1 || limit > 500) limit = 100;
  const auto& ua = q.UserActivity;
  // The id settles the order of rows that share a created_at, so repeated reads agree and the row
  // with the higher id comes first.
  return ua.Where(ua.UserID.Eq(userID)).Order(ua.CreatedAt.Desc()).Order(ua.ID.Desc()).Limit(limit).Find();
}

base::Result<std::vector<UserActivity>> GetAllUserActivity(std::int64_t limit) {
  return GetAllUserActivity(db::Q, limit);
}

base::Result<std::vector<UserActivity>> GetAllUserActivity(const db::Query& q, std::int64_t limit) {
  // Replaced, not clamped, here too: 1001 gives 200.
  if (limit < 1 || limit > 1000) limit = 200;
  const auto& ua = q.UserActivity;
  return ua.Order(ua.CreatedAt.Desc()).Order(ua.ID.Desc()).Limit(limit).Find();
}

}  // namespace orvalis::activity
