#include "ovrestapi/notificationsapi/notificationsapi.h"

#include <climits>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "internal/log/log.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"
#include "restframe/router/bind.h"

namespace orvalis::notificationsapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

log::Logger Log() { return log::Logger().With({{"component", "notifications"}}); }

// A decimal integer as the list reads its page numbers: an optional sign
// and digits only; anything else (the empty text too) is 0, and a number
// beyond int64 is the nearest int64 limit.
std::int64_t SaturatingDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t v = 0;  // kept negative, so the minimum fits
  bool saturated = false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    int d = ch - '0';
    if (saturated) continue;
    if (v < (kMin + d) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 - d;
  }
  if (saturated) return negative ? kMin : kMax;
  if (negative) return v;
  return v == kMin ? kMax : -v;
}

// The store takes page numbers as int; beyond its range the answer is the
// same (a page past the end, or the default size).
int ToInt(std::int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The ids of a mark body {"ids": [...]}: absent or null is no id; anything
// but a list of integers is not the expected shape.
std::optional<std::vector<std::int64_t>> MarkIDs(const router::Request& request) {
  auto body = router::ParseJsonBody(request);
  if (!body) return std::nullopt;
  std::vector<std::int64_t> ids;
  const base::Json* list = router::FindField(*body, "ids");
  if (list == nullptr || list->is_null()) return ids;
  if (!list->is_array()) return std::nullopt;
  for (const auto& id : *list) {
    if (id.is_null()) {
      ids.push_back(0);  // as a JSON decoder fills a null into a number
    } else if (id.is_number_integer() && !(id.is_number_unsigned() &&
                                           id.get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
      ids.push_back(id.get<std::int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return ids;
}

void getRecentNotifications(router::RequestContext& c, const notify::Notifications& n) {
  std::int64_t user = apiutil::CurrentUserID(c);
  std::int64_t limit = apiutil::ParseDecimal(c.request().Query("limit").value_or("")).value_or(20);
  auto items = n.GetRecentForUser(user, ToInt(limit));
  if (!items) {
    Log().Error("get recent notifications", {{"error", items.error()}});
    RestErrorRespond(c, Code::Internal, "Error fetching notifications");
    return;
  }
  auto unseen = n.CountUnseenForUser(user);
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& item : *items) list.push_back(notify::UserNotificationJSON(item));
  base::OrderedJson answer;
  answer["items"] = std::move(list);
  answer["unseenCount"] = unseen.value_or(0);
  RestSuccess(c, answer);
}

void listNotifications(router::RequestContext& c, const notify::Notifications& n) {
  const auto& req = c.request();
  std::int64_t page = SaturatingDecimal(req.Query("page").value_or("1"));
  std::int64_t page_size = SaturatingDecimal(req.Query("pageSize").value_or("50"));
  std::optional<bool> seen;
  if (std::string s = req.Query("seen").value_or(""); !s.empty()) seen = s == "true" || s == "1";
  auto listed = n.ListForUser(apiutil::CurrentUserID(c), ToInt(page), ToInt(page_size),
                              req.Query("category").value_or(""), req.Query("severity").value_or(""), seen);
  if (!listed) {
    Log().Error("list notifications", {{"error", listed.error()}});
    RestErrorRespond(c, Code::Internal, "Error fetching notifications");
    return;
  }
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& item : listed->items) items.push_back(notify::UserNotificationJSON(item));
  base::OrderedJson answer;
  answer["items"] = std::move(items);
  answer["total"] = listed->total;
  // The values as asked, not as the list bounded them.
  answer["page"] = page;
  answer["pageSize"] = page_size;
  RestSuccess(c, answer);
}

struct MarkKind {
  base::Status (notify::Notifications::*mark)(std::int64_t, const std::vector<std::int64_t>&) const;
  const char* log_text;
  const char* error_text;
  const char* action;
  const char* details;  // with the number of ids sent
};

constexpr MarkKind kMarkSeen{&notify::Notifications::MarkSeen, "mark seen", "Error marking seen",
                             "Marked notifications as read", "Marked {} notifications as read"};
constexpr MarkKind kMarkRemoved{&notify::Notifications::MarkRemoved, "mark removed", "Error marking removed",
                                "Removed notifications", "Removed {} notifications"};

void markNotifications(router::RequestContext& c, const notify::Notifications& n, const MarkKind& kind) {
  auto ids = MarkIDs(c.request());
  if (!ids) {
    RestErrorRespond(c, Code::BadRequest, "Invalid JSON");
    return;
  }
  if (auto marked = (n.*kind.mark)(apiutil::CurrentUserID(c), *ids); !marked) {
    Log().Error(kind.log_text, {{"error", marked.error()}});
    RestErrorRespond(c, Code::Internal, kind.error_text);
    return;
  }
  apiutil::RecordActivity(c, kind.action, fmt::format(fmt::runtime(kind.details), ids->size()));
  c.response().status = 204;
}

}  // namespace

void notificationsRouter(router::Router& r, const notify::Notifications* notifications) {
  // Resolved per request: the server's notifications exist from start-up on.
  auto inbox = [notifications]() -> const notify::Notifications& {
    return notifications != nullptr ? *notifications : notify::DefaultNotifications();
  };
  r.GET("/notifications/recent", {[inbox](router::RequestContext& c) { getRecentNotifications(c, inbox()); }});
  r.GET("/notifications", {[inbox](router::RequestContext& c) { listNotifications(c, inbox()); }});
  r.POST("/notifications/mark-seen",
         {[inbox](router::RequestContext& c) { markNotifications(c, inbox(), kMarkSeen); }});
  r.POST("/notifications/mark-removed",
         {[inbox](router::RequestContext& c) { markNotifications(c, inbox(), kMarkRemoved); }});
}

}  // namespace orvalis::notificationsapi
