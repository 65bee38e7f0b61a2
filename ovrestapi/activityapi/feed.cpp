#include "ovrestapi/activityapi/feed.h"

#include <chrono>

#include "internal/base/time_text.h"

namespace orvalis::activityapi {

namespace {

constexpr std::string_view kRunBranch =
    "SELECT 'run:' || jr.run_uid AS id, COALESCE(jr.finished_at, jr.started_at, jr.queued_at) AS \"when\", "
    "COALESCE(jr.job_name, 'job') || ' ' || COALESCE(jr.status, '') AS action, NULL AS details, "
    "jr.triggered_by AS user_id, "
    "COALESCE(u.name, CASE WHEN jr.triggered_by = 0 THEN 'Orvalis System' ELSE 'User ' || jr.triggered_by END) "
    "AS user FROM job_runs jr LEFT JOIN ov_users u ON u.id = jr.triggered_by";

constexpr std::string_view kActivityBranch =
    "SELECT 'ua:' || ua.id AS id, ua.created_at AS \"when\", ua.action, ua.details, ua.user_id, "
    "COALESCE(u.name, CASE WHEN ua.user_id = 0 THEN 'Orvalis System' ELSE 'User ' || ua.user_id END) AS user "
    "FROM user_activity ua LEFT JOIN ov_users u ON u.id = ua.user_id";

// Stored times come in several forms and offsets (older stores wrote local
// time), so the feed orders and filters by the instant, never the text.
constexpr std::string_view kInstant = "stored_time_us(combined.\"when\")";

std::optional<std::int64_t> InstantMicros(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = base::ParseStoredTime(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::microseconds>(*t).time_since_epoch().count();
}

std::string Pattern(const std::string& text) { return "%" + text + "%"; }

std::optional<std::string> OptText(const db::SqlValue& v) { return v.AsText(); }

}  // namespace

base::OrderedJson ItemJson(const unifiedActivityItem& item) {
  base::OrderedJson j;
  j["id"] = item.id;
  j["when"] = item.when;
  j["action"] = item.action;
  if (item.details) j["details"] = *item.details;
  if (item.userId) j["userId"] = *item.userId;
  if (item.user) j["user"] = *item.user;
  return j;
}

base::Result<FeedPage> getUnifiedActivityInternal(db::Pool& store, std::int64_t limit, std::int64_t offset,
                                                  const std::string& q, const std::string& action,
                                                  const std::string& user, const Caller& caller,
                                                  const std::string& from, const std::string& to) {
  db::Args args;
  std::string activity(kActivityBranch);
  if (!caller.admin) {
    activity += " WHERE ua.user_id = ?";
    args.emplace_back(caller.id);
  }
  std::string combined = std::string(kRunBranch) + " UNION ALL " + activity;

  std::vector<std::string> filters;
  if (!q.empty()) {
    filters.emplace_back("(combined.action LIKE ? OR combined.details LIKE ? OR combined.user LIKE ?)");
    for (int i = 0; i < 3; ++i) args.emplace_back(Pattern(q));
  }
  if (!action.empty()) {
    filters.emplace_back("combined.action LIKE ?");
    args.emplace_back(Pattern(action));
  }
  if (!user.empty()) {
    filters.emplace_back("(combined.user LIKE ? OR CAST(combined.user_id AS TEXT) = ?)");
    args.emplace_back(Pattern(user));
    args.emplace_back(user);
  }
  if (auto at = InstantMicros(from)) {
    filters.emplace_back(std::string(kInstant) + " >= ?");
    args.emplace_back(*at);
  }
  if (auto at = InstantMicros(to)) {
    filters.emplace_back(std::string(kInstant) + " <= ?");
    args.emplace_back(*at);
  }
  std::string where;
  for (std::size_t i = 0; i < filters.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + filters[i];

  auto counted = store.Query("SELECT COUNT(*) FROM (" + combined + ") AS combined" + where, args);
  if (!counted) return base::Fail(counted.error());
  FeedPage page;
  if (!counted->empty()) page.total = counted->rows[0][0].AsInt().value_or(0);

  // Ties (runs and rows of the same instant) keep one order across pages.
  std::string select = "SELECT * FROM (" + combined + ") AS combined" + where + " ORDER BY " +
                       std::string(kInstant) + " DESC, combined.id DESC";
  if (limit > 0) {
    select += " LIMIT ? OFFSET ?";
    args.emplace_back(limit);
    args.emplace_back(offset);
  }
  auto rows = store.Query(select, args);
  if (!rows) return base::Fail(rows.error());
  page.items.reserve(rows->size());
  for (auto& r : rows->rows) {
    unifiedActivityItem item;
    item.id = r[0].AsText().value_or("");
    item.when = r[1].AsText().value_or("");
    item.action = r[2].AsText().value_or("");
    item.details = OptText(r[3]);
    item.userId = r[4].AsInt();
    item.user = OptText(r[5]);
    page.items.push_back(std::move(item));
  }
  return page;
}

}  // namespace orvalis::activityapi
