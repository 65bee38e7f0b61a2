/*
 * Turns user ids and session keys into the uids and session ids the broker files streams under,
 * then hands the work to it. StreamUID is the one place the uid text is built, so opening, sending
 * and closing agree on it. Nothing is kept here; who is connected is asked of the broker at each
 * call.
 */
#include "ssebroker/addressing.h"

#include <vector>

namespace orvalis::ssebroker {

namespace {

// For user 7 this gives "user:7" and "admin:7", so callers needn't know which flag the stream was
// opened with.
std::vector<std::string> BothUIDs(std::int64_t userID) { return {StreamUID(userID, false), StreamUID(userID, true)}; }

template <typename J>
base::Status AdminEvent(SSEEventType eventType, const J& data, Broker& broker) {
  auto admins = broker.ListActiveUIDs("admin:");
  // Stops before the broker creates an event. The per-user senders have no such check, so an event
  // for an absent user still takes an id.
  if (admins.empty()) return base::Ok();
  return broker.SendEventToUIDs(eventType, data, admins);
}

}  // namespace

std::string StreamUID(std::int64_t userID, bool admin) {
  return (admin ? "admin:" : "user:") + std::to_string(userID);
}

void NewSession(router::RequestContext& c, const std::string& authKey, std::int64_t userID, bool admin,
                Broker& broker) {
  // The response is left untouched in this case, so any reply is up to the caller.
  if (authKey.empty() || userID == 0) return;
  broker.NewSessionWithUID(c, authKey, StreamUID(userID, admin));
}

base::Status BroadcastEvent(SSEEventType eventType, const base::Json& data, Broker& broker) {
  return broker.BroadcastEvent(eventType, data);
}

base::Status BroadcastOrderedEvent(SSEEventType eventType, const base::OrderedJson& data, Broker& broker) {
  return broker.BroadcastEvent(eventType, data);
}

base::Status BroadcastAdminEvent(SSEEventType eventType, const base::Json& data, Broker& broker) {
  return AdminEvent(eventType, data, broker);
}

base::Status SendUserIDEvent(std::int64_t userID, SSEEventType eventType, const base::Json& data, Broker& broker) {
  return broker.SendEventToUIDs(eventType, data, BothUIDs(userID));
}

base::Status SendUserIDOrderedEvent(std::int64_t userID, SSEEventType eventType, const base::OrderedJson& data,
                                    Broker& broker) {
  return broker.SendEventToUIDs(eventType, data, BothUIDs(userID));
}

// Closes streams open now and doesn't bar new ones. Events already queued still go out first, so a
// message sent just before this call isn't dropped by it.
void ShutdownUserSSESessions(std::int64_t userID, Broker& broker) { broker.ShutdownByUIDs(BothUIDs(userID)); }

int ShutdownAllSSESessions(Broker& broker) {
  std::vector<std::string> uids = broker.ListActiveUIDs("admin:");
  for (auto& u : broker.ListActiveUIDs("user:")) uids.push_back(std::move(u));
  if (uids.empty()) return 0;
  broker.ShutdownByUIDs(uids);
  // Counts distinct uids, not streams: one user with three open streams adds 1.
  return static_cast<int>(uids.size());
}

void ShutdownAuthkeySession(std::string_view authKey, Broker& broker) { broker.ShutdownBySessionID(authKey); }

}  // namespace orvalis::ssebroker
