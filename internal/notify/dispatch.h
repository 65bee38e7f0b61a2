#pragma once
// The alert dispatch: decides who is told about a stored notification
// outside the web application (the system alert lists for errors and
// warnings, the job's or connection's own lists) and hands the e-mail, the
// SMS and the webhook posts to the senders.
//
// Dispatches and their sends run on one small fixed pool of threads. At most
// kMaxWaitingDispatches dispatches wait for a thread; beyond that a dispatch
// is dropped with an error log naming the notification (it stays stored and
// pushed). A dispatch never waits for its sends: they are queued behind it
// on the same pool. Submit may be called from any thread and never blocks,
// so it is safe under the job runner's streak lock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/db/gen.h"
#include "internal/notifier/notifier.h"

namespace orvalis::notify {

using EmailSendFunc =
    std::function<base::Status(const notifier::EmailConfig& cfg, const std::vector<std::string>& to,
                               const std::string& subject, const std::string& plainBody, const std::string& htmlBody)>;
using SMSSendFunc = std::function<base::Status(const notifier::SMSConfig& cfg, const std::vector<std::string>& to,
                                               const std::string& message)>;
using WebhookSendFunc = std::function<base::Status(const notifier::WebhookConfig& cfg, const std::string& event,
                                                   const base::OrderedJson& payload)>;

struct DispatchOptions {
  const db::Query* query = nullptr;                  // null: db::Q, read at each dispatch
  std::function<db::models::OvSetting()> settings;   // empty: a copy of the server settings
  const base::Clock* clock = &base::SystemClock();
  // The local zone's offset at a time (the e-mail footer); empty: the C library's.
  std::function<std::chrono::seconds(base::Time)> utc_offset;
  EmailSendFunc send_email;  // an empty sender leaves that channel out
  SMSSendFunc send_sms;
  WebhookSendFunc send_webhook;
  int threads = 4;
};

class Dispatcher {
 public:
  static constexpr std::size_t kMaxWaitingDispatches = 10'000;

  explicit Dispatcher(DispatchOptions options);
  // Lets queued work finish, then joins the threads.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the dispatch of `n`; false when the queue is full (logged).
  bool Submit(db::models::Notification n);
  // Waits until nothing is queued or running (tests and shutdown).
  void Drain();

  // The dispatch itself, on the calling thread; its sends go to the pool.
  void DispatchAlerts(db::models::Notification n);

 private:
  struct Task {
    std::function<void()> run;
    bool dispatch = false;
  };
  void Enqueue(Task task);
  void Work();
  const db::Query& q() const { return options_.query != nullptr ? *options_.query : db::Q; }
  void PostWebhooks(const db::models::Notification& n) const;

  DispatchOptions options_;
  std::mutex tasks_mu_;  // guards tasks_, waiting_dispatches_, running_, stopping_
  std::condition_variable tasks_cv_;
  std::deque<Task> tasks_;
  std::size_t waiting_dispatches_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The server's senders: SMS and webhooks over one shared HTTP client, on
// db::Q and the server settings.
DispatchOptions ServerDispatchOptions();
// Start-up, once, before anything creates notifications: every stored
// notification is dispatched from then on. The dispatcher lives as long as
// the process.
void StartAlertDispatch();

// Entries trimmed, empty ones dropped, later exact repeats dropped; order kept.
std::vector<std::string> cleanAndDedupe(const std::vector<std::string>& list);

}  // namespace orvalis::notify
