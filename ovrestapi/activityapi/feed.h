#pragma once
// The unified activity feed: the activity log and the job-run history in
// one list, newest first, with search, filters and paging. Shared by the
// feed and export routes and the dashboard summary. A plain read, safe from
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/sqlite.h"

namespace orvalis::activityapi {

struct unifiedActivityItem {
  std::string id;    // "ua:<row id>" or "run:<run id>"
  std::string when;  // the stored time text, as the store keeps it
  std::string action;
  std::optional<std::string> details;
  std::optional<std::int64_t> userId;
  std::optional<std::string> user;
};

// The feed's key order; absent details, user id and user are left out.
base::OrderedJson ItemJson(const unifiedActivityItem& item);

// Who asks: a caller without the admin flag sees only their own activity
// rows (and every job run).
struct Caller {
  std::int64_t id = 0;
  bool admin = false;
};

struct FeedPage {
  std::vector<unifiedActivityItem> items;
  std::int64_t total = 0;
};

// Every filter text is bound, never spliced; an empty one filters nothing.
// `from` and `to` are read as RFC 3339, a date or the stored form and
// compared as instants (a text that is no time is ignored). With `limit` 0
// every matching row is returned.
base::Result<FeedPage> getUnifiedActivityInternal(db::Pool& store, std::int64_t limit, std::int64_t offset,
                                                  const std::string& q, const std::string& action,
                                                  const std::string& user, const Caller& caller,
                                                  const std::string& from, const std::string& to);

}  // namespace orvalis::activityapi
