#pragma once
// The event-stream broker: a small in-process publish/subscribe hub that
// carries live events to open browser pages over server-sent event streams.
// Every open stream is a session with a bounded queue and two labels (a
// session id and a uid) used for addressing; every event gets an id from
// one growing counter and is kept in a bounded history, so a browser that
// reconnects with Last-Event-ID is replayed what it missed.
//
// All members may be called from any thread. Senders never wait on a
// stream: a session whose queue is full is closed (the browser reconnects
// and replays). Streams cost no worker thread: after NewSessionWithUID the
// connection's I/O thread writes the frames.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "restframe/router/request_context.h"

namespace orvalis::ssebroker {

struct BrokerOptions {
  std::chrono::milliseconds keep_alive{10'000};
  // Queue room of a session beyond the events replayed to it.
  std::size_t queue_capacity = 1000;
  // The history keeps at most this many events, none older than history_age;
  // this also bounds any replay.
  std::size_t history_events = 10'000;
  std::chrono::seconds history_age{3600};
  base::Clock* clock = &base::SystemClock();
};

// One created event; immutable and shared by every queue it sits in.
struct sseEvent {
  std::int64_t ID = 0;
  std::string Event;
  std::string Data;  // compact JSON, one line
  base::Time sent;
  bool addressed = false;              // false: meant for every session
  std::vector<std::string> sessionIDs;  // when addressed (possibly empty: nobody)
};

class Session;

class Broker {
 public:
  explicit Broker(BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Opens a stream on the current request and returns at once; the stream
  // lives on until the client goes, a shutdown signal or a write failure.
  // An empty uid answers 400 "Missing uid value" and opens nothing.
  void NewSessionWithUID(router::RequestContext& c, std::string sessionID, std::string uid);

  // Payloads are Json or OrderedJson (key order kept); a braced list is Json.
  // The only error would be an encoding failure, which the JSON writer rules
  // out (bad UTF-8 is replaced).
  base::Status BroadcastEvent(std::string_view eventType, const base::Json& data);
  template <typename J>
    requires std::same_as<J, base::OrderedJson>
  base::Status BroadcastEvent(std::string_view eventType, const J& data) {
    return sendNewEvent(eventType, router::MarshalJson(data));
  }
  base::Status SendEventToUIDs(std::string_view eventType, const base::Json& data, const std::vector<std::string>& uids);
  template <typename J>
    requires std::same_as<J, base::OrderedJson>
  base::Status SendEventToUIDs(std::string_view eventType, const J& data, const std::vector<std::string>& uids) {
    return sendNewEventViaUids(eventType, router::MarshalJson(data), uids);
  }

  // Distinct uids of live sessions beginning with `prefix`, in live order.
  std::vector<std::string> ListActiveUIDs(std::string_view prefix) const;
  // Shutdowns close the streams once what is already queued for them has
  // gone out (a client that stops reading is cut at its next keep-alive);
  // nothing queued later reaches them.
  void ShutdownByUIDs(const std::vector<std::string>& uids);
  void ShutdownBySessionIDs(const std::vector<std::string>& sessionIDs);
  void ShutdownBySessionID(std::string_view sessionID);

  // The id of the last event created (0 before the first).
  std::int64_t LastEventID() const;
  std::size_t SessionCount() const;

 private:
  friend class Session;
  std::shared_ptr<const sseEvent> createEvent(std::string_view eventType, std::string data, bool addressed,
                                              std::vector<std::string> sessionIDs);
  base::Status sendNewEvent(std::string_view eventType, std::string data);
  base::Status sendNewEventViaUids(std::string_view eventType, std::string data, const std::vector<std::string>& uids);
  struct Replay {
    std::vector<std::shared_ptr<const sseEvent>> events;
    std::optional<std::int64_t> end;  // the counter when chosen; unset without a usable Last-Event-ID
  };
  Replay SelectReplay(std::string_view last_event_id, const std::string& sessionID) const;
  std::vector<std::shared_ptr<Session>> Snapshot() const;
  void Remove(const Session* session);

  BrokerOptions options_;

  mutable std::shared_mutex sessionsMutex;  // guards sseSessions
  std::vector<std::shared_ptr<Session>> sseSessions;

  mutable std::mutex eventMutex;  // guards events and lastEventID
  std::map<std::int64_t, std::shared_ptr<const sseEvent>> events;
  std::int64_t lastEventID = 0;
};

// The process's broker, made at first use.
Broker& DefaultBroker();

}  // namespace orvalis::ssebroker
