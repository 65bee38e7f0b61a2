/*
 * Runs jobs from calling threads one at a time, in the order they were queued, on a single thread.
 * Run queues a pointer to a Job on its own stack and sleeps until Loop marks it done, so the
 * pointer stays valid throughout.
 */
#include "internal/sqlsyntax/parse_thread.h"

namespace orvalis::sqlsyntax {

ParseThread::ParseThread(size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, stack_bytes) == 0) {
    started_ = pthread_create(&thread_, &attr, &ParseThread::Main, this) == 0;
  }
  pthread_attr_destroy(&attr);
}

ParseThread::~ParseThread() {
  if (!started_) return;
  {
    std::lock_guard lock(queue_lock_);
    stopping_ = true;
  }
  job_queued_.notify_one();
  pthread_join(thread_, nullptr);
}

bool ParseThread::Run(const std::function<void()>& job) {
  if (!started_) return false;
  Job entry{&job};
  std::unique_lock lock(queue_lock_);
  queue_.push_back(&entry);
  job_queued_.notify_one();
  job_done_.wait(lock, [&] { return entry.done; });
  return true;
}

void* ParseThread::Main(void* self) {
  static_cast<ParseThread*>(self)->Loop();
  return nullptr;
}

void ParseThread::Loop() {
  std::unique_lock lock(queue_lock_);
  while (true) {
    job_queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Job* job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    (*job->fn)();
    lock.lock();
    job->done = true;
    // Callers share this condition variable, so all are woken and each checks its own entry;
    // waking just one could pick the wrong caller.
    job_done_.notify_all();
  }
}

}  // namespace orvalis::sqlsyntax
