#include "ovrestapi/dashboardapi/dashboardapi.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/db/db_sqlite.h"
#include "internal/scheduler/schedule.h"
#include "ovrestapi/activityapi/feed.h"
#include "ovrestapi/apiutil/apiutil.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::dashboardapi {

namespace {

using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::minutes;

struct Resolved {
  const db::Query& q;
  db::Pool& store;
  base::Time now;
  const agentmux::Manager& agents;
  scheduler::ScheduleEnv schedule;
};

// A stored time column compared as an instant: older stores hold other
// offsets, so text order is not time order.
db::Cond InstantAtOrAfter(const db::Field& column, base::Time t, bool strictly) {
  return db::Cond{"stored_time_us(" + column.Sql() + (strictly ? ") > ?" : ") >= ?"),
                  {floor<microseconds>(t).time_since_epoch().count()}};
}

template <typename Do>
std::int64_t CountOr0(const Do& query) {
  return query.Count().value_or(0);
}

struct Connections {
  std::int64_t ok = 0, error = 0, total = 0;
};

// A table whose rows cannot be counted is left out entirely.
template <typename Table>
void AddConnections(Connections& c, const Table& t) {
  auto total = t.Count();
  if (!total) return;
  c.total += *total;
  c.ok += CountOr0(t.Where(t.LastStatus.Eq("ok")));
  c.error += CountOr0(t.Where(t.LastStatus.Eq("error")));
}

base::OrderedJson Stats(const Resolved& r) {
  const auto& q = r.q;
  base::OrderedJson s;
  s["jobs"] = CountOr0(q.Job);
  s["running"] = CountOr0(q.JobRun.Where(q.JobRun.Status.Eq("running")));
  s["actions"] = CountOr0(q.Action);
  Connections c;
  AddConnections(c, q.DbConnection);
  AddConnections(c, q.ShellConnection);
  AddConnections(c, q.WebtaskConnection);
  s["connectionsOk"] = c.ok;
  s["connectionsError"] = c.error;
  s["connectionsUnknown"] = c.total - c.ok - c.error;
  s["connectionsTotal"] = c.total;
  std::int64_t known = CountOr0(q.Agent);
  std::set<std::string> online;
  for (auto& id : r.agents.List()) {
    if (!id.empty()) online.insert(std::move(id));
  }
  // Agents seen in the last two minutes count as online though not connected now.
  if (auto seen = q.Agent.Select({q.Agent.UUID})
                      .Where(InstantAtOrAfter(q.Agent.LastSeenAt, r.now - std::chrono::seconds(120), false))
                      .Find()) {
    for (auto& a : *seen) {
      if (!a.UUID.empty()) online.insert(std::move(a.UUID));
    }
  }
  auto online_count = static_cast<std::int64_t>(online.size());
  s["agentsKnown"] = known;
  s["agentsOnline"] = online_count;
  s["agentsOffline"] = std::max<std::int64_t>(0, known - online_count);
  const auto& req = q.AgentRegistrationRequest;
  s["agentsPending"] = CountOr0(req.Where(req.Status.Eq("pending"), InstantAtOrAfter(req.ExpiresAt, r.now, true)));
  return s;
}

// The last run time of each job: of its runs in the order started, queued,
// finished (newest first), the first with a time gives its finish, start or
// queue time. Picked in the store: only one row per job comes back.
std::map<std::int64_t, base::Time> LastRuns(db::Pool& store, const std::vector<std::int64_t>& ids) {
  std::map<std::int64_t, base::Time> last;
  if (ids.empty()) return last;
  std::string in;
  db::Args args;
  for (auto id : ids) {
    in += in.empty() ? "?" : ", ?";
    args.emplace_back(id);
  }
  auto rows = store.Query(
      "SELECT job_id, finished_at, started_at, queued_at FROM (SELECT job_id, finished_at, started_at, "
      "queued_at, ROW_NUMBER() OVER (PARTITION BY job_id ORDER BY started_at DESC, queued_at DESC, finished_at DESC) "
      "AS n FROM job_runs WHERE job_id IN (" + in + ") AND COALESCE(finished_at, started_at, queued_at) IS NOT NULL) "
      "WHERE n = 1",
      args);
  if (!rows) return last;
  for (const auto& r : rows->rows) {
    auto job = r[0].AsInt();
    if (!job) continue;
    for (std::size_t i = 1; i <= 3; ++i) {
      if (auto t = base::ParseStoredTime(r[i].AsText().value_or(""))) {
        last.emplace(*job, *t);
        break;
      }
    }
  }
  return last;
}

std::optional<scheduler::ZonedTime> NextAt(const std::string& schedule, base::Time reference,
                                           const scheduler::ScheduleEnv& env) {
  // The scheduler loop asks at whole minutes in UTC: so does the summary.
  auto next = scheduler::NextRunTime(schedule, scheduler::ZonedTime{reference, scheduler::Zone::Utc()}, env);
  if (!next || next->time == base::Time{}) return std::nullopt;
  return *next;
}

base::OrderedJson Upcoming(const Resolved& r) {
  const auto& j = r.q.Job;
  base::OrderedJson list = base::OrderedJson::array();
  auto jobs = j.Select({j.ID, j.Name, j.Enabled, j.ScheduleJSON}).Where(j.Enabled.Is(true)).Find();
  if (!jobs) return list;
  std::vector<std::int64_t> ids;
  for (const auto& job : *jobs) {
    if (job.ID) ids.push_back(*job.ID);
  }
  auto last = LastRuns(r.store, ids);
  struct Item {
    std::int64_t id;
    std::string name;
    scheduler::ZonedTime when;
  };
  std::vector<Item> items;
  for (const auto& job : *jobs) {
    if (!job.ID || job.ScheduleJSON.is_null() || job.ScheduleJSON.empty()) continue;
    std::string text = base::DumpJson(job.ScheduleJSON);
    auto next = NextAt(text, floor<minutes>(r.now), r.schedule);
    if (!next) continue;
    // The run of that minute has already happened: the one after it is next.
    if (auto ran = last.find(*job.ID); ran != last.end() && floor<minutes>(next->time) == floor<minutes>(ran->second)) {
      next = NextAt(text, floor<minutes>(ran->second) + minutes(1), r.schedule);
      if (!next) continue;
    }
    items.push_back(Item{*job.ID, job.Name, *next});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.when.time < b.when.time; });
  if (items.size() > 5) items.resize(5);
  for (const auto& item : items) {
    base::OrderedJson u;
    u["id"] = std::to_string(item.id);
    u["name"] = item.name;
    u["when"] = base::FormatRFC3339At(item.when.time, item.when.Offset());
    u["status"] = "scheduled";
    list.push_back(std::move(u));
  }
  return list;
}

bool IsSignInEntry(std::string_view action) {
  std::string a = base::ToLower(base::TrimSpace(action));
  return a == "logged in" || a == "logged out" || a == "login" || a == "logout";
}

base::OrderedJson RecentActivity(const Resolved& r, const router::RequestContext& c) {
  base::OrderedJson list = base::OrderedJson::array();
  const auto* user = apiutil::CurrentUser(c);
  activityapi::Caller caller{user != nullptr ? user->ID : 0, user != nullptr && user->Admin};
  auto feed = activityapi::getUnifiedActivityInternal(r.store, 50, 0, "", "", "", caller, "", "");
  if (!feed) return list;
  for (const auto& item : feed->items) {
    if (list.size() == 5) break;
    if (IsSignInEntry(item.action)) continue;
    // Item times are stored texts (a blank or a "T" between date and time).
    base::Time when = base::ParseStoredTime(item.when).value_or(r.now);
    base::OrderedJson a;
    a["id"] = item.id;
    a["when"] = base::FormatRFC3339(when);
    a["text"] = item.action;
    list.push_back(std::move(a));
  }
  return list;
}

}  // namespace

router::HandlerFunc getDashboardSummary(const DashboardEnv& env) {
  return [env](router::RequestContext& c) {
    const base::Clock& clock = env.clock != nullptr ? *env.clock : base::SystemClock();
    scheduler::ScheduleEnv schedule;
    schedule.clock = &clock;
    if (env.local) schedule.local = *env.local;
    Resolved r{env.q != nullptr ? *env.q : db::Q, env.store != nullptr ? *env.store : *db::DB, clock.Now(),
               env.agents != nullptr ? *env.agents : agentmux::DefaultManager(), schedule};
    base::OrderedJson answer;
    answer["stats"] = Stats(r);
    answer["upcoming"] = Upcoming(r);
    answer["activity"] = RecentActivity(r, c);
    restresponse::RestSuccess(c, answer);
  };
}

}  // namespace orvalis::dashboardapi
