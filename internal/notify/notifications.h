#pragma once
// Notifications: each one is stored once, given to every user account as a
// recipient row, pushed live to the users' streams as a `notification`
// event and handed to the alert dispatch. Also the per-user reads and marks
// the notification endpoints serve, and the JSON forms of a notification.
//
// TryCreateNotification is the one creation path for the rest of the
// server and never reports failure. It may be called from any thread,
// including while the job runner holds its streak lock: nothing reachable
// from it calls back into the job runner, and the dispatch hook only hands
// the notification over (it must never wait for a send).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "ssebroker/broker.h"

namespace orvalis::notify {

using Notification = db::models::Notification;

// A notification as one user sees it.
struct UserNotification {
  Notification notification;
  bool seen = false;
};

// One page of a user's list and the size of the whole filtered set.
struct NotificationPage {
  std::vector<UserNotification> items;
  std::int64_t total = 0;
};

// Takes one stored notification for the alert dispatch; it owns the data
// from then on and must return at once.
using DispatchFunc = std::function<void(Notification n)>;

struct NotificationsOptions {
  const db::Query* query = nullptr;      // null: the process-wide db::Q, read at each call
  ssebroker::Broker* broker = nullptr;   // null: the process's broker
  const base::Clock* clock = &base::SystemClock();
  DispatchFunc dispatch;                 // empty: nothing is dispatched
};

// All members may be called from any thread; the store serialises writes.
class Notifications {
 public:
  explicit Notifications(NotificationsOptions options = {});

  void TryCreateNotification(const std::string& category, const std::string& severity, const std::string& subject,
                             std::optional<std::string> origin = std::nullopt,
                             std::optional<base::Json> dataJSON = std::nullopt) const;
  base::Result<std::int64_t> CreateNotification(const std::string& category, const std::string& severity,
                                                const std::string& subject, std::optional<std::string> origin,
                                                std::optional<base::Json> dataJSON) const;
  base::Status AssignToAllUsers(std::int64_t notificationID) const;
  base::Status AssignToUsers(std::int64_t notificationID, const std::vector<std::int64_t>& userIDs) const;

  // Newest first; limit 1 to 100, anything else 20.
  base::Result<std::vector<UserNotification>> GetRecentForUser(std::int64_t userID, int limit) const;
  base::Result<std::int64_t> CountUnseenForUser(std::int64_t userID) const;
  base::Status MarkSeen(std::int64_t userID, const std::vector<std::int64_t>& ids) const;
  // Page below 1 is 1; page size 1 to 200, anything else 50; empty texts and
  // an absent flag filter nothing.
  base::Result<NotificationPage> ListForUser(std::int64_t userID, int page, int pageSize, const std::string& category,
                                             const std::string& severity, std::optional<bool> seen) const;
  base::Status MarkRemoved(std::int64_t userID, const std::vector<std::int64_t>& ids) const;

 private:
  const db::Query& q() const { return options_.query != nullptr ? *options_.query : db::Q; }
  ssebroker::Broker& broker() const;
  base::Result<std::vector<UserNotification>> readForUser(const db::notificationDo& query) const;
  db::notificationDo visibleTo(std::int64_t userID) const;

  NotificationsOptions options_;
};

// The server's notifications, on db::Q and the process's broker. Start-up
// gives it the dispatch before anything creates notifications.
Notifications& DefaultNotifications();
void SetDispatch(DispatchFunc dispatch);

// On the server's notifications.
void TryCreateNotification(const std::string& category, const std::string& severity, const std::string& subject,
                           std::optional<std::string> origin = std::nullopt,
                           std::optional<base::Json> dataJSON = std::nullopt);

// The record as a document (webhook payload): all seven keys, null origin
// and data kept.
base::OrderedJson NotificationJSON(const Notification& n);
// A list item: the record's keys and `seen`.
base::OrderedJson UserNotificationJSON(const UserNotification& n);
// The pushed item: origin and data left out when null, `seen` false.
base::OrderedJson NotificationWire(const Notification& n);
// The live event's payload; unseenDelta left out when 0.
base::OrderedJson NotificationEvent(const Notification& n, std::int64_t unseenDelta);

}  // namespace orvalis::notify
