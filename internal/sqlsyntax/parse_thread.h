#pragma once
// A thread with a large stack of known size that runs jobs one after another.
// The generated parsers recurse once per nesting level of the input, and the
// runtime's prediction recurses further, so checks run here rather than on
// request threads with whatever stack they have. Each dialect has its own
// thread, which also keeps the runtime's per-grammar caches (shared by every
// parser of a grammar, not safe for concurrent use) to one check at a time.
// Run may be called from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include <pthread.h>

namespace orvalis::sqlsyntax {

class ParseThread {
 public:
  explicit ParseThread(size_t stack_bytes);
  ~ParseThread();
  ParseThread(const ParseThread&) = delete;
  ParseThread& operator=(const ParseThread&) = delete;

  // Runs `job` on the thread and returns when it has finished; false when the
  // thread could not be started. `job` must not throw.
  bool Run(const std::function<void()>& job);

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  static void* Main(void* self);
  void Loop();

  bool started_ = false;
  pthread_t thread_{};

  std::mutex queue_lock_;
  std::condition_variable job_queued_;  // the thread waits on it
  std::condition_variable job_done_;    // callers wait on it
  std::deque<Job*> queue_;
  bool stopping_ = false;
};

}  // namespace orvalis::sqlsyntax
