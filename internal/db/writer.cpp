#include "internal/db/writer.h"

#include <pthread.h>
#include <sqlite3.h>

#include "internal/db/sqlite.h"
#include "internal/log/log.h"

namespace orvalis::db {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t Nanos(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The callers' savepoint; bodies that nest their own use other names.
constexpr std::string_view kSavepoint = "orvalis_writer";

}  // namespace

Writer::Writer(std::unique_ptr<Conn> conn, std::unique_ptr<Conn> checkpoint_conn)
    : conn_(std::move(conn)), checkpoint_conn_(std::move(checkpoint_conn)) {
  // Takes the place of SQLite's automatic checkpoint on this connection.
  sqlite3_wal_hook(conn_->raw(), &Writer::onWalCommit, this);
  checkpointer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "store-checkpoint");
    checkpointLoop();
  });
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "store-writer");
    thread_id_ = std::this_thread::get_id();
    serve();
  });
}

Writer::~Writer() {
  {
    std::lock_guard lock(queue_lock_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  thread_.join();
  {
    std::lock_guard lock(checkpoint_lock_);
    checkpoint_stopping_ = true;
  }
  checkpoint_cv_.notify_all();
  checkpointer_.join();
}

// On the writer's thread, after each commit in WAL mode.
int Writer::onWalCommit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* w = static_cast<Writer*>(self);
  if (frames < kWriterCheckpointFrames) w->writer_checkpoint_frames_ = kWriterCheckpointFrames;
  if (frames >= w->writer_checkpoint_frames_) {
    // Nothing writes while the writer checkpoints, so this one copies the
    // whole log and the next transaction starts it afresh, unless a reader
    // still uses the old log. Then checkpointing again at every commit
    // would only add syncs to every commit: the next one waits until the
    // log has grown by another threshold.
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    w->writer_checkpoint_frames_ = frames + kCheckpointFrames;
    std::lock_guard lock(w->stats_lock_);
    w->stats_.writer_checkpoints += 1;
  } else if (frames >= kCheckpointFrames) {
    {
      std::lock_guard lock(w->checkpoint_lock_);
      w->checkpoint_due_ = true;
    }
    w->checkpoint_cv_.notify_one();
  }
  return SQLITE_OK;
}

void Writer::checkpointLoop() {
  for (;;) {
    {
      std::unique_lock lock(checkpoint_lock_);
      checkpoint_cv_.wait(lock, [&] { return checkpoint_due_ || checkpoint_stopping_; });
      if (checkpoint_stopping_) return;
      checkpoint_due_ = false;
    }
    // PASSIVE never blocks the writer or a reader: it copies what no
    // reader still needs, and the next one takes the rest.
    sqlite3* db = checkpoint_conn_->raw();
    int log_frames = 0;
    int copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
    if (rc == SQLITE_OK && log_frames < 0) {
      // A connection sees that the file is in WAL mode only once it has
      // read it; until then its checkpoints copy nothing and the log grows
      // until the writer has to copy all of it inside a commit.
      (void)checkpoint_conn_->Control("PRAGMA schema_version");
      rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
    }
    bool failed = rc != SQLITE_OK && rc != SQLITE_BUSY;
    if (failed && !checkpoint_failing_) log::Error("store checkpoint failed", {{"error", std::string(sqlite3_errmsg(db))}});
    checkpoint_failing_ = failed;
    std::lock_guard lock(stats_lock_);
    stats_.checkpoints += 1;
    if (copied > 0) stats_.checkpointed_frames += static_cast<std::uint64_t>(copied);
  }
}

bool Writer::enqueue(Job* job) {
  job->queued = Clock::now();
  {
    std::lock_guard lock(queue_lock_);
    if (stopping_) return false;
    queue_.push_back(job);
  }
  queue_cv_.notify_one();
  return true;
}

base::Status Writer::Run(const std::function<base::Status(Conn&)>& body, std::source_location loc) {
  if (OnWriterThread()) {
    return base::Fail(
        "store write through the process-wide query set inside a transaction: use the query set the "
        "transaction callback was given");
  }
  Job job;
  job.body = &body;
  job.loc = loc;
  if (!enqueue(&job)) return base::Fail("store writer stopped");
  job.done.acquire();
  if (job.thrown) std::rethrow_exception(job.thrown);
  return std::move(job.result);
}

void Writer::Post(std::function<base::Status(Conn&)> body, Done done, std::source_location loc) {
  auto job = std::make_unique<Job>();
  job->owned_body = std::move(body);
  job->body = &job->owned_body;
  job->loc = loc;
  job->on_done = std::move(done);
  if (!enqueue(job.get())) {
    job->on_done(base::Fail("store writer stopped"));
    return;
  }
  job.release();
}

// Wakes a waiting caller, or answers and deletes posted work.
void Writer::answer(Job* job) {
  if (!job->on_done) {
    job->done.release();
    return;
  }
  std::unique_ptr<Job> owned(job);
  if (owned->thrown) {
    try {
      std::rethrow_exception(owned->thrown);
    } catch (...) {
      log::LogUnexpected(log::Logger(), "store write at " + SourcePosition(owned->loc));
    }
    if (owned->result) owned->result = base::Fail("store write failed: unexpected exception");
  }
  try {
    owned->on_done(owned->result);
  } catch (...) {
    log::LogUnexpected(log::Logger(), "store write answer");
  }
}

Writer::Stats Writer::stats() const {
  Stats out;
  {
    std::lock_guard lock(stats_lock_);
    out = stats_;
  }
  std::lock_guard lock(queue_lock_);
  out.queued = queue_.size();
  return out;
}

void Writer::serve() {
  for (;;) {
    {
      std::unique_lock lock(queue_lock_);
      queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
    }
    try {
      runGroup();
    } catch (...) {
      // runGroup answers every caller it took before anything can throw;
      // what is left queued is served by the next group.
      log::LogUnexpected(log::Logger(), "store writer");
    }
  }
}

// The group's next caller. Callers are taken from the queue a batch at a
// time, so the writer and the callers queuing behind it meet on the lock
// once per batch, not once per caller; what a group that reached its
// bounds took but did not run goes back to the front of the queue.
Writer::Job* Writer::next(std::deque<Job*>& batch, std::size_t taken, Clock::time_point started) {
  if (taken > 0 && (taken >= kMaxGroupCallers || Clock::now() - started >= kMaxGroupTime)) {
    if (!batch.empty()) {
      std::lock_guard lock(queue_lock_);
      queue_.insert(queue_.begin(), batch.begin(), batch.end());
      batch.clear();
    }
    return nullptr;
  }
  if (batch.empty()) {
    std::lock_guard lock(queue_lock_);
    std::size_t n = std::min(queue_.size(), kMaxGroupCallers - taken);
    batch.insert(batch.end(), queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (batch.empty()) return nullptr;
  Job* job = batch.front();
  batch.pop_front();
  return job;
}

void Writer::runJob(Job& job) {
  std::string savepoint(kSavepoint);
  if (auto s = conn_->Control("SAVEPOINT " + savepoint); !s) {
    job.result = base::Fail(s.error());
    return;
  }
  try {
    job.result = (*job.body)(*conn_);
  } catch (...) {
    job.thrown = std::current_exception();
  }
  if (job.result && !job.thrown) {
    if (auto released = conn_->Control("RELEASE " + savepoint); released) return;
    else job.result = base::Fail(released.error());
  }
  if (conn_->InTransaction()) {
    (void)conn_->Control("ROLLBACK TO " + savepoint);
    (void)conn_->Control("RELEASE " + savepoint);
  }
}

void Writer::runGroup() {
  auto started = Clock::now();
  std::deque<Job*> group;
  std::deque<Job*> batch;
  // IMMEDIATE takes the write lock up front: another process (a settings
  // command) holding it makes the writer wait the busy time-out, not fail.
  base::Status begun = conn_->Control("BEGIN IMMEDIATE");
  if (!begun) {
    while (Job* job = next(batch, group.size(), started)) group.push_back(job);
    finish(group, begun);
    return;
  }
  base::Status outcome = base::Ok();
  while (Job* job = next(batch, group.size(), started)) {
    group.push_back(job);
    runJob(*job);
    // SQLite rolls the whole transaction back on some errors (disk full,
    // I/O errors, out of memory): nothing of this group may then be
    // reported as stored, nor run outside the transaction.
    if (!conn_->InTransaction()) {
      outcome = job->result ? base::Fail("store transaction ended unexpectedly") : job->result;
      break;
    }
  }
  if (!batch.empty()) {
    // Taken for this group but not run in it: the next group serves them.
    std::lock_guard lock(queue_lock_);
    queue_.insert(queue_.begin(), batch.begin(), batch.end());
  }
  if (outcome) {
    auto commit_started = Clock::now();
    outcome = conn_->Control("COMMIT");
    std::lock_guard lock(stats_lock_);
    stats_.commit_ns += Nanos(Clock::now() - commit_started);
  }
  if (!outcome && conn_->InTransaction()) (void)conn_->Control("ROLLBACK");
  finish(group, outcome);
  std::lock_guard lock(stats_lock_);
  stats_.busy_ns += Nanos(Clock::now() - started);
}

void Writer::finish(std::deque<Job*>& group, const base::Status& outcome) {
  noteGroupOutcome(outcome);
  {
    auto now = Clock::now();
    std::lock_guard lock(stats_lock_);
    stats_.groups += 1;
    stats_.callers += group.size();
    if (!outcome) stats_.failed_groups += 1;
    for (Job* job : group) stats_.round_trip_ns += Nanos(now - job->queued);
  }
  for (Job* job : group) {
    // A caller whose own statement failed keeps its own error; the others
    // learn that their work was not stored.
    if (!outcome && job->result && !job->thrown) job->result = base::Fail(outcome.error());
    answer(job);
  }
}

void Writer::noteGroupOutcome(const base::Status& outcome) {
  if (!outcome) {
    if (failing_groups_++ == 0) {
      log::Error("store write failed", {{"error", outcome.error()}});
    }
    return;
  }
  if (failing_groups_ > 0) {
    log::Info("store writes succeed again", {{"failed_groups", static_cast<std::int64_t>(failing_groups_)}});
    failing_groups_ = 0;
  }
}

}  // namespace orvalis::db
