#include "ssebroker/broker.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>

#include <fmt/core.h>

#include "restframe/restresponse/restresponse.h"

namespace orvalis::ssebroker {

namespace {

constexpr std::string_view kRetryFrame = "retry: 15000\n\n";
constexpr std::string_view kKeepAliveFrame = ": keep-alive\n\n";

std::string Frame(const sseEvent& e) { return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", e.ID, e.Event, e.Data); }

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// One open stream. Frames leave in queue order, one write at a time; the
// queue holds events (and keep-alive comments) not yet written.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Broker& broker, std::string sessionID, std::string uid, std::size_t capacity)
      : broker_(broker), sessionID_(std::move(sessionID)), uid_(std::move(uid)), capacity_(capacity) {}

  const std::string& sessionID() const { return sessionID_; }
  const std::string& uid() const { return uid_; }

  // Queues without waiting; a full queue closes the session instead. Until
  // the replay is in, live events wait aside; afterwards any at or below the
  // replay's end already went out with it.
  void Enqueue(std::shared_ptr<const sseEvent> event) {
    bool full = false;
    {
      std::lock_guard lock(mu_);
      if (ended_ || draining_) return;
      if (replay_end_ && event->ID <= *replay_end_) return;
      full = pending_events_ >= capacity_;
      if (!full) {
        ++pending_events_;
        (held_ ? early_ : queue_).push_back(Item{std::move(event), {}});
      }
    }
    if (full) {
      Signal();
      return;
    }
    Pump();
  }

  // The non-blocking shutdown signal; a pending signal absorbs later ones.
  void Signal() {
    std::shared_ptr<router::ResponseStream> stream;
    {
      std::lock_guard lock(mu_);
      if (signalled_ || ended_) return;
      signalled_ = true;
      stream = stream_;
    }
    if (stream) stream->Close();
  }

  // An ordered shutdown: what is queued still goes out (a "logout" sent
  // just before its streams close must arrive), nothing new is taken, then
  // the stream closes. A client that stops reading is cut off at the next
  // keep-alive tick.
  void Drain() {
    std::shared_ptr<router::ResponseStream> stream;
    {
      std::lock_guard lock(mu_);
      if (signalled_ || ended_ || draining_) return;
      draining_ = true;
      if (!stream_ || (!writing_ && queue_.empty())) {
        signalled_ = true;
        stream = stream_;
      }
    }
    if (stream) stream->Close();
  }

  // The stream's header has gone out: start writing.
  void Attach(std::shared_ptr<router::ResponseStream> stream, std::chrono::milliseconds keep_alive) {
    std::weak_ptr<Session> weak = weak_from_this();
    stream->OnClosed([weak] {
      if (auto s = weak.lock()) s->End();
    });
    stream->StartTicker(keep_alive, [weak] {
      if (auto s = weak.lock()) s->KeepAlive();
    });
    bool signalled;
    {
      std::lock_guard lock(mu_);
      stream_ = stream;
      signalled = signalled_;
    }
    if (signalled) {
      stream->Close();
      return;
    }
    Pump();
  }

  void QueueFrame(std::string frame) {
    std::lock_guard lock(mu_);
    queue_.push_back(Item{nullptr, std::move(frame)});
  }

  // Puts the replay (events up to `end`, when a replay was asked for) ahead
  // of every live event and lets live events through from then on.
  void Release(std::vector<std::shared_ptr<const sseEvent>> replay, std::optional<std::int64_t> end) {
    {
      std::lock_guard lock(mu_);
      held_ = false;
      replay_end_ = end;
      capacity_ += replay.size();
      for (auto& e : replay) {
        ++pending_events_;
        queue_.push_back(Item{std::move(e), {}});
      }
      for (auto& item : early_) {
        if (end && item.event->ID <= *end) {
          --pending_events_;
          continue;
        }
        queue_.push_back(std::move(item));
      }
      early_.clear();
    }
    Pump();
  }

  // Ends the session: it leaves the live list and its queue is dropped.
  void End() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      queue_.clear();
      early_.clear();
      stream_.reset();
    }
    broker_.Remove(this);
  }

 private:
  struct Item {
    std::shared_ptr<const sseEvent> event;  // null: `frame` is a ready frame
    std::string frame;
  };

  void KeepAlive() {
    bool stuck = false;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      stuck = draining_;
    }
    if (stuck) {
      Signal();
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      queue_.push_back(Item{nullptr, std::string(kKeepAliveFrame)});
    }
    Pump();
  }

  // Starts the next write when none is outstanding; a draining session
  // closes once its queue is empty.
  void Pump() {
    std::shared_ptr<router::ResponseStream> stream;
    std::string frame;
    bool close = false;
    {
      std::lock_guard lock(mu_);
      if (writing_ || ended_ || signalled_ || !stream_) return;
      if (queue_.empty()) {
        if (!draining_) return;
        signalled_ = close = true;
      } else {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        if (item.event) {
          --pending_events_;
          frame = Frame(*item.event);
        } else {
          frame = std::move(item.frame);
        }
        writing_ = true;
      }
      stream = stream_;
    }
    if (close) {
      stream->Close();
      return;
    }
    stream->AsyncWrite(std::move(frame), [self = shared_from_this(), stream](bool ok) {
      {
        std::lock_guard lock(self->mu_);
        self->writing_ = false;
      }
      if (!ok) {
        stream->Close();
        return;
      }
      self->Pump();
    });
  }

  Broker& broker_;
  const std::string sessionID_;
  const std::string uid_;

  std::mutex mu_;  // guards everything below
  std::size_t capacity_;
  std::deque<Item> queue_;
  bool held_ = true;     // the replay is not in yet: live events wait in early_
  std::deque<Item> early_;
  std::optional<std::int64_t> replay_end_;
  std::size_t pending_events_ = 0;
  std::shared_ptr<router::ResponseStream> stream_;
  bool writing_ = false;
  bool signalled_ = false;
  bool draining_ = false;
  bool ended_ = false;
};

namespace {

// Ends a session whose stream never opened (the header could not be
// written, or the server was stopping), so it does not linger as live.
struct OpenGuard {
  std::shared_ptr<Session> session;
  bool opened = false;
  ~OpenGuard() {
    if (!opened && session) session->End();
  }
};

}  // namespace

Broker::Broker(BrokerOptions options) : options_(options) {}

Broker::~Broker() = default;

std::shared_ptr<const sseEvent> Broker::createEvent(std::string_view eventType, std::string data, bool addressed,
                                                    std::vector<std::string> sessionIDs) {
  auto event = std::make_shared<sseEvent>();
  event->Event = std::string(eventType);
  event->Data = std::move(data);
  event->addressed = addressed;
  event->sessionIDs = std::move(sessionIDs);
  base::Time now = options_.clock->Now();
  event->sent = now;
  std::lock_guard lock(eventMutex);
  event->ID = ++lastEventID;
  events.emplace(event->ID, event);
  auto oldest = now - std::chrono::duration_cast<base::Duration>(options_.history_age);
  while (!events.empty() && (events.size() > options_.history_events || events.begin()->second->sent < oldest)) {
    events.erase(events.begin());
  }
  return event;
}

std::vector<std::shared_ptr<Session>> Broker::Snapshot() const {
  std::shared_lock lock(sessionsMutex);
  return sseSessions;
}

void Broker::Remove(const Session* session) {
  std::unique_lock lock(sessionsMutex);
  std::erase_if(sseSessions, [&](const std::shared_ptr<Session>& s) { return s.get() == session; });
}

base::Status Broker::sendNewEvent(std::string_view eventType, std::string data) {
  auto event = createEvent(eventType, std::move(data), false, {});
  for (auto& s : Snapshot()) s->Enqueue(event);
  return base::Ok();
}

base::Status Broker::sendNewEventViaUids(std::string_view eventType, std::string data,
                                         const std::vector<std::string>& uids) {
  std::vector<std::string> sessionIDs;
  {
    std::shared_lock lock(sessionsMutex);
    for (const auto& s : sseSessions) {
      if (Contains(uids, s->uid()) && !Contains(sessionIDs, s->sessionID())) sessionIDs.push_back(s->sessionID());
    }
  }
  auto event = createEvent(eventType, std::move(data), true, std::move(sessionIDs));
  for (auto& s : Snapshot()) {
    if (Contains(uids, s->uid())) s->Enqueue(event);
  }
  return base::Ok();
}

base::Status Broker::BroadcastEvent(std::string_view eventType, const base::Json& data) {
  return sendNewEvent(eventType, router::MarshalJson(data));
}

base::Status Broker::SendEventToUIDs(std::string_view eventType, const base::Json& data,
                                     const std::vector<std::string>& uids) {
  return sendNewEventViaUids(eventType, router::MarshalJson(data), uids);
}

Broker::Replay Broker::SelectReplay(std::string_view last_event_id, const std::string& sessionID) const {
  Replay out;
  std::int64_t last = 0;
  auto [end, ec] = std::from_chars(last_event_id.data(), last_event_id.data() + last_event_id.size(), last);
  if (last_event_id.empty() || ec != std::errc() || end != last_event_id.data() + last_event_id.size()) return out;
  std::lock_guard lock(eventMutex);
  // Taken after the session joined: every later event reaches it live.
  out.end = lastEventID;
  if (last >= lastEventID) return out;
  // Walks only what the history holds, whatever the id asked for.
  for (auto it = events.upper_bound(last); it != events.end(); ++it) {
    const sseEvent& e = *it->second;
    if (e.addressed && !Contains(e.sessionIDs, sessionID)) continue;
    out.events.push_back(it->second);
  }
  return out;
}

void Broker::NewSessionWithUID(router::RequestContext& c, std::string sessionID, std::string uid) {
  if (uid.empty()) {
    restresponse::RestErrorRespond(c, restresponse::Code::BadRequest, "Missing uid value");
    return;
  }
  auto& res = c.response();
  res.status = 200;
  res.headers.Set("Content-Type", "text/event-stream");
  res.headers.Set("Cache-Control", "no-cache");
  res.headers.Set("Connection", "keep-alive");

  // The session joins before its replay is chosen, so no event falls between
  // the two; publishers queue after creating, so the replay's end also
  // decides which live events it already holds.
  auto session = std::make_shared<Session>(*this, sessionID, std::move(uid), options_.queue_capacity);
  session->QueueFrame(std::string(kRetryFrame));
  {
    std::unique_lock lock(sessionsMutex);
    sseSessions.push_back(session);
  }
  Replay replay = SelectReplay(c.request().headers.Get("Last-Event-ID"), sessionID);
  session->Release(std::move(replay.events), replay.end);
  auto guard = std::make_shared<OpenGuard>();
  guard->session = session;
  auto keep_alive = options_.keep_alive;
  res.StartStream([guard, keep_alive](std::shared_ptr<router::ResponseStream> stream) {
    guard->opened = true;
    guard->session->Attach(std::move(stream), keep_alive);
  });
}

std::vector<std::string> Broker::ListActiveUIDs(std::string_view prefix) const {
  std::vector<std::string> out;
  std::shared_lock lock(sessionsMutex);
  for (const auto& s : sseSessions) {
    if (s->uid().starts_with(prefix) && !Contains(out, s->uid())) out.push_back(s->uid());
  }
  return out;
}

void Broker::ShutdownByUIDs(const std::vector<std::string>& uids) {
  for (auto& s : Snapshot()) {
    if (Contains(uids, s->uid())) s->Drain();
  }
}

void Broker::ShutdownBySessionIDs(const std::vector<std::string>& sessionIDs) {
  for (auto& s : Snapshot()) {
    if (Contains(sessionIDs, s->sessionID())) s->Drain();
  }
}

void Broker::ShutdownBySessionID(std::string_view sessionID) { ShutdownBySessionIDs({std::string(sessionID)}); }

std::int64_t Broker::LastEventID() const {
  std::lock_guard lock(eventMutex);
  return lastEventID;
}

std::size_t Broker::SessionCount() const {
  std::shared_lock lock(sessionsMutex);
  return sseSessions.size();
}

Broker& DefaultBroker() {
  static Broker* broker = new Broker();
  return *broker;
}

}  // namespace orvalis::ssebroker
