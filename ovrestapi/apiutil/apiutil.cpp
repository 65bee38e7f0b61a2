/*
 * Carries the shared steps of the REST handlers: finding the signed-in user, guarding admin
 * routes, recording activity, deleting an action unless an enabled job uses it, looking up agents
 * and writing step lists. The three recording functions end in RecordActivityOf, which works on a
 * snapshot of the process-wide recorder, the one piece of state here that requests share. A
 * StepLists must be filled with Add, then closed with Finish, before Write can search it.
 */
#include "ovrestapi/apiutil/apiutil.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "restframe/restresponse/restresponse.h"

namespace orvalis::apiutil {

namespace {

std::mutex recorder_mu;
// Null until one is installed. Shared ownership keeps a recorder alive for calls still running
// when another replaces it.
std::shared_ptr<const ActivityRecorder> recorder;

// The lock covers only the copying of the pointer. Callers run the recorder without it, so a slow
// one does not hold up other requests.
std::shared_ptr<const ActivityRecorder> Recorder() {
  std::lock_guard lock(recorder_mu);
  return recorder;
}

}  // namespace

const db::models::OvUser* CurrentUser(const router::RequestContext& c) {
  return c.Value<db::models::OvUser>("user");
}

// 0 can mean no user or the setup administrator; use CurrentUser where the difference matters.
std::int64_t CurrentUserID(const router::RequestContext& c) {
  const auto* user = CurrentUser(c);
  return user != nullptr ? user->ID : 0;
}

router::HandlerFunc adminFunc(router::HandlerFunc handler) {
  return [handler = std::move(handler)](router::RequestContext& c) {
    const auto* user = CurrentUser(c);
    if (user == nullptr || !user->Admin) {
      // 401 rather than 403: the web application treats both as "sign in as an administrator".
      restresponse::RestErrorRespond(c, restresponse::Code::Unauthenticated, "Invalid credentials");
      // Returning ends only this function. Without Abort the chain would go on to the route's own
      // handler when this one serves as middleware.
      c.Abort();
      return;
    }
    if (handler) handler(c);
  };
}

std::string ClientIP(const router::RequestContext& c) { return c.ClientIP(); }

std::string UserAgent(const router::RequestContext& c) { return std::string(c.request().headers.Get("User-Agent")); }

void SetActivityRecorder(ActivityRecorder r) {
  // An empty function becomes a null pointer, the one case RecordActivityOf tests for; calling an
  // empty std::function would throw.
  auto next = r ? std::make_shared<const ActivityRecorder>(std::move(r)) : nullptr;
  std::lock_guard lock(recorder_mu);
  recorder = std::move(next);
}

void RecordActivity(const router::RequestContext& c, std::string_view action, std::string_view details) {
  RecordActivityFor(c, CurrentUserID(c), action, details);
}

void RecordActivityFor(const router::RequestContext& c, std::int64_t userID, std::string_view action,
                       std::string_view details) {
  RecordActivityOf(userID, action, details, ClientIP(c), UserAgent(c));
}

void RecordActivityOf(std::int64_t userID, std::string_view action, std::string_view details, std::string_view clientIP,
                      std::string_view userAgent) {
  auto record = Recorder();
  if (!record) return;
  // The change is made: a failed activity row must not change the answer.
  (void)(*record)(userID, std::string(action), std::string(details), std::string(clientIP), std::string(userAgent));
}

base::Json TimeJson(base::Time t) { return base::FormatRFC3339(t); }

base::Json TimeJson(const std::optional<base::Time>& t) { return t ? TimeJson(*t) : base::Json(nullptr); }

bool IsNotFound(const base::Error& err) {
  // The text test also finds an error that no longer carries the store's own kind, such as one
  // reading "load job: Record Not Found".
  return db::IsRecordNotFound(err) || base::ToLower(err.message()).find("record not found") != std::string::npos;
}

// `outcome` starts as kDeleted and stands only if the transaction succeeds. The lambda notes the
// precise reason before it fails, because the returned error alone does not tell the cases apart.
ActionDelete DeleteActionUnlessUsed(const db::Query& q, std::int64_t actionID,
                                    const std::function<base::Status(db::Query&)>& deleteSteps) {
  ActionDelete out;
  auto done = q.Transaction([&](db::Query& tx) -> base::Status {
    auto users = tx.Job.Where(tx.Job.ActionID.Eq(actionID), tx.Job.Enabled.Eq(true)).Count();
    if (!users) {
      out.outcome = ActionDelete::Outcome::kCountFailed;
      return base::Fail(users.error());
    }
    if (*users > 0) {
      out.outcome = ActionDelete::Outcome::kInUse;
      // Nothing is written yet; failing ends the transaction, and the caller recognises the case
      // by `outcome`.
      return base::Fail("action in use");
    }
    // Steps go before the row they refer to. Failing at either point undoes both deletes.
    if (auto steps = deleteSteps(tx); !steps) return steps;
    if (auto row = tx.Action.Where(tx.Action.ID.Eq(actionID)).Delete(); !row) return base::Fail(row.error());
    return base::Ok();
  });
  if (!done) {
    // Still kDeleted here means that a delete or the transaction itself failed. kInUse and
    // kCountFailed are more precise and are kept.
    if (out.outcome == ActionDelete::Outcome::kDeleted) out.outcome = ActionDelete::Outcome::kFailed;
    out.error = done.error();
  }
  return out;
}

std::map<std::string, AgentInfo> LookupAgents(const db::Query& q, const std::vector<std::string>& ids) {
  // Trimming before the insert makes " a " and "a" one entry, so each agent is asked for once.
  std::set<std::string> wanted;
  for (const auto& id : ids) {
    std::string_view trimmed = base::TrimSpace(id);
    if (!trimmed.empty()) wanted.emplace(trimmed);
  }
  std::map<std::string, AgentInfo> out;
  // Spares the store a query with an empty IN list.
  if (wanted.empty()) return out;
  auto rows = q.Agent.Select({q.Agent.UUID, q.Agent.Name, q.Agent.MetadataJSON})
                  .Where(q.Agent.UUID.In(std::vector<std::string>(wanted.begin(), wanted.end())))
                  .Find();
  if (!rows) return out;
  for (const auto& row : *rows) {
    AgentInfo info{row.Name, ""};
    if (row.MetadataJSON && row.MetadataJSON->is_object()) {
      auto os = row.MetadataJSON->find("os");
      // An "os" that is not text, such as the number 12, leaves the field empty and has_os false.
      if (os != row.MetadataJSON->end() && os->is_string()) {
        info.os = os->get<std::string>();
        info.has_os = true;
      }
    }
    out.emplace(row.UUID, std::move(info));
  }
  return out;
}

db::ColumnMap OutcomeColumns(bool ok, const std::optional<std::string>& message, base::Time now) {
  return {{"last_status", db::Bind(std::string(ok ? "ok" : "error"))},
          {"last_error", db::Bind(message)},
          {"last_checked_at", db::Bind(now)},
          {"updated_at", db::Bind(now)}};
}

// A read already ordered by action costs one pass and no sort. Otherwise the slices of actions 2,
// 1, 2 become 1, 2, 2, and the stable sort keeps the two of action 2 in read order. The text
// itself does not move.
void StepLists::Finish() {
  auto byAction = [](const Slice& a, const Slice& b) { return a.action < b.action; };
  if (!std::is_sorted(slices_.begin(), slices_.end(), byAction)) {
    std::stable_sort(slices_.begin(), slices_.end(), byAction);
  }
}

void StepLists::Write(router::JsonWriter& w, std::int64_t actionID) const {
  // The binary search relies on the order Finish made; the probe slice needs only its action set.
  auto [first, last] = std::equal_range(slices_.begin(), slices_.end(), Slice{.action = actionID},
                                        [](const Slice& a, const Slice& b) { return a.action < b.action; });
  if (first == last) {
    w.Value(nullptr);
    return;
  }
  const std::string_view text = text_.text();
  w.BeginArray();
  // Slices leave out the comma between steps: for a text {a},{b} they are [0,3) and [4,7), so each
  // piece is one whole JSON value.
  for (auto it = first; it != last; ++it) w.Raw(text.substr(it->begin, it->end - it->begin));
  w.EndArray();
}

// The constructors set at most one of the two pointers. Neither target is owned, so the text or
// the StepLists must outlive this call.
void StepsValue::Write(router::JsonWriter& w) const {
  if (list_ != nullptr) {
    w.Raw(*list_);
  } else if (lists_ != nullptr) {
    lists_->Write(w, action_);
  } else {
    w.Value(nullptr);
  }
}

}  // namespace orvalis::apiutil
