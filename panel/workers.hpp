// The process's worker threads: started when a call first needs them and
// kept for later calls, so that a call does not create threads (nor the
// per-thread allocator arenas that come with new threads).
//
// Internal to the panel library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace drovak::detail {

class Worker;

// A crew of pool threads taken for one call: they run one job together
// with the calling thread, then go back to the pool.
class Crew {
public:
  using Job = void (*)(void *context, std::int64_t worker);

  // Takes up to `wanted` threads from the pool, starting new ones when it
  // has too few idle; fewer when the system gives no more (size() tells).
  explicit Crew(std::int64_t wanted);
  // Waits for a started job, then returns the threads to the pool.
  ~Crew();
  Crew(const Crew &) = delete;
  Crew &operator=(const Crew &) = delete;

  std::int64_t size() const { return static_cast<std::int64_t>(team_.size()); }

  // start -- runs job(context, w) on the crew's thread w - 1 for
  // w = 1..size(); the caller runs worker 0 itself. wait() returns once every
  // thread has finished its job; the job may not throw.
  void start(Job job, void *context);
  // recall -- takes the started job back from every thread that has not
  // begun it yet: those threads never run it (nor touch the context), and
  // wait() no longer waits for them. For a job whose threads take shared
  // work until none is left, once the caller has found none left: a thread
  // the system has not yet run (a loaded machine, a sleeping processor)
  // then no longer holds up the call. Returns the threads recalled.
  std::int64_t recall();
  void wait();
  // Waits at most `ms` milliseconds; whether every thread has finished.
  bool wait_for(int ms);

private:
  friend class Worker;
  void finished();
  bool done() const;

  std::vector<Worker *> team_;
  std::mutex m_;
  std::condition_variable cv_;
  // Threads still running the job; written under m_, watched without it.
  std::atomic<std::int64_t> running_{0};
};

// Ends the pool's idle threads.
void stop_idle_workers();

// Threads the pool has started since the process began (for tests).
std::int64_t worker_threads_started();

} // namespace drovak::detail
