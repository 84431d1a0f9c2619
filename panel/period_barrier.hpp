// PeriodBarrier: where the workers of a call meet at the end of each period.
//
// A mutex and a condition variable rather than std::barrier: libstdc++'s
// std::barrier waits through std::atomic::wait, whose fallback on systems
// without a futex (MinGW-w64 GCC 12 on Windows among them) can miss a
// wake-up and leave a worker waiting for ever. The barrier is reached once
// a period, so the lock costs nothing measurable; a waiting thread watches
// the phase for a while before it sleeps (see watch.hpp).
//
// Internal to the panel library.
#pragma once

#include "watch.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace drovak::detail {

// PeriodBarrier -- a reusable barrier for `count` threads with a completion
// step.
//
// Inputs:  count       threads that meet at each phase (at least 1)
//          completion  run once per phase by the last thread to arrive,
//                      after every thread has arrived and before any
//                      leaves; it must not throw (nor call arrive_and_wait)
// Errors:  none; arrive_and_wait may only throw what std::mutex throws on a
//          broken system (std::system_error).
template <class Completion> class PeriodBarrier {
public:
  PeriodBarrier(std::int64_t count, Completion completion)
      : count_(count), completion_(completion) {}
  PeriodBarrier(const PeriodBarrier &) = delete;
  PeriodBarrier &operator=(const PeriodBarrier &) = delete;

  // Blocks until all `count` threads have arrived in this phase.
  void arrive_and_wait() {
    std::unique_lock lock(m_);
    const std::uint64_t phase = phase_.load(std::memory_order_relaxed);
    if (++arrived_ == count_) { // the last of the phase (count_ >= 1)
      completion_();
      arrived_ = 0;
      // Release: a thread that sees the new phase without the lock sees
      // what the completion wrote.
      phase_.store(phase + 1, std::memory_order_release);
      lock.unlock();
      cv_.notify_all();
      return;
    }
    lock.unlock();
    // The others usually arrive within microseconds: watch the phase for a
    // while before sleeping. A thread that sleeps at every period is slow
    // to wake on a virtual machine that has let its processor go idle:
    // measured on a 15-core one, a 100,000 x 50 call after half a second
    // without calls took 39-40 ms with a sleep at every period, 22-25 ms
    // with this watch (21-25 ms for calls one after another).
    if (watch([&] { return phase_.load(std::memory_order_acquire) != phase; }))
      return;
    // Waits for the phase to change; a spurious wake-up waits again.
    lock.lock();
    cv_.wait(lock,
             [&] { return phase_.load(std::memory_order_relaxed) != phase; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  const std::int64_t count_;
  std::int64_t arrived_ = 0;
  // Phases completed; wraps harmlessly. Written under m_.
  std::atomic<std::uint64_t> phase_{0};
  Completion completion_;
};

} // namespace drovak::detail
