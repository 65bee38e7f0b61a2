#pragma once
// Threads with large stacks of known size that run one dialect's checks. The
// generated parsers recurse once per nesting level of the input, and the
// runtime's prediction recurses further, so checks run here rather than on
// request threads with whatever stack they have. A pool starts a further
// thread only when a check arrives while every thread it has is busy, up to
// its bound, so one slow check never holds up the others; past the bound,
// checks wait their turn. A check goes to the first idle thread, which keeps
// the first thread's caches the warmest. Run may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <pthread.h>

namespace orvalis::sqlsyntax {

class ParsePool {
 public:
  ParsePool(size_t stack_bytes, size_t max_threads);
  ~ParsePool();
  ParsePool(const ParsePool&) = delete;
  ParsePool& operator=(const ParsePool&) = delete;

  // Runs `job` on one of the pool's threads and returns when it has
  // finished; false when no thread could be started. `job` must not throw.
  bool Run(const std::function<void()>& job);

  // How many threads the pool has started so far.
  size_t Threads() const;

  // The calling thread's place among its pool's threads in the order they
  // started (0 for the first), or none off the pools.
  static std::optional<size_t> ThreadIndex();

 private:
  struct Job {
    explicit Job(const std::function<void()>* f) : fn(f) {}
    const std::function<void()>* fn;
    bool done = false;
    std::condition_variable finished;  // its caller waits on it, no other
  };
  struct Worker {
    ParsePool* pool;
    size_t index;
    pthread_t thread{};
    std::condition_variable wake;
    Job* job = nullptr;
  };

  static void* Main(void* worker);
  void Loop(Worker& worker);
  Worker* idleWorker();
  Worker* startWorker();

  const size_t stack_bytes_;
  const size_t max_threads_;

  mutable std::mutex lock_;  // guards everything below
  std::vector<std::unique_ptr<Worker>> workers_;
  std::deque<Job*> waiting_;  // checks that found every thread busy
  bool stopping_ = false;
};

}  // namespace orvalis::sqlsyntax
