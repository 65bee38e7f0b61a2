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
//
// In WAL mode the writer's commits do not checkpoint: a thread beside it
// copies the log back into the database on a connection of its own, so no
// group waits for that copy and its syncs. Only a log that has grown far
// past the threshold (the checkpoints cannot keep up with the writes) is
// checkpointed by the writer itself, which bounds the log's size.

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

struct sqlite3;

namespace orvalis::db {

class Conn;

class Writer {
 public:
  // A group takes what is queued while it runs, up to these bounds, so one
  // burst of callers shares a commit and no caller waits behind a long one.
  static constexpr std::size_t kMaxGroupCallers = 256;
  static constexpr std::chrono::milliseconds kMaxGroupTime{20};
  // Log size, in frames, that starts a checkpoint beside the writer
  // (SQLite's own automatic threshold), and the size at which the writer
  // checkpoints itself.
  static constexpr int kCheckpointFrames = 1000;
  static constexpr int kWriterCheckpointFrames = 16 * kCheckpointFrames;

  struct Stats {
    std::uint64_t groups = 0;          // groups committed or failed
    std::uint64_t callers = 0;         // callers served in them
    std::uint64_t failed_groups = 0;   // groups whose transaction was lost or not committed
    std::uint64_t commit_ns = 0;       // time spent in COMMIT
    std::uint64_t busy_ns = 0;         // time spent running groups, COMMIT included
    std::uint64_t round_trip_ns = 0;   // callers' time from queuing to their answer
    std::uint64_t checkpoints = 0;     // checkpoints run beside the writer
    std::uint64_t checkpointed_frames = 0;  // log frames they copied into the database
    std::uint64_t writer_checkpoints = 0;  // checkpoints the writer ran itself
    std::size_t queued = 0;            // callers waiting for a group now
  };

  // Takes the writer's connection (its per-connection settings already
  // made) and one for checkpoints, and starts the writer's threads.
  Writer(std::unique_ptr<Conn> conn, std::unique_ptr<Conn> checkpoint_conn);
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
  Job* next(std::deque<Job*>& batch, std::size_t taken, std::chrono::steady_clock::time_point started);
  void runJob(Job& job);
  void finish(std::deque<Job*>& group, const base::Status& outcome);
  void noteGroupOutcome(const base::Status& outcome);
  static int onWalCommit(void* self, sqlite3* db, const char* schema, int frames);
  void checkpointLoop();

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

  // Log size at which the writer checkpoints itself next (its thread only).
  int writer_checkpoint_frames_ = kWriterCheckpointFrames;

  std::unique_ptr<Conn> checkpoint_conn_;
  std::mutex checkpoint_lock_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_due_ = false;
  bool checkpoint_stopping_ = false;
  bool checkpoint_failing_ = false;  // logged once until one succeeds
  std::thread checkpointer_;

  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;
};

}  // namespace orvalis::db
