#pragma once
// The one writer of a store file. Every write of the query set is queued
// here and run on the writer's own connection; the writer commits what
// callers queued as one transaction (a group), each caller's work inside
// its own savepoint, so a failing statement is rolled back alone while the
// others commit, and no writer ever waits out another's write lock.
//
// Run may be called from any thread; it blocks until the caller's group has
// committed (or failed) and answers the caller's own result. Post queues
// work the same way without waiting: its answer goes to a callback on the
// writer's thread once the group is settled. Both share one queue, so one
// thread's work is stored in the order it was queued. Calling Run
// from the writer's thread (a write through the process-wide query set from
// inside a transaction callback) fails at once: it would wait for itself.
// Destroying the writer serves what is queued, then stops its thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <source_location>
#include <thread>

#include "internal/base/error.h"

namespace orvalis::db {

class Conn;

class Writer {
 public:
  // A group takes what is queued while it runs, up to these bounds, so one
  // burst of callers shares a commit and no caller waits behind a long one.
  static constexpr std::size_t kMaxGroupCallers = 256;
  static constexpr std::chrono::milliseconds kMaxGroupTime{20};

  struct Stats {
    std::uint64_t groups = 0;          // groups committed or failed
    std::uint64_t callers = 0;         // callers served in them
    std::uint64_t failed_groups = 0;   // groups whose transaction was lost or not committed
    std::uint64_t commit_ns = 0;       // time spent in COMMIT
    std::uint64_t round_trip_ns = 0;   // callers' time from queuing to their answer
    std::size_t queued = 0;            // callers waiting for a group now
  };

  // Takes the connection (its per-connection settings already made) and
  // starts the writer's thread.
  explicit Writer(std::unique_ptr<Conn> conn);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Runs `body` on the writer's connection inside the caller's savepoint of
  // the current group and answers once the group is committed: the body's
  // own error, or the group's error when the transaction was lost or could
  // not commit. An exception from `body` rolls its savepoint back and is
  // rethrown here, on the caller's thread.
  base::Status Run(const std::function<base::Status(Conn&)>& body,
                   std::source_location loc = std::source_location::current());

  // Queues `body` like Run without waiting for it; `done` is called on the
  // writer's thread with what Run would have answered (an exception from
  // `body` is logged and answered as an error). `done` must not wait on the
  // writer. A writer that is stopping answers at once, on this thread.
  using Done = std::function<void(const base::Status&)>;
  void Post(std::function<base::Status(Conn&)> body, Done done,
            std::source_location loc = std::source_location::current());

  // True on the writer's own thread (inside a body).
  bool OnWriterThread() const { return std::this_thread::get_id() == thread_id_.load(); }

  Stats stats() const;

 private:
  struct Job {
    const std::function<base::Status(Conn&)>* body = nullptr;
    std::source_location loc;
    std::chrono::steady_clock::time_point queued;
    // Set for posted work, which the writer owns and deletes once answered.
    std::function<base::Status(Conn&)> owned_body;
    Done on_done;
    base::Status result;
    std::exception_ptr thrown;
    std::binary_semaphore done{0};
  };

  bool enqueue(Job* job);
  void answer(Job* job);
  void serve();
  void runGroup();
  Job* next(bool first, std::chrono::steady_clock::time_point started, std::size_t taken);
  void runJob(Job& job);
  void finish(std::deque<Job*>& group, const base::Status& outcome);
  void noteGroupOutcome(const base::Status& outcome);

  std::unique_ptr<Conn> conn_;
  mutable std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::deque<Job*> queue_;
  bool stopping_ = false;

  // Failures are logged once per burst: the first failed group logs, the
  // next committed one says how many failed in between.
  std::uint64_t failing_groups_ = 0;

  mutable std::mutex stats_lock_;
  Stats stats_;

  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;
};

}  // namespace orvalis::db
