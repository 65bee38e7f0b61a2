#include "ovrestapi/activityapi/feed.h"

#include <chrono>
#include <map>
#include <utility>

#include "internal/base/time_text.h"
#include "internal/db/read_snapshot.h"

namespace orvalis::activityapi {

namespace {

// One column of the feed in each of its two sources. Columns a query does
// not filter on are left out of the scans over whole tables: building them
// for every row (and joining the users for their names) cost more than the
// sort itself.
struct Column {
  std::string_view name;
  std::string_view run;
  std::string_view activity;
};

constexpr Column kId{"id", "'run:' || jr.run_uid", "'ua:' || ua.id"};
constexpr Column kWhen{"\"when\"", "COALESCE(jr.finished_at, jr.started_at, jr.queued_at)", "ua.created_at"};
constexpr Column kAction{"action", "COALESCE(jr.job_name, 'job') || ' ' || COALESCE(jr.status, '')", "ua.action"};
constexpr Column kDetails{"details", "NULL", "ua.details"};
constexpr Column kUserId{"user_id", "jr.triggered_by", "ua.user_id"};
constexpr Column kUser{"user",
                       "COALESCE(u.name, CASE WHEN jr.triggered_by = 0 THEN 'Orvalis System' ELSE 'User ' || "
                       "jr.triggered_by END)",
                       "COALESCE(u.name, CASE WHEN ua.user_id = 0 THEN 'Orvalis System' ELSE 'User ' || ua.user_id "
                       "END)"};
// Which source a row came from and its key there, for reading a page's rows.
constexpr Column kSource{"source", "'run'", "'ua'"};
constexpr Column kKey{"key", "jr.id", "ua.id"};

constexpr std::string_view kRunFrom = " FROM job_runs jr";
constexpr std::string_view kActivityFrom = " FROM user_activity ua";
constexpr std::string_view kRunUsers = " LEFT JOIN ov_users u ON u.id = jr.triggered_by";
constexpr std::string_view kActivityUsers = " LEFT JOIN ov_users u ON u.id = ua.user_id";

// Stored times come in several forms and offsets (older stores wrote local
// time), so the feed orders and filters by the instant, never the text.
constexpr std::string_view kInstant = "stored_time_us(combined.\"when\")";
// Ties (runs and rows of the same instant) keep one order across pages.
constexpr std::string_view kOrder = " ORDER BY stored_time_us(combined.\"when\") DESC, combined.id DESC";

std::optional<std::int64_t> InstantMicros(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = base::ParseStoredTime(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::microseconds>(*t).time_since_epoch().count();
}

std::string Pattern(const std::string& text) { return "%" + text + "%"; }

std::optional<std::string> OptText(const db::SqlValue& v) { return v.AsText(); }

std::string SelectList(const std::vector<Column>& columns, bool run) {
  std::string list;
  for (const auto& c : columns) {
    if (!list.empty()) list += ", ";
    list += std::string(run ? c.run : c.activity) + " AS " + std::string(c.name);
  }
  return list;
}

// The feed's filters, written once over the combined columns and bound in
// the order they appear.
struct Filters {
  std::string where;
  db::Args args;
  bool uses_text = false;   // action and details
  bool uses_users = false;  // user id and the joined name
};

Filters MakeFilters(const std::string& q, const std::string& action, const std::string& user,
                    const std::string& from, const std::string& to) {
  Filters f;
  std::vector<std::string> terms;
  if (!q.empty()) {
    terms.emplace_back("(combined.action LIKE ? OR combined.details LIKE ? OR combined.user LIKE ?)");
    for (int i = 0; i < 3; ++i) f.args.emplace_back(Pattern(q));
    f.uses_text = f.uses_users = true;
  }
  if (!action.empty()) {
    terms.emplace_back("combined.action LIKE ?");
    f.args.emplace_back(Pattern(action));
    f.uses_text = true;
  }
  if (!user.empty()) {
    terms.emplace_back("(combined.user LIKE ? OR CAST(combined.user_id AS TEXT) = ?)");
    f.args.emplace_back(Pattern(user));
    f.args.emplace_back(user);
    f.uses_users = true;
  }
  if (auto at = InstantMicros(from)) {
    terms.emplace_back(std::string(kInstant) + " >= ?");
    f.args.emplace_back(*at);
  }
  if (auto at = InstantMicros(to)) {
    terms.emplace_back(std::string(kInstant) + " <= ?");
    f.args.emplace_back(*at);
  }
  for (std::size_t i = 0; i < terms.size(); ++i) f.where += (i == 0 ? " WHERE " : " AND ") + terms[i];
  return f;
}

// The two sources with the given columns: a non-administrator's activity
// rows are only their own.
struct Sources {
  std::string run;
  std::string activity;
  db::Args activity_args;
};

Sources MakeSources(const std::vector<Column>& columns, bool users, const Caller& caller) {
  Sources s;
  s.run = "SELECT " + SelectList(columns, true) + std::string(kRunFrom) + (users ? std::string(kRunUsers) : "");
  s.activity = "SELECT " + SelectList(columns, false) + std::string(kActivityFrom) +
               (users ? std::string(kActivityUsers) : "");
  if (!caller.admin) {
    s.activity += " WHERE ua.user_id = ?";
    s.activity_args.emplace_back(caller.id);
  }
  return s;
}

void Append(db::Args& to, const db::Args& from) { to.insert(to.end(), from.begin(), from.end()); }

const std::vector<Column> kAllColumns{kId, kWhen, kAction, kDetails, kUserId, kUser};

unifiedActivityItem ItemOf(std::vector<db::SqlValue>& r, std::size_t first) {
  unifiedActivityItem item;
  item.id = r[first].AsText().value_or("");
  item.when = r[first + 1].AsText().value_or("");
  item.action = r[first + 2].AsText().value_or("");
  item.details = OptText(r[first + 3]);
  item.userId = r[first + 4].AsInt();
  item.user = OptText(r[first + 5]);
  return item;
}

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
  const Filters filters = MakeFilters(q, action, user, from, to);
  // What the filters read, besides the id and time every query needs.
  std::vector<Column> scanned{kSource, kKey, kId, kWhen};
  if (filters.uses_text) scanned.insert(scanned.end(), {kAction, kDetails});
  if (filters.uses_users) scanned.insert(scanned.end(), {kUserId, kUser});
  const Sources scan = MakeSources(scanned, filters.uses_users, caller);

  auto snapshot = db::ReadSnapshot::Begin(store);
  if (!snapshot) return base::Fail(snapshot.error());
  db::Conn& conn = snapshot->conn();

  // Counted per source: the count of a union is made row by row.
  db::Args count_args = filters.args;
  Append(count_args, scan.activity_args);
  Append(count_args, filters.args);
  auto counted = conn.Query("SELECT (SELECT COUNT(*) FROM (" + scan.run + ") AS combined" + filters.where +
                                ") + (SELECT COUNT(*) FROM (" + scan.activity + ") AS combined" + filters.where + ")",
                            count_args);
  if (!counted) return base::Fail(counted.error());
  FeedPage page;
  if (!counted->empty()) page.total = counted->rows[0][0].AsInt().value_or(0);

  if (limit <= 0) {
    // Every row (the exports): one pass with all columns.
    const Sources all = MakeSources(kAllColumns, true, caller);
    db::Args args = all.activity_args;
    Append(args, filters.args);
    auto rows = conn.Query("SELECT * FROM (" + all.run + " UNION ALL " + all.activity + ") AS combined" +
                               filters.where + std::string(kOrder),
                           args);
    if (!rows) return base::Fail(rows.error());
    page.items.reserve(rows->size());
    for (auto& r : rows->rows) page.items.push_back(ItemOf(r, 0));
    return page;
  }

  // A page: first which rows, in order, then those rows in full.
  db::Args key_args = scan.activity_args;
  Append(key_args, filters.args);
  key_args.emplace_back(limit);
  key_args.emplace_back(offset);
  auto keys = conn.Query("SELECT combined.source, combined.key FROM (" + scan.run + " UNION ALL " + scan.activity +
                             ") AS combined" + filters.where + std::string(kOrder) + " LIMIT ? OFFSET ?",
                         key_args);
  if (!keys) return base::Fail(keys.error());
  if (keys->empty()) return page;

  std::string run_keys, activity_keys;
  db::Args run_args, activity_args;
  for (auto& k : keys->rows) {
    bool run = k[0].AsText().value_or("") == "run";
    (run ? run_keys : activity_keys) += (run ? run_keys : activity_keys).empty() ? "?" : ", ?";
    (run ? run_args : activity_args).push_back(k[1]);
  }
  std::vector<Column> keyed{kSource, kKey};
  keyed.insert(keyed.end(), kAllColumns.begin(), kAllColumns.end());
  const Sources full = MakeSources(keyed, true, Caller{0, true});
  std::string read;
  db::Args read_args;
  if (!run_keys.empty()) {
    read = full.run + " WHERE jr.id IN (" + run_keys + ")";
    Append(read_args, run_args);
  }
  if (!activity_keys.empty()) {
    if (!read.empty()) read += " UNION ALL ";
    read += full.activity + " WHERE ua.id IN (" + activity_keys + ")";
    Append(read_args, activity_args);
  }
  auto rows = conn.Query(read, read_args);
  if (!rows) return base::Fail(rows.error());
  std::map<std::pair<std::string, std::int64_t>, unifiedActivityItem> found;
  for (auto& r : rows->rows) {
    found.emplace(std::pair{r[0].AsText().value_or(""), r[1].AsInt().value_or(0)}, ItemOf(r, 2));
  }
  page.items.reserve(keys->size());
  for (auto& k : keys->rows) {
    auto it = found.find({k[0].AsText().value_or(""), k[1].AsInt().value_or(0)});
    if (it != found.end()) page.items.push_back(std::move(it->second));
  }
  return page;
}

}  // namespace orvalis::activityapi
