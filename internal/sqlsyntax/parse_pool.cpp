/*
 * Passes jobs from calling threads to worker threads under one lock. Run gives its job to an idle
 * worker, else to a new one, else to the waiting queue, and sleeps until the job is marked done. A
 * worker that finishes a job takes the next waiting one itself before it counts as idle. The lock
 * is not held while a job runs.
 */
#include "internal/sqlsyntax/parse_pool.h"

namespace orvalis::sqlsyntax {

namespace {
thread_local std::optional<size_t> this_thread_index;
}  // namespace

std::optional<size_t> ParsePool::ThreadIndex() { return this_thread_index; }

ParsePool::ParsePool(size_t stack_bytes, size_t max_threads)
    : stack_bytes_(stack_bytes), max_threads_(max_threads < 1 ? 1 : max_threads) {}

ParsePool::~ParsePool() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    for (auto& worker : workers_) worker->wake.notify_one();
  }
  // A worker leaves its loop only when it has no job, so jobs already waiting still run before the
  // joins return.
  for (auto& worker : workers_) pthread_join(worker->thread, nullptr);
}

bool ParsePool::Run(const std::function<void()>& job) {
  Job entry(&job);
  std::unique_lock lock(lock_);
  Worker* worker = idleWorker();
  if (worker == nullptr && workers_.size() < max_threads_) worker = startWorker();
  if (worker != nullptr) {
    worker->job = &entry;
    worker->wake.notify_one();
  } else if (workers_.empty()) {
    // Queueing here would wait forever, as there is no worker to take the job.
    return false;
  } else {
    waiting_.push_back(&entry);
  }
  entry.finished.wait(lock, [&] { return entry.done; });
  return true;
}

size_t ParsePool::Threads() const {
  std::lock_guard lock(lock_);
  return workers_.size();
}

ParsePool::Worker* ParsePool::idleWorker() {
  for (auto& worker : workers_) {
    if (worker->job == nullptr) return worker.get();
  }
  return nullptr;
}

ParsePool::Worker* ParsePool::startWorker() {
  auto worker = std::make_unique<Worker>();
  worker->pool = this;
  worker->index = workers_.size();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  bool started = pthread_attr_setstacksize(&attr, stack_bytes_) == 0 &&
                 pthread_create(&worker->thread, &attr, &ParsePool::Main, worker.get()) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return nullptr;
  workers_.push_back(std::move(worker));
  return workers_.back().get();
}

void* ParsePool::Main(void* worker) {
  auto* self = static_cast<Worker*>(worker);
  this_thread_index = self->index;
  self->pool->Loop(*self);
  return nullptr;
}

void ParsePool::Loop(Worker& worker) {
  std::unique_lock lock(lock_);
  while (true) {
    worker.wake.wait(lock, [&] { return stopping_ || worker.job != nullptr; });
    if (worker.job == nullptr) return;  // stopping, nothing left
    Job* job = worker.job;
    lock.unlock();
    (*job->fn)();
    lock.lock();
    job->done = true;
    // Notified with the lock held: the Job lives on its caller's stack, and the caller cannot
    // return and destroy it until this thread lets go of the lock.
    job->finished.notify_one();
    worker.job = nullptr;
    if (!waiting_.empty()) {
      worker.job = waiting_.front();
      waiting_.pop_front();
    }
  }
}

}  // namespace orvalis::sqlsyntax
