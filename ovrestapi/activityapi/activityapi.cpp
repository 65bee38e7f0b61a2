/*
 * Turns requests on the activity routes into store reads and shapes the rows into JSON or a
 * downloadable report. The feed and the export go through the same reader,
 * getUnifiedActivityInternal, and differ in paging and output, while the two user lists read
 * through the activity module. Handlers carry a copy of the env and resolve it anew on each
 * request, so the objects it points to must outlive the routes. A failed activity read answers an
 * Internal error and ends the handler before any rows are written.
 */
#include "ovrestapi/activityapi/activityapi.h"

#include <chrono>
#include <map>

#include "internal/activity/activity.h"
#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/db/db_sqlite.h"
#include "internal/log/log.h"
#include "ovrestapi/activityapi/feed.h"
#include "ovrestapi/activityapi/report.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"

#ifndef ORVALIS_PDF_FONT_DIR
// Applies only when the build has not set the directory itself; PDFReport gets it as its font
// directory.
#define ORVALIS_PDF_FONT_DIR "/usr/share/fonts/truetype/dejavu"
#endif

namespace orvalis::activityapi {

namespace {

using restresponse::Code;
using restresponse::RestErrorRespond;
using restresponse::RestSuccess;

log::Logger Log() { return log::Logger().With({{"component", "activity"}}); }

// Holds references to the query, store and clock, so it is meant to live no longer than the
// request; the zone is a copy.
struct Resolved {
  const db::Query& q;
  db::Pool& store;
  const base::Clock& clock;
  scheduler::Zone local;
};

// The env with its defaults filled in at request time (db::Q and db::DB are
// set once the store is open, after the routes exist).
Resolved Resolve(const ActivityEnv& env) {
  // db::DB is dereferenced here, so with no store in the env it must already point to an open one.
  return Resolved{env.q != nullptr ? *env.q : db::Q, env.store != nullptr ? *env.store : *db::DB,
                  env.clock != nullptr ? *env.clock : base::SystemClock(),
                  env.local ? *env.local : scheduler::Zone::SystemLocal()};
}

// Own and all-users list times: RFC 3339 in UTC, whole seconds.
std::string ListTime(base::Time t) { return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

// Without a signed-in user this hands on a default Caller instead of refusing; turning such
// requests away is the session check's work.
Caller CallerOf(const router::RequestContext& c) {
  const auto* user = apiutil::CurrentUser(c);
  if (user == nullptr) return Caller{};
  return Caller{user->ID, user->Admin};
}

// An absent parameter becomes "", so the filters need no separate case for it.
std::string QueryText(const router::RequestContext& c, std::string_view name) {
  return c.request().Query(name).value_or("");
}

// Every account's name; only the system's when the accounts cannot be read.
std::map<std::int64_t, std::string> AccountNames(const db::Query& q) {
  std::map<std::int64_t, std::string> names;
  if (auto users = q.OvUser.Select({q.OvUser.ID, q.OvUser.Name}).Find()) {
    for (auto& u : *users) names[u.ID] = std::move(u.Name);
  } else {
    // The failure is logged and not returned: the list still answers, with accounts shown as "User
    // 42" and the like.
    Log().Warn("read account names", {{"error", users.error()}});
  }
  // Set last, so the system's name is there after a failed read too and wins over an account row
  // with id 0.
  names[0] = "Admin";
  return names;
}

// The format is checked before the store is read, so an unsupported one costs no query.
void exportActivityReport(router::RequestContext& c, const ActivityEnv& env) {
  auto format = c.request().Query("format");
  std::string kind = format ? base::ToLower(*format) : "csv";
  if (kind != "csv" && kind != "pdf" && kind != "html") {
    RestErrorRespond(c, Code::BadRequest, "Unsupported format");
    return;
  }
  Resolved r = Resolve(env);
  // The two zeros are limit and offset and ask for the whole feed in one pass; the filters are the
  // same as the feed's.
  auto page = getUnifiedActivityInternal(r.store, 0, 0, QueryText(c, "q"), QueryText(c, "action"),
                                         QueryText(c, "user"), CallerOf(c), QueryText(c, "from"),
                                         QueryText(c, "to"));
  if (!page) {
    RestErrorRespond(c, Code::Internal, "Failed to fetch activity for report", page.error());
    return;
  }
  std::string generated = RFC1123(r.clock.Now(), r.local);
  auto& res = c.response();
  if (kind == "csv") {
    res.headers.Set("Content-Type", "text/csv");
    res.headers.Set("Content-Disposition", "attachment;filename=activity_report.csv");
    res.body = CSVReport(page->items);
  } else if (kind == "pdf") {
    // The report is built before the headers are set, so a failure is not sent out labelled as a
    // PDF attachment.
    auto pdf = PDFReport(page->items, generated, ORVALIS_PDF_FONT_DIR);
    if (!pdf) {
      Log().Error("activity report pdf", {{"error", pdf.error()}});
      RestErrorRespond(c, Code::Internal, "Failed to generate PDF", pdf.error());
      return;
    }
    res.headers.Set("Content-Type", "application/pdf");
    res.headers.Set("Content-Disposition", "attachment;filename=activity_report.pdf");
    res.body = std::move(*pdf);
  } else {
    auto html = HTMLReport(page->items, generated);
    if (!html) {
      RestErrorRespond(c, Code::Internal, "Failed to parse template", html.error());
      return;
    }
    res.headers.Set("Content-Type", "text/html");
    res.headers.Set("Content-Disposition", "attachment;filename=activity_report.html");
    res.body = std::move(*html);
  }
  res.status = 200;
}

void getUnifiedActivity(router::RequestContext& c, const ActivityEnv& env) {
  // An unreadable limit or one below 1 becomes 100, and 9999 becomes 500. Zero must not get
  // through, since the reader takes it as a request for everything.
  std::int64_t limit = apiutil::ParseDecimal(QueryText(c, "limit")).value_or(100);
  if (limit < 1) limit = 100;
  if (limit > 500) limit = 500;
  std::int64_t offset = apiutil::ParseDecimal(QueryText(c, "offset")).value_or(0);
  if (offset < 0) offset = 0;
  Resolved r = Resolve(env);
  auto page = getUnifiedActivityInternal(r.store, limit, offset, QueryText(c, "q"), QueryText(c, "action"),
                                         QueryText(c, "user"), CallerOf(c), QueryText(c, "from"),
                                         QueryText(c, "to"));
  if (!page) {
    RestErrorRespond(c, Code::Internal, "Failed to fetch activity", page.error());
    return;
  }
  base::OrderedJson items = nullptr;  // an empty feed answers null, as the web application expects
  // The first push_back turns the null into an array, so null remains only when the page has no
  // rows.
  for (const auto& item : page->items) items.push_back(ItemJson(item));
  base::OrderedJson answer;
  answer["items"] = std::move(items);
  // Counts what the filters match, not the page: offset 700 over 600 rows gives null items and a
  // total of 600.
  answer["total"] = page->total;
  RestSuccess(c, answer);
}

}  // namespace

router::HandlerFunc getMyActivity(const ActivityEnv& env) {
  // Captures env by value because the reference may be to the default argument, which is gone once
  // the route is registered.
  return [env](router::RequestContext& c) {
    Resolved r = Resolve(env);
    std::int64_t limit = apiutil::ParseDecimal(QueryText(c, "limit")).value_or(100);
    auto rows = activity::GetUserActivity(r.q, apiutil::CurrentUserID(c), limit);
    if (!rows) {
      RestErrorRespond(c, Code::Internal, "Error fetching activity", rows.error());
      return;
    }
    // Starts as an array, so a user without rows gets [] where the feed would answer null.
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& row : *rows) {
      base::OrderedJson item;
      item["id"] = row.ID.value_or(0);
      item["when"] = ListTime(row.CreatedAt);
      item["action"] = row.Action;
      // A row without details leaves the key out instead of sending null.
      if (row.Details) item["details"] = *row.Details;
      list.push_back(std::move(item));
    }
    RestSuccess(c, list);
  };
}

router::HandlerFunc getAllUserActivity(const ActivityEnv& env) {
  return [env](router::RequestContext& c) {
    Resolved r = Resolve(env);
    std::int64_t limit = apiutil::ParseDecimal(QueryText(c, "limit")).value_or(200);
    // A negative id means everybody, so "abc" and "-4" both list all users, while 0 selects the
    // system's own rows.
    std::int64_t user = apiutil::ParseDecimal(QueryText(c, "user_id")).value_or(-1);
    auto rows = user < 0 ? activity::GetAllUserActivity(r.q, limit) : activity::GetUserActivity(r.q, user, limit);
    if (!rows) {
      RestErrorRespond(c, Code::Internal, "Error fetching activity", rows.error());
      return;
    }
    // Read once per request, so naming each row is a map lookup and not another query.
    auto names = AccountNames(r.q);
    base::OrderedJson list = base::OrderedJson::array();
    for (const auto& row : *rows) {
      base::OrderedJson item;
      item["id"] = row.ID.value_or(0);
      item["userId"] = row.UserID;
      auto name = names.find(row.UserID);
      item["user"] = name != names.end() ? name->second : "User " + std::to_string(row.UserID);
      item["when"] = ListTime(row.CreatedAt);
      item["action"] = row.Action;
      if (row.Details) item["details"] = *row.Details;
      list.push_back(std::move(item));
    }
    RestSuccess(c, list);
  };
}

// Both handlers keep their own copy of env, so the caller's may go away after this returns.
void activityRouter(router::Router& r, const ActivityEnv& env) {
  r.GET("/activity", {[env](router::RequestContext& c) { getUnifiedActivity(c, env); }});
  r.GET("/activity/export", {[env](router::RequestContext& c) { exportActivityReport(c, env); }});
}

}  // namespace orvalis::activityapi
