/*
 * Creates notifications, fans them out to users and answers the per-user reads. Creation runs in a
 * fixed order: the row is stored, the dispatch gets its own copy, then recipient rows are written
 * in one transaction and live events follow once it is committed. Reads join notifications to a
 * user's recipient rows, which alone hold the seen and removed state, so one user's marks leave
 * the others untouched. The instance holds just its options; the one shared mutable state here is
 * the process-wide dispatch hook, which has its own mutex.
 */
#include "internal/notify/notifications.h"

#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/time_text.h"
#include "internal/log/log.h"
#include "ssebroker/addressing.h"

namespace orvalis::notify {

namespace {

log::Logger Log() { return log::Logger().With({{"component", "notify"}}); }

// Key order is part of the output: OrderedJson keeps insertion order, so these five keys lead
// every form built on them and callers append theirs after. An unset id is written as 0.
void AddRecordKeys(base::OrderedJson& out, const Notification& n) {
  out["id"] = n.ID.value_or(0);
  out["createdAt"] = base::FormatRFC3339(n.CreatedAt);
  out["category"] = n.Category;
  out["severity"] = n.Severity;
  out["subject"] = n.Subject;
}

// Data keys come out sorted, as the stored object holds them.
base::OrderedJson Ordered(const base::Json& v) { return base::OrderedJson(v); }

}  // namespace

Notifications::Notifications(NotificationsOptions options) : options_(std::move(options)) {}

// Resolved at each call, so building a Notifications without a broker does not touch the default
// one.
ssebroker::Broker& Notifications::broker() const {
  return options_.broker != nullptr ? *options_.broker : ssebroker::DefaultBroker();
}

// The two failures differ in effect. If creation fails nothing is assigned; if assignment fails
// the notification is already stored and dispatched, and stays so.
void Notifications::TryCreateNotification(const std::string& category, const std::string& severity,
                                          const std::string& subject, std::optional<std::string> origin,
                                          std::optional<base::Json> dataJSON) const {
  auto id = CreateNotification(category, severity, subject, std::move(origin), std::move(dataJSON));
  if (!id) {
    Log().Error("create notification", {{"error", id.error()}});
    return;
  }
  if (auto assigned = AssignToAllUsers(*id); !assigned) {
    Log().Error("assign notification", {{"id", *id}, {"error", assigned.error()}});
  }
}

base::Result<std::int64_t> Notifications::CreateNotification(const std::string& category, const std::string& severity,
                                                             const std::string& subject,
                                                             std::optional<std::string> origin,
                                                             std::optional<base::Json> dataJSON) const {
  Notification n;
  n.CreatedAt = options_.clock->Now();
  n.Category = category;
  n.Severity = severity;
  n.Subject = subject;
  n.Origin = std::move(origin);
  n.Data = std::move(dataJSON);
  // Create has to write the new row's id back into n; the check below and the dispatched record
  // both rely on it.
  if (auto created = q().Notification.Create(n); !created) return base::Fail(created.error());
  // Never fall back to "the newest row": under concurrent creators that is
  // another caller's notification.
  if (!n.ID || *n.ID <= 0) return base::Fail("no id");
  // Taken before n is moved into the dispatch, after which n must not be read.
  std::int64_t id = *n.ID;
  if (options_.dispatch) options_.dispatch(std::move(n));
  return id;
}

// There is no filter on the account, so disabled users get a row too. The ascending id order
// decides who is served first, and so who keeps a row if an insert fails midway.
base::Status Notifications::AssignToAllUsers(std::int64_t notificationID) const {
  const auto& u = q().OvUser;
  auto users = u.Select({u.ID}).Order(u.ID.Asc()).Find();
  if (!users) return base::Fail(users.error());
  std::vector<std::int64_t> ids;
  ids.reserve(users->size());
  for (const auto& user : *users) ids.push_back(user.ID);
  return AssignToUsers(notificationID, ids);
}

base::Status Notifications::AssignToUsers(std::int64_t notificationID, const std::vector<std::int64_t>& userIDs) const {
  if (userIDs.empty()) return base::Ok();
  const auto& nq = q().Notification;
  // Reading the row back makes an unknown id fail before any insert, and builds the event from
  // what the store holds.
  auto stored = nq.Where(nq.ID.Eq(notificationID)).First();
  if (!stored) return base::Fail(stored.error());
  const std::string event = base::DumpJson(NotificationEvent(*stored, 1));

  // One writer round trip for every row. A failing insert ends the loop but
  // keeps the rows before it (the transaction still commits them), so those
  // users get their events and the rest get neither.
  std::size_t inserted = 0;
  // Carries an insert error out of the lambda, which itself returns Ok so that the transaction
  // commits. With users 1, 2, 3, 4 and a failure at 3, rows 1 and 2 are kept, two events go out
  // and this error is returned.
  base::Status failed = base::Ok();
  const base::Time now = options_.clock->Now();
  auto written = q().Transaction([&](db::Query& tx) -> base::Status {
    for (auto user : userIDs) {
      db::models::NotificationRecipient row;
      row.NotificationID = notificationID;
      row.UserID = user;
      row.Seen = false;
      row.DeliveredAt = now;
      // A user who already has this notification keeps the old row, with its seen mark and
      // delivery time, and that is no error.
      auto created = tx.NotificationRecipient.OnConflictDoNothing().Create(row);
      if (!created) {
        failed = base::Fail(created.error());
        break;
      }
      // The loop stops at the first failure, so this count is also the length of the prefix of
      // userIDs that gets events below.
      ++inserted;
    }
    return base::Ok();
  });
  // Events wait for the commit: a client that reloads on one finds its row, and a failed
  // transaction announces nothing.
  if (!written) return written;
  const auto payload = base::OrderedJson::parse(event);
  for (std::size_t i = 0; i < inserted; ++i) {
    (void)ssebroker::SendUserIDOrderedEvent(userIDs[i], "notification", payload, broker());
  }
  return failed;
}

// The base of both list reads: no recipient row, or a removed one, means the user does not see the
// notification.
db::notificationDo Notifications::visibleTo(std::int64_t userID) const {
  const auto& n = q().Notification;
  const auto& r = q().NotificationRecipient;
  return n.Join(r, r.NotificationID.EqCol(n.ID)).Where(r.UserID.Eq(userID), r.RemovedAt.IsNull());
}

// Expects a query from visibleTo, since it selects a column of the joined recipient table. The id
// breaks ties between equal creation times, which keeps the order stable from page to page.
base::Result<std::vector<UserNotification>> Notifications::readForUser(const db::notificationDo& query) const {
  const auto& n = q().Notification;
  const auto& r = q().NotificationRecipient;
  std::vector<UserNotification> out;
  auto scanned = query.Select({n.ALL, r.Seen})
                     .Order(n.CreatedAt.Desc())
                     .Order(n.ID.Desc())
                     .ScanRows([&](const db::ResultRow& row) -> base::Status {
                       UserNotification item;
                       if (auto s = row.Into(item.notification); !s) return s;
                       item.seen = row.Get("seen").AsInt().value_or(0) != 0;
                       out.push_back(std::move(item));
                       return base::Ok();
                     });
  if (!scanned) return base::Fail(scanned.error());
  return out;
}

base::Result<std::vector<UserNotification>> Notifications::GetRecentForUser(std::int64_t userID, int limit) const {
  // Out-of-range limits fall back rather than clamp: 101 gives 20, not 100.
  if (limit < 1 || limit > 100) limit = 20;
  return readForUser(visibleTo(userID).Limit(limit));
}

// Needs no join, but must keep the same RemovedAt condition as visibleTo, or the count would
// include hidden notifications.
base::Result<std::int64_t> Notifications::CountUnseenForUser(std::int64_t userID) const {
  const auto& r = q().NotificationRecipient;
  return r.Where(r.UserID.Eq(userID), r.Seen.Is(false), r.RemovedAt.IsNull()).Count();
}

// Ids without a row for this user are skipped silently. Rows already seen are updated again, so
// SeenAt holds the latest marking.
base::Status Notifications::MarkSeen(std::int64_t userID, const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) return base::Ok();
  const auto& r = q().NotificationRecipient;
  auto updated = r.Where(r.UserID.Eq(userID), r.NotificationID.In(ids))
                     .UpdateSimple({r.Seen.Value(true), r.SeenAt.Value(options_.clock->Now())});
  if (!updated) return base::Fail(updated.error());
  return base::Ok();
}

base::Result<NotificationPage> Notifications::ListForUser(std::int64_t userID, int page, int pageSize,
                                                          const std::string& category, const std::string& severity,
                                                          std::optional<bool> seen) const {
  const auto& n = q().Notification;
  const auto& r = q().NotificationRecipient;
  auto query = visibleTo(userID);
  if (!category.empty()) query = query.Where(n.Category.Eq(category));
  if (!severity.empty()) query = query.Where(n.Severity.Eq(severity));
  if (seen) query = query.Where(r.Seen.Is(*seen));
  // Counted before limit and offset are added, so the total covers all filtered rows.
  auto total = query.Count();
  if (!total) return base::Fail(total.error());
  if (pageSize < 1 || pageSize > 200) pageSize = 50;
  if (page < 1) page = 1;
  // Widened before multiplying, as a large page number would overflow int. Page 3 of size 20 skips
  // 40 rows; a page past the end gives no items but the true total.
  auto items = readForUser(query.Limit(pageSize).Offset(static_cast<std::int64_t>(page - 1) * pageSize));
  if (!items) return base::Fail(items.error());
  return NotificationPage{std::move(*items), *total};
}

// The row is kept and just stamped. The RemovedAt condition preserves the first removal time on
// repeated calls, and assigning the notification again does not bring it back.
base::Status Notifications::MarkRemoved(std::int64_t userID, const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) return base::Ok();
  const auto& r = q().NotificationRecipient;
  auto updated = r.Where(r.UserID.Eq(userID), r.NotificationID.In(ids), r.RemovedAt.IsNull())
                     .UpdateSimple({r.RemovedAt.Value(options_.clock->Now())});
  if (!updated) return base::Fail(updated.error());
  return base::Ok();
}

namespace {

std::mutex dispatch_mu;  // guards dispatch_hook
std::shared_ptr<const DispatchFunc> dispatch_hook;

// The lock covers just the pointer copy. The hook runs outside it, so it may take its time or call
// SetDispatch without deadlock, and the shared pointer keeps it alive if it is replaced meanwhile.
// With no hook set the notification is dropped here.
void DispatchThroughHook(Notification n) {
  std::shared_ptr<const DispatchFunc> hook;
  {
    std::lock_guard lock(dispatch_mu);
    hook = dispatch_hook;
  }
  if (hook && *hook) (*hook)(std::move(n));
}

}  // namespace

// Built on first use, which C++ makes thread-safe. Going through DispatchThroughHook lets
// SetDispatch take effect even after the instance exists.
Notifications& DefaultNotifications() {
  static Notifications notifications(NotificationsOptions{.dispatch = DispatchThroughHook});
  return notifications;
}

// An empty function is accepted and switches the dispatch off.
void SetDispatch(DispatchFunc dispatch) {
  auto hook = std::make_shared<const DispatchFunc>(std::move(dispatch));
  std::lock_guard lock(dispatch_mu);
  dispatch_hook = std::move(hook);
}

void TryCreateNotification(const std::string& category, const std::string& severity, const std::string& subject,
                           std::optional<std::string> origin, std::optional<base::Json> dataJSON) {
  DefaultNotifications().TryCreateNotification(category, severity, subject, std::move(origin), std::move(dataJSON));
}

base::OrderedJson NotificationJSON(const Notification& n) {
  base::OrderedJson out = base::OrderedJson::object();
  AddRecordKeys(out, n);
  // Both branches are spelled as OrderedJson because a conditional needs one common type; nullptr
  // becomes JSON null.
  out["origin"] = n.Origin ? base::OrderedJson(*n.Origin) : base::OrderedJson(nullptr);
  out["data"] = n.Data ? Ordered(*n.Data) : base::OrderedJson(nullptr);
  return out;
}

base::OrderedJson UserNotificationJSON(const UserNotification& n) {
  base::OrderedJson out = NotificationJSON(n.notification);
  out["seen"] = n.seen;
  return out;
}

base::OrderedJson NotificationWire(const Notification& n) {
  base::OrderedJson out = base::OrderedJson::object();
  AddRecordKeys(out, n);
  if (n.Origin) out["origin"] = *n.Origin;
  if (n.Data) out["data"] = Ordered(*n.Data);
  out["seen"] = false;
  return out;
}

// The id stands both at the top and inside the item.
base::OrderedJson NotificationEvent(const Notification& n, std::int64_t unseenDelta) {
  base::OrderedJson out = base::OrderedJson::object();
  out["id"] = n.ID.value_or(0);
  out["item"] = NotificationWire(n);
  if (unseenDelta != 0) out["unseenDelta"] = unseenDelta;
  return out;
}

}  // namespace orvalis::notify
