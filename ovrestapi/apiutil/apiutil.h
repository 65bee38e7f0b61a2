#pragma once
// What every REST resource of the jobs, runs, connections and actions APIs
// shares: lenient path integers and strict paging integers, the signed-in
// user and the request's client data, the activity row of a change, times
// as answers carry them, the one "not found" test and the batched agent
// lookup. Plain functions, safe from any request thread; the activity
// recorder is installed once at start-up (tests install their own).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/db/models/models.h"
#include "restframe/router/json_writer.h"
#include "restframe/router/request_context.h"

namespace orvalis::apiutil {

// Reads an integer as a formatted scan does: leading white space skipped, an
// optional sign, a base chosen by its prefix (0x, 0b, 0o, or a bare leading
// 0 for octal), `_` between digits (and right after a prefix); reading stops
// at the first character that cannot continue the number ("12x" is 12,
// "012" is 10). No digit, a malformed token or a value outside int64 give 0.
std::int64_t Atoi64(std::string_view text);

// The whole text as a signed decimal int64 ("+5", "-7"); no blanks, no
// prefixes, no `_`.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// A paging value: the parameter read by ParseDecimal when it lies in
// [lo, hi], else `fallback` (absent, empty, malformed or out of range).
std::int64_t DecimalInRange(const std::optional<std::string>& text, std::int64_t lo, std::int64_t hi,
                            std::int64_t fallback);

// The signed-in user the session check stored under "user", or null.
// User id 0 is the setup administrator of an admin-code sign-in.
const db::models::OvUser* CurrentUser(const router::RequestContext& c);
// Its id; 0 when no user is stored.
std::int64_t CurrentUserID(const router::RequestContext& c);

// The administrator check of admin routes: when the current user lacks the
// admin flag (or there is none) the answer is 401 "Invalid credentials" and
// the chain stops; otherwise `handler` runs. Without a handler the result is
// a route middleware: the chain goes on to the route's own handler.
router::HandlerFunc adminFunc(router::HandlerFunc handler = {});

// The TCP peer's address without port (forwarding headers are never trusted).
std::string ClientIP(const router::RequestContext& c);
std::string UserAgent(const router::RequestContext& c);

// Writes one activity row: user id, action, details, client address, user agent.
using ActivityRecorder =
    std::function<base::Status(std::int64_t userID, const std::string& action, const std::string& details,
                               const std::string& clientIP, const std::string& userAgent)>;
// Installs the process's recorder; an empty one records nothing.
void SetActivityRecorder(ActivityRecorder recorder);
// Records a successful change by the current user; a failure is ignored.
void RecordActivity(const router::RequestContext& c, std::string_view action, std::string_view details);
// The same for a user the context does not hold (yet), as at sign-in.
void RecordActivityFor(const router::RequestContext& c, std::int64_t userID, std::string_view action,
                       std::string_view details);
// The same without a request (rows the server writes itself).
void RecordActivityOf(std::int64_t userID, std::string_view action, std::string_view details, std::string_view clientIP,
                      std::string_view userAgent);

// A stored instant as answers write it: RFC 3339 in UTC with "Z"; a missing
// one is null.
base::Json TimeJson(base::Time t);
base::Json TimeJson(const std::optional<base::Time>& t);

// JSON of an optional column: the value, or null.
template <typename T>
base::Json OptJson(const std::optional<T>& v) {
  return v ? base::Json(*v) : base::Json(nullptr);
}
// The same, taking the value (long texts and documents are not copied).
template <typename T>
base::Json OptJson(std::optional<T>&& v) {
  return v ? base::Json(std::move(*v)) : base::Json(nullptr);
}

// A missing row: the store's not-found error, or any error whose text holds
// "record not found" in any letter case.
bool IsNotFound(const base::Error& err);

struct AgentInfo {
  std::string name;
  std::string os;  // the "os" text of metadata_json, empty when none
  bool has_os = false;  // metadata_json holds an "os" text (perhaps empty)
};
// The agents named by `ids` (trimmed; empty ones skipped; duplicates read
// once), keyed by the trimmed id, in one IN query. A failed query gives an
// empty map; agents that do not exist are absent.
std::map<std::string, AgentInfo> LookupAgents(const db::Query& q, const std::vector<std::string>& ids);

// The columns an update writes: a value the body sent is set on the row's
// field and queued under its column; an absent one changes nothing. Only
// what changed is written, so columns others write meanwhile (a test
// outcome) survive.
class ColumnUpdates {
 public:
  template <typename T, typename Field>
  void Set(const char* column, const std::optional<T>& sent, Field& field) {
    if (!sent) return;
    field = *sent;
    Put(column, field);
  }
  // Queues the field's current value.
  template <typename Field>
  void Put(const char* column, const Field& field) {
    columns_.emplace_back(column, db::Bind(field));
  }
  const db::ColumnMap& columns() const { return columns_; }

 private:
  db::ColumnMap columns_;
};

// How a delete of an action that enabled jobs may still use ended.
struct ActionDelete {
  enum class Outcome { kDeleted, kInUse, kCountFailed, kFailed };
  Outcome outcome = Outcome::kDeleted;
  std::optional<base::Error> error;  // for kCountFailed and kFailed
};
// In one transaction: counts the enabled jobs that name the action and, when
// there are none, deletes its steps through `deleteSteps` and then its row.
// The count is made inside the transaction, so a job enabled meanwhile
// cannot be left naming a deleted action. Jobs that are not enabled keep the
// id (keys are never reused).
ActionDelete DeleteActionUnlessUsed(const db::Query& q, std::int64_t actionID,
                                    const std::function<base::Status(db::Query&)>& deleteSteps);

// The chain of one route whose handler takes its package's dependencies,
// which every route of the package shares.
template <auto Handler, typename Deps>
router::HandlersChain Bound(const std::shared_ptr<const Deps>& d) {
  return {[d](router::RequestContext& c) { Handler(c, *d); }};
}

// The steps of one read for every action of a list, written as JSON: one
// text holding every step, and where each action's steps lie in it, each
// action's in the read's order. Nothing is kept per action but the slices.
class StepLists {
 public:
  // Writes one more step of `actionID` with `step(writer)`.
  template <typename WriteStep>
  void Add(std::int64_t actionID, WriteStep&& step) {
    std::size_t begin = text_.text().size();
    step(text_);
    // Steps follow one another in the one text: skip the separating comma.
    if (begin < text_.text().size() && text_.text()[begin] == ',') ++begin;
    slices_.push_back({actionID, begin, text_.text().size()});
  }
  // Groups the slices by action (the read's order kept within each); call
  // once, after the last Add.
  void Finish();
  // Writes `actionID`'s steps as a list, or null when it has none.
  void Write(router::JsonWriter& w, std::int64_t actionID) const;
  // Bytes of every step's text together.
  std::size_t bytes() const { return text_.text().size(); }

 private:
  struct Slice {
    std::int64_t action = 0;
    std::size_t begin = 0, end = 0;
  };
  router::JsonWriter text_;
  std::vector<Slice> slices_;
};

// The "steps" value of one action's answer: a whole list text (an action
// read alone), the action's steps in a StepLists, or null.
class StepsValue {
 public:
  StepsValue() = default;  // null
  explicit StepsValue(const std::string& list) : list_(&list) {}
  StepsValue(const StepLists& lists, std::int64_t actionID) : lists_(&lists), action_(actionID) {}
  void Write(router::JsonWriter& w) const;

 private:
  const std::string* list_ = nullptr;
  const StepLists* lists_ = nullptr;
  std::int64_t action_ = 0;
};

// The step lists of one read of `steps` for every action of a list, each
// step written by `step(writer, row)` as it is read; no row is kept.
template <typename Step, typename WriteStep>
base::Result<StepLists> ReadStepLists(const db::Do<Step>& steps, WriteStep&& step) {
  StepLists out;
  auto read = steps.Each([&](Step& row) -> base::Status {
    out.Add(row.ActionID, [&](router::JsonWriter& w) { step(w, row); });
    return base::Ok();
  });
  if (!read) return base::Fail(read.error());
  out.Finish();
  return out;
}

// The step list of one action's rows (empty: []).
template <typename Step, typename WriteStep>
std::string StepListText(const std::vector<Step>& steps, WriteStep&& step) {
  router::JsonWriter w;
  w.BeginArray();
  for (const auto& row : steps) step(w, row);
  w.EndArray();
  return std::move(w).Take();
}

// The JSON text of an action list in the order of `rows`, each entry
// written by `entry(writer, action, steps)` with that action's steps from
// `steps`: null for an action without steps, and for every action when
// `steps` is null (the read failed). Written straight to text: no tree of
// the list is ever built.
template <typename Entry>
std::string ActionList(const std::vector<db::models::Action>& rows, const StepLists* steps, Entry&& entry) {
  router::JsonWriter w(2 + rows.size() * 256 + (steps != nullptr ? steps->bytes() : 0));
  w.BeginArray();
  for (const auto& a : rows) {
    entry(w, a, steps != nullptr ? StepsValue(*steps, a.ID.value_or(0)) : StepsValue());
  }
  w.EndArray();
  return std::move(w).Take();
}

// What a connection test or probe records: last_status "ok" or "error",
// last_error, last_checked_at and updated_at.
db::ColumnMap OutcomeColumns(bool ok, const std::optional<std::string>& message, base::Time now);

}  // namespace orvalis::apiutil
